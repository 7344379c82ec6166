// The durable steps the two settlements share, each bracketed by the settlement's state
// (common/settlement_journal.h) so that a run resumed after a kill makes each of them once:
// the state notes what is about to change and how it looked, under the lock that guards
// it; a resumed run that finds that note looks at the thing to tell whether it changed.
// And the end of both shut-downs, which finishes the settlement last.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/settlement_journal.h"
#include "common/wildcat_files.h"

namespace quillon::node {

// The state says a record's change is under way (it was cut short there): the record being
// resumed is the first one the walk reaches at the state's `next`.
bool ResumingRecord();

// Notes the record's change as under way (with the activity log's length), unless the
// record is the one being resumed, whose note stands.
void NoteIntent(Intent intent, std::string record = {});

// The activity lines of the record at the state's `next`: the log's length is noted first
// (with the record's intent), and a resumed record adds only what did not reach the log.
void AppendRecordActivity(std::initializer_list<std::string_view> lines);

// SETTLEUL: RecordDownload of `name`, once.
void CountDownloadOnce(const std::string& name);

// The caller's totals, once; the minutes granted come back (SETTLEDL).
int32_t ApplyUploadTotalsOnce(const std::string& caller, int32_t kilobytes, int16_t files,
                              int32_t kilobytes_rejected, int16_t files_rejected);
void ApplyDownloadTotalsOnce(const std::string& caller, int32_t kilobytes, int16_t files);
// UpDateNodeFile with the credit, once (SETTLEDL).
void UpDateNodeFileOnce(const LogonCredit& credit);
// UpDateMInfo, once.
void UpDateMInfoOnce(int32_t files_added, uint16_t downloads_added, uint16_t uploads_added);

// The end of the shut-down: MAKEWILD.DAT closed, the store's page buffers and variable-
// length record buffer released, shared mode left, the caller's screen cleared, the console
// closed, the settlement finished, exit code 0.
[[noreturn]] void EndSettlement();

}  // namespace quillon::node
