// ALLUSERS operations: finding and reading a user, the caller's record, UPDATEREC and the
// upload and download totals, all under the USER whole-file lock where they change things.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/user_db.h"

namespace quillon::db {

// The program's one user buffer: the caller's record from LoadCallerRecord, refilled by the
// totals right before they change it.
UserRecord& UserBuffer();

// Key 1 lookup of a name (no lock); `record` is the reference when found.
bool FindUser(std::string_view name, int32_t& record);
// The user's reference, 0 when not found.
int32_t UserRefOf(std::string_view name);
// Retried GetRecord of a user; the outcome is in StoreStatus.
void ReadUser(int32_t record, UserRecord& user);

// The caller named in the node record into UserBuffer(). A caller missing from ALLUSERS
// gets an all-zero record (no colour, no minutes) rather than slot 0's header bytes. The
// program hands UserBuffer().AnsiColour() to the door console.
void LoadCallerRecord();

// UPDATEREC: rewrites the user stored under `stored_name` with `changed`, keeping the
// stored Extension bytes and moving only the keys that differ. False when the user is not
// found, or the new name leads to another user's record. Store failures end the program.
bool UpdateUserRecord(UserRecord& changed, std::string_view stored_name);

// SETTLEDL's totals: uploads, rejected uploads and the time credit (the minutes granted
// come back; 0 when the user is missing, which is reported on the local screen).
int32_t ApplyUploadTotals(std::string_view name, int32_t kilobytes_received,
                          int16_t files_received, int32_t kilobytes_rejected,
                          int16_t files_rejected);
// SETTLEUL's totals.
void ApplyDownloadTotals(std::string_view name, int32_t kilobytes_sent, int16_t files_sent);

}  // namespace quillon::db
