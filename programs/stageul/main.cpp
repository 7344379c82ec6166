// STAGEUL: run by the BBS before an upload transfer with the path of BiModem.Cfg. Files the
// caller sends go to the node's EP directory; nothing is asked.
#include "common/bimodem_config.h"
#include "common/node_env.h"
#include "common/path_list.h"
#include "common/user_db_access.h"
#include "common/wildcat_files.h"
#include "door/ansi_screen.h"
#include "platform/idle.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  namespace node = quillon::node;
  namespace rt = quillon::platform::rt;
  rt::SetArguments(argc, argv);
  quillon::platform::idle::InstallSignalHandlers();
  quillon::door::LocalAnsi();
  if (rt::ParamCount() < 1) {
    node::ShowStagingBanner(quillon::Program::kStageUl);
    rt::Halt(0);
  }
  node::StartStaging(quillon::Program::kStageUl);
  node::Open_SecFile(quillon::db::UserBuffer().SecLevelName());
  node::WritePathList();
  node::StageBiModemConfig(quillon::Program::kStageUl, node::Environment().node_path + "EP\\");
  node::EndStaging();
}
