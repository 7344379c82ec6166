// SETTLEUL's start-up, walk, totals and shut-down, in the order the BBS relies on.
#include "programs/settleul/download_settlement.h"

#include "common/activity_log.h"
#include "common/closing_screen.h"
#include "common/database.h"
#include "common/door_program.h"
#include "common/file_db_access.h"
#include "common/node_env.h"
#include "common/node_guard.h"
#include "common/user_db_access.h"
#include "common/wildcat_files.h"
#include "platform/runtime.h"
#include "programs/settleul/messages.h"

namespace quillon::settleul {

namespace rt = platform::rt;

void RunDownloadSettlement(node::BiModemLog& log, DownloadTally& tally) {
  node::BiModemLogRecord record;
  if (!node::ReadNextLogRecord(log, record)) return;
  uint32_t size = 0;  // added as the 32-bit field wraps, never as an overflow
  do {
    node::LogPath path = node::SplitLogPath(record);
    std::string name = node::FileNameOfPath(path.path);
    if (!record.Sent()) continue;
    node::FileFacts facts = node::GetFileFacts(path.path);
    if (!facts.found) continue;
    db::RecordDownload(name);
    size += static_cast<uint32_t>(facts.size);
    tally.count = static_cast<int16_t>(tally.count + 1);
    node::AppendActivity(node::DownloadLine(name, db::FileAreaOf(name), node::RateText(record)));
  } while (node::ReadNextLogRecord(log, record));
  tally.size = static_cast<int32_t>(size / 1024);

  const std::string& caller = node::Files().caller_name;
  if (tally.count > 0) db::ApplyDownloadTotals(caller, tally.size, tally.count);
  if (tally.count <= 0) {
    node::ShowClosingScreen(msg::kRemember + caller + msg::kRememberEnd, true);
  } else {
    node::ShowClosingScreen(
        caller + msg::kAdjusted + std::to_string(tally.count) + msg::kAdjustedEnd, false);
  }
}

void RunSettleUl() {
  node::StartSettlement(db::Program::SettleUl);
  node::GetHomePath();
  node::InitDoorConsole();
  node::Open_ConfigFile();
  node::GetNodePath();
  node::GetNodeId(node::Files().config.DefaultNode());
  node::ClaimNode();
  node::Open_NodeFile();
  node::MakeNodeSuffix();

  DownloadTally tally;
  if (rt::ParamCount() < 1) {
    node::ShowBanner(msg::kBanner);
    rt::Halt(0);
  }
  const std::string log_path = rt::ParamStr(1);

  node::StartDatabasesWithBuffer(msg::kNoVarRecBuffer);
  db::OpenUserDatabase();
  db::LoadCallerRecord();
  node::OpenDoorConsole();
  node::BiModemLog log;
  node::OpenBiModemLog(log, log_path, node::LogReader::kSettleUl);
  db::OpenFileDatabase();

  RunDownloadSettlement(log, tally);

  node::CloseNodeFile();
  node::UpDateMInfo(0, static_cast<uint16_t>(tally.count), 0);
  node::EraseTransferFiles();
  node::CloseBiModemLog(log);
  db::CloseAllDatabases();
  node::EndSettlement();
}

}  // namespace quillon::settleul
