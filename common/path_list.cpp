// The staging programs' shared pieces: path list, banner, start-up and shut-down.
#include "common/path_list.h"

#include "common/database.h"
#include "common/door_program.h"
#include "common/node_env.h"
#include "common/node_guard.h"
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

std::string PathListPath() {
  const NodeEnvironment& env = Environment();
  return env.node_path + "EP\\BIMODEM." + env.node_suffix;
}

void WritePathList() {
  rt::TextFile list;
  list.Assign(PathListPath());
  // A new file each run: a link left at the name is removed, never written through.
  rt::IoCheck(list.RewriteFresh());
  WildcatFiles& files = Files();
  const std::string temp = Environment().node_path + "TEMP\\";
  const uint16_t highest = files.config.HighestArea();
  for (uint32_t n = 1; n <= highest; ++n) {
    const auto area = static_cast<uint16_t>(n);
    if (!files.sec_level.MayDownload(area)) continue;
    ReadFileArea(area);
    rt::IoCheck(list.WriteLine(files.area.Directory(1)));
    rt::IoCheck(list.WriteLine(temp));
    for (int which = 2; which <= FileAreaRecord::kDirectories; ++which) {
      std::string directory = files.area.Directory(which);
      if (directory.size() > 1) rt::IoCheck(list.WriteLine(directory));
    }
  }
  rt::IoCheck(list.Close());
}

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

void StartStaging(Program program) {
  // The store layer words its messages and opens the databases as this program does.
  db::SetProgram(program == Program::kStageDl ? Program::kStageDl
                                                     : Program::kStageUl);
  GetHomePath();
  GetNodePath();
  InitDoorConsole();
  Open_ConfigFile();
  GetNodeId(Files().config.DefaultNode());
  ClaimNode();
  Open_NodeFile();
  MakeNodeSuffix();
  Open_FileFile();
  StartDatabasesWithBuffer(program == Program::kStageDl ? msg::kStageDlNoVarRecBuffer
                                                              : msg::kStageUlNoVarRecBuffer);
  db::OpenUserDatabase();
  db::LoadCallerRecord();
  OpenDoorConsole();
}

void StageBiModemConfig(Program program, std::string_view upload_directory) {
  OpenBiModemConfig(rt::ParamStr(1));
  const WildcatFiles& files = Files();
  UpdateBiModemConfig(program, upload_directory.substr(0, BiModemConfig::kDirectoryWidth),
                      db::UserBuffer().MinutesLeft(), files.sec_level.SizeValue(),
                      files.port_speed, Environment().port);
}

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
