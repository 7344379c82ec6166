// STAGEUL's run, step by step: STAGEDL's without the question, the UlArea file, FILES.LST
// and ALLFILES.
#include "programs/stageul/stageul_run.h"

#include "common/node_env.h"
#include "common/path_list.h"
#include "common/program.h"
#include "common/staging_steps.h"
#include "door/ansi_screen.h"
#include "platform/runtime.h"

namespace quillon::stageul {

namespace rt = platform::rt;

void RunStageUl(int argc, char** argv) {
  StartProgram(Program::kStageUl, argc, argv);
  // 1-2. The local screen; without a parameter, the banner and nothing else.
  door::LocalAnsi();
  if (rt::ParamCount() < 1) {
    node::ShowStagingBanner(Program::kStageUl);
    rt::Halt(0);
  }
  // 3-8. Node, Wildcat!'s files, the store, the caller's record, the console and the
  // caller's security level.
  node::StartStaging(Program::kStageUl);
  // 9. The path list.
  node::WritePathList();
  // 10. BiModem.Cfg, with the node's EP directory for what the caller sends.
  node::StageBiModemConfig(Program::kStageUl, node::Environment().node_path + "EP\\");
  // 11. Everything closed in reverse order, exit code 0.
  node::EndStaging();
}

}  // namespace quillon::stageul
