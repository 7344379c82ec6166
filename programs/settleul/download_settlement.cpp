// SETTLEUL's walk over the caller's downloads, the totals and the closing screen.
#include "programs/settleul/download_settlement.h"

#include "common/activity_log.h"
#include "common/control_characters.h"
#include "common/database.h"
#include "common/file_db_access.h"
#include "common/node_env.h"
#include "common/settlement_journal.h"
#include "common/settlement_screens.h"
#include "common/settlement_steps.h"
#include "common/user_db_access.h"
#include "common/wildcat_files.h"
#include "platform/screen.h"
#include "programs/settleul/messages.h"

namespace quillon::settleul {

namespace screen = platform::screen;

namespace {
constexpr uint8_t kLightRed = 12, kWhite = 15;
}  // namespace

void RunDownloadSettlement(node::BiModemLog& log, DownloadTally& tally) {
  node::BiModemLogRecord record;
  if (!node::ReadNextLogRecord(log, record)) return;
  node::SettlementState& state = node::WalkState();
  // Records before `next` were settled by a run that was cut short: its tallies go on.
  tally.count = state.count;
  uint32_t size = state.size;  // added as the 32-bit field wraps, never as an overflow
  uint32_t index = 0;
  do {
    const uint32_t at = index++;
    if (at < state.next) continue;
    node::ReachRecord(at);
    node::LogPath path = node::SplitLogPath(record);
    std::string name = node::FileNameOfPath(path.path);
    if (!record.Sent()) continue;
    // No DOS file is so named: nothing to count, and nothing of it goes into the log.
    if (node::CheckLogPath(path.path) == node::LogPathFault::kControlCharacter) {
      screen::WriteAt(12, 1, kLightRed, msg::kErrorLabel);
      screen::WriteAt(12, 8, kWhite, msg::kFileLabel + node::EscapedControlCharacters(path.path) +
                                         msg::kNotAFileName);
      continue;
    }
    node::FileFacts facts = node::GetFileFacts(path.path);
    if (!facts.found) continue;
    node::CountDownloadOnce(name);
    size += static_cast<uint32_t>(facts.size);
    tally.count = static_cast<int16_t>(tally.count + 1);
    node::AppendRecordActivity(
        {node::DownloadLine(name, db::FileAreaOf(name), node::RateText(record))});
    state.count = tally.count;
    state.size = size;
    node::SettleRecord(at + 1);
  } while (node::ReadNextLogRecord(log, record));
  tally.size = static_cast<int32_t>(size / 1024);

  const std::string& caller = node::Files().caller_name;
  if (tally.count > 0) node::ApplyDownloadTotalsOnce(caller, tally.size, tally.count);
  if (tally.count <= 0) {
    node::ShowClosingScreen(msg::kRemember + caller + msg::kRememberEnd, true);
  } else {
    node::ShowClosingScreen(
        caller + msg::kAdjusted + std::to_string(tally.count) + msg::kAdjustedEnd, false);
  }
}

}  // namespace quillon::settleul
