// SETTLEDL's walk over BIMODEM.LOG: every file the caller sent during the transfer is given
// a description and keywords, scanned, added to ALLFILES in the area the caller chose and
// noted in the activity log; then the caller is credited with upload time (its run is in
// settledl_run.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/bimodem_log.h"
#include "common/file_db.h"
#include "programs/settledl/description_entry.h"

namespace quillon::settledl {

// The run's totals (zeroed before the walk).
struct UploadTally {
  int16_t count = 0;          // files counted as uploads
  int32_t size = 0;           // bytes of them; whole kilobytes after the walk
  int32_t refused_size = 0;   // bytes of those that failed the scan; kilobytes after the walk
  int16_t refused_count = 0;  // counted uploads that failed the scan
  int32_t minutes = 0;        // minutes granted, for the closing screen
};

// A logged description longer than 60 characters cut at a word boundary: at the last blank
// or NUL at or before position 61, with the blanks right before it; when positions 2 to 61
// hold none, only the first character remains.
std::string CutDescription(std::string_view description);
// Control characters removed wherever they are, then trailing blanks: what is stored and
// logged of a description.
std::string TrimDescription(std::string_view description);

// One file for ALLFILES.
struct Upload {
  std::string path;         // in: as logged (cut to 80); out: the upper-cased file name
  int32_t size = 0;         // in: bytes on disk; out: 0 when refused as present
  std::string description;  // stored cut to 60
  std::string uploader;     // the caller's name, stored cut to 25
  uint16_t area = 0;
  bool scan_failed = false;
  bool has_password = false;
  std::string password;        // stored upper-cased, cut to 14
  const Keywords* keywords = nullptr;  // none: six empty slots
  DescFile desc;               // the long description's file, when found
  node::FileFacts facts;       // the file's date and time on disk
};

// The fields of a received record's upload that come from the log: the path (cut to 80),
// the description cut at a word boundary (CutDescription; empty when the log gives none, and
// then the caller is asked) and the password, the extra field without control characters
// (has_password when any is left; the walk drops it when the scan fails).
Upload LoggedUpload(const node::BiModemLogRecord& record, const node::LogPath& logged);

// The name AddUploadedFile files an upload path under: what follows its last separator,
// upper-cased and cut to 12 characters.
std::string UploadName(std::string_view path);
// The record AddUploadedFile adds for `upload` under `name`.
db::FileRecord UploadRecord(const Upload& upload, const std::string& name);

// AddUploadedFile: checks the name, then adds the record with ADDREC. A name ALLFILES holds
// already (found before, or added by another node in between so that ADDREC refuses it)
// is refused with the row-12 message: the tally's count goes down by one and the size comes
// back 0. True when the file was added.
// `before_add`, when given, sees the record right before ADDREC (under the FILE lock when the
// caller holds it).
bool AddUploadedFile(Upload& upload, UploadTally& tally,
                     const std::function<void(const db::FileRecord&)>& before_add = {});

// The walk over the log (opened, nothing read yet) for the area of the UlArea file, ending
// with the totals, the node record's credit and the closing screen.
void RunUploadSettlement(node::BiModemLog& log, uint16_t area, bool area_valid,
                         UploadTally& tally);

}  // namespace quillon::settledl
