// ALLFILES operations: finding a file and its area, ADDREC, UPDATEREC and the download
// count, the changing ones under the FILE whole-file lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/file_db.h"

namespace quillon::db {

// Key 1 lookup of a file name, in any case (no lock); `record` is the reference when found.
bool FindFile(std::string_view name, int32_t& record);
// The file's area, 0 when it is not in ALLFILES. Here and in RecordDownload a record is the
// file only when its stored FileName is the name (in any case): a name that merely packs to
// the same key 1 (longer than 12 characters, trailing blanks) is a file ALLFILES lacks.
uint16_t FileAreaOf(std::string_view name);
// Retried read of a whole record into `file`; false (StoreStatus tells why) when it cannot
// be read or does not fit the buffer.
bool ReadFileRecord(int32_t record, FileRecord& file);
// The record read by that name is the file of that name (key 1 keeps only 12 characters).
bool IsNamed(const FileRecord& file, std::string_view name);

// ADDREC: adds the record (its name upper-cased) with all its keys; false when a record of
// that name is already indexed. Store failures end the program.
bool AddFileRecord(FileRecord& file);
// UPDATEREC: rewrites the record stored under `current_name` with `changed` (its name
// upper-cased), moving only the keys that differ. False when the record is not found, or
// its new name leads to another record. Store failures end the program.
bool UpdateFileRecord(FileRecord& changed, std::string_view current_name);
// Counts a download of the named file (count, date and time of the last download), or
// reports on the local screen that the file is not in ALLFILES.
void RecordDownload(std::string_view name);

}  // namespace quillon::db
