// SETTLEDL's run, step by step: start-up, the walk over the caller's uploads with the credit
// and the closing screen, shut-down.
#include "programs/settledl/settledl_run.h"

#include <cstdint>
#include <string>

#include "common/activity_log.h"
#include "common/bimodem_log.h"
#include "common/database.h"
#include "common/door_program.h"
#include "common/node_env.h"
#include "common/program.h"
#include "common/settlement_journal.h"
#include "common/settlement_screens.h"
#include "common/settlement_steps.h"
#include "common/wildcat_files.h"
#include "door/ansi_screen.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "platform/swap.h"
#include "programs/settledl/messages.h"
#include "programs/settledl/upload_scan.h"
#include "programs/settledl/upload_settlement.h"

namespace quillon::settledl {

namespace rt = platform::rt;
namespace screen = platform::screen;

namespace {

constexpr uint8_t kWhite = 15;

// Step 5 of the start-up: the area from the UlArea file, or the end of the program.
uint16_t ReadUlArea() {
  const std::string& suffix = node::Environment().node_suffix;
  rt::RecordFile file(2);
  file.Assign(node::Environment().node_path + "EP\\ULAREA." + suffix);
  uint8_t saved = rt::FileMode();
  rt::SetFileMode(64);
  uint16_t error = file.Reset();
  rt::SetFileMode(saved);
  uint8_t bytes[2] = {0, 0};
  // A file without a whole record names no area: as if there were none.
  if (error == 0) error = file.Read(bytes);
  if (file.IsOpen()) file.Close();
  if (error != 0) {
    screen::Clear();
    screen::WriteAt(8, 7, kWhite, msg::kNoUlArea + suffix + msg::kNoUlAreaEnd);
    rt::Halt(0);
  }
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

void RunSettleDl(int argc, char** argv) {
  // 1. The run-time services, the local screen, and the launcher's exit clean-up with the
  // directory the scan's batch file is looked for in.
  StartProgram(Program::kSettleDl, argc, argv);
  door::LocalAnsi();
  NoteStartDirectory();
  platform::swap::InstallExitHandler();
  // 2-4. Node, the console's defaults, Wildcat!'s files.
  node::StartNode();
  // 5. The parameter, and the area from the UlArea file.
  UploadTally tally;
  if (rt::ParamCount() < 1) {
    node::ShowBanner(msg::kBanner);
    rt::Halt(0);
  }
  const std::string log_path = rt::ParamStr(1);
  const uint16_t area = ReadUlArea();
  const bool area_valid = area >= 1 && area <= node::Files().config.HighestArea();
  // 6-8. The store, the caller's record, the console.
  node::OpenCallerAndConsole(msg::kNoVarRecBuffer);
  // 9-11. ALLFILES, BIMODEM.LOG (with the settlement it belongs to), DOOR.SYS.
  db::OpenFileDatabase();
  node::BiModemLog log;
  node::OpenBiModemLog(log, log_path, node::LogReader::kSettleDl);
  node::BeginSettlement(Program::kSettleDl, log_path, node::Files().caller_name);
  node::WriteDoorSys();
  // 12. The walk, the credit and the closing screen.
  RunUploadSettlement(log, area, area_valid, tally);
  // Shut-down.
  node::EraseDoorSys();
  db::CloseAllDatabases();
  node::CloseNodeFile();
  node::UpDateMInfoOnce(tally.count, 0, static_cast<uint16_t>(tally.count));
  node::CloseBiModemLog(log);
  node::EndSettlement();
}

}  // namespace quillon::settledl
