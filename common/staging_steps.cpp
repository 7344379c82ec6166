// The staging programs' shared steps: banner, start-up, BiModem.Cfg and shut-down.
#include "common/staging_steps.h"

#include "common/bimodem_config.h"
#include "common/database.h"
#include "common/door_program.h"
#include "common/node_env.h"
#include "common/staging_messages.h"
#include "common/user_db_access.h"
#include "common/wildcat_files.h"
#include "door/door_console.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "store/store.h"

namespace quillon::node {

namespace rt = platform::rt;
namespace screen = platform::screen;

// Only the title, version and syntax lines differ between the programs; any program other than
// kStageDl gets STAGEUL's texts.
void ShowStagingBanner(Program program) {
  const bool dl = program == Program::kStageDl;
  NameNodeForLog();
  screen::Clear();
  screen::WriteAt(3, 25, 13, dl ? msg::kStageDlTitle : msg::kStageUlTitle);
  screen::WriteAt(4, 25, 10, dl ? msg::kStageDlVersion : msg::kStageUlVersion);
  screen::WriteAt(5, 1, 15, msg::kPurpose);
  screen::WriteAt(7, 1, 12, msg::kParameterCount);
  screen::WriteAt(8, 1, 14, dl ? msg::kStageDlSyntax : msg::kStageUlSyntax);
  screen::WriteAt(9, 1, 15, msg::kTellWhere);
}

// The order matters: the security level is looked up by a name from the user buffer, so the
// caller's record has to be loaded first.
void StartStaging(Program program) {
  const bool dl = program == Program::kStageDl;
  StartNode();
  Open_FileFile();
  OpenCallerAndConsole(dl ? msg::kStageDlNoVarRecBuffer : msg::kStageUlNoVarRecBuffer);
  // STAGEUL runs without ALLFILES; EndStaging makes no such distinction and closes the databases
  // the same way for both.
  if (dl) db::OpenFileDatabase();
  Open_SecFile(db::UserBuffer().SecLevelName());
}

// Needs StartStaging to have run: the minutes come from the user buffer, the allowance from the
// security level record and the speed from the node's files.
void StageBiModemConfig(Program program, std::string_view upload_directory) {
  OpenBiModemConfig(rt::ParamStr(1));
  const WildcatFiles& files = Files();
  // A shorter or empty directory passes through whole; one of 90 characters loses its last 10.
  UpdateBiModemConfig(program, upload_directory.substr(0, BiModemConfig::kDirectoryWidth),
                      db::UserBuffer().MinutesLeft(), files.sec_level.SizeValue(),
                      files.port_speed, Environment().port);
}

// Files and databases are closed before the store's buffers are released, and the console goes
// last. Halt does not return, so nothing placed after a call of this runs.
void EndStaging() {
  CloseBiModemConfig();
  db::CloseAllDatabases();
  CloseFileFile();
  CloseSecFile();
  CloseNodeFile();
  CloseConfigFile();
  store::ReleaseVarRecBuffer();
  store::ReleasePageBuffer();
  db::NetworkExitHandler();
  door::Console().Close();
  rt::Halt(0);
}

}  // namespace quillon::node
