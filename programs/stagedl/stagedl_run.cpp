// STAGEDL's run, step by step.
#include "programs/stagedl/stagedl_run.h"

#include <string>

#include "common/node_env.h"
#include "common/path_list.h"
#include "common/program.h"
#include "common/staging_steps.h"
#include "common/wildcat_files.h"
#include "door/ansi_screen.h"
#include "platform/runtime.h"
#include "programs/stagedl/stagedl.h"

namespace quillon::stagedl {

namespace rt = platform::rt;

void RunStageDl(int argc, char** argv) {
  StartProgram(Program::kStageDl, argc, argv);
  // 1-2. The local screen; without a parameter, the banner and nothing else.
  door::LocalAnsi();
  if (rt::ParamCount() < 1) {
    node::ShowStagingBanner(Program::kStageDl);
    rt::Halt(0);
  }
  // 3-8. Node, Wildcat!'s files, the store, the caller's record, the console, ALLFILES and
  // the caller's security level.
  node::StartStaging(Program::kStageDl);
  // 9. The area for the caller's uploads. Without a chosen area whatever the caller sends
  // anyway lands in the node's own work directory, where SETTLEDL refuses it for the area 0
  // in the UlArea file.
  const uint16_t area = AskUploadArea();
  std::string directory = node::Environment().node_path + "EP\\";
  if (area != 0) {
    node::ReadFileArea(area);
    directory = node::Files().area.Directory(1);
  }
  // 10. The UlArea file, the path list and the queued files' extra directories.
  WriteUlAreaFile(area);
  node::WritePathList();
  AddListedFiles();
  // 11. BiModem.Cfg.
  node::StageBiModemConfig(Program::kStageDl, directory);
  // 12. Everything closed in reverse order, exit code 0.
  node::EndStaging();
}

}  // namespace quillon::stagedl
