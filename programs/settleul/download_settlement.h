// SETTLEUL's walk over BIMODEM.LOG: after an upload transfer, every file BiModem sent the
// caller is counted on its ALLFILES record and in the activity log, then the caller's
// download totals are raised (its run, with the board's counter and the erased work files,
// is in settleul_run.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "common/bimodem_log.h"

namespace quillon::settleul {

struct DownloadTally {
  int16_t count = 0;  // files accounted
  int32_t size = 0;   // bytes of them; whole kilobytes after the walk
};

// The walk over the log (opened, nothing read yet): each "S" record whose file is on disk is
// counted (RecordDownload, the tally, the activity line); one whose path holds a control
// character is refused on row 12 and not counted. When the log gave a first record,
// the kilobytes, ApplyDownloadTotals (for a count above 0) and the closing screen follow.
void RunDownloadSettlement(node::BiModemLog& log, DownloadTally& tally);

}  // namespace quillon::settleul
