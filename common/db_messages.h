// The fixed texts of the database layer (store start, opening, locking, ALLUSERS and
// ALLFILES updates), byte for byte as the sysop sees them, with each program's wording.
#pragma once

#include <cstdint>

namespace quillon::db::msg {

// Store start and page buffers.
inline constexpr char kInitFailed[] = "ERROR initializing filer";
inline constexpr char kStageDlInitFailed[] = "Error initializing filer";
inline constexpr char kNoMemory[] = "Insufficient Memory Available";
inline constexpr char kPwListNoMemory[] = "Insufficient Memory To run PWLIST";

// Leaving shared mode (row 20, column 1).
inline constexpr char kExitNetworkFailed[] = "Unable to exit network successfully.";
inline constexpr char kStageDlExitNetworkFailed[] = "Unable To exit network successfully";
inline constexpr char kStageExitNetworkFailed[] = "Unable To exit network successfully.";
inline constexpr uint8_t kExitNetworkAttr = 14;       // yellow on black
inline constexpr uint8_t kStageExitNetworkAttr = 15;  // white on black (STAGEDL, STAGEUL, PWLIST)

// Opening and closing.
inline constexpr char kCreateUserFailed[] = "Unable to create user database";
inline constexpr char kOpenUserFailed[] = "Unable to open user database";
inline constexpr char kStageCreateUserFailed[] = "Unable To create user database";
inline constexpr char kStageOpenUserFailed[] = "Unable To open user database";
inline constexpr char kUserSizeMismatch[] = "User record size mismatch";
inline constexpr char kCreateFileFailed[] = "Unable to create file database";
inline constexpr char kOpenFileFailed[] = "Unable to open file database";
inline constexpr char kCloseFailed[] = "Error closing database";
// A store whose ModifiedMark a stopped writer left set (rows 21 and 22 under the error).
inline constexpr char kMarkedStore[] =
    " was left half-changed by a program that stopped; nothing was changed now.";
inline constexpr char kMarkedRepair[] = "Repair it with: quillon store rebuild ";
// A store another program has open with this node (station) number (row 21).
inline constexpr char kStationInUse[] = "Station ";  // + number + kStationInUseEnd
inline constexpr char kStationInUseEnd[] =
    " has it open in another program: each node needs its own number.";

// Lock retry (row 20, column 1, attribute 15).
inline constexpr char kLockRetry[] = "Lock retry #";
inline constexpr char kLockGiveUp[] = "Unable to lock file ";
inline constexpr char kMsgWord[] = "MSG";
inline constexpr char kUserWord[] = "USER";
inline constexpr char kFileWord[] = "FILE";

// ALLUSERS.
inline constexpr char kLoadUserFailed[] = "Unable to load user record";
inline constexpr char kDeleteUserKeyFailed[] = "Unable to delete user key #";  // + n + " "
inline constexpr char kPutUserFailed[] = "Unable to update user record";
inline constexpr char kAddUserKeyFailed[] = "Unable to add user key";
inline constexpr char kUpdateUserFailed[] = "Updating User Record (UPDATEREC)";
inline constexpr char kNoSuchUser[] = "No Such User In DataBase";  // row 15, column 23, attr 15

// ALLFILES.
inline constexpr char kAddRecordFailed[] = "Attempted to add record";
inline constexpr char kAddKeyFailed[] = "Adding key number: ";  // + n
inline constexpr char kAddKeywordFailed[] = "Adding Keyword: ";  // + keyword
inline constexpr char kAddFileRefused[] = "Error adding file to Database (ADDREC)";
inline constexpr char kLoadFileFailed[] = "Error loading record";
inline constexpr char kDeleteFileKeyFailed[] = "Unable to del key in update file rec: ";  // + key
inline constexpr char kPutFileSize[] = "Update Error, Size: ";
inline constexpr char kPutFileAttach[] = ", Attach: ";
inline constexpr char kPutFileOld[] = ", Old: ";
inline constexpr char kAddFileKeyFailed[] = "Unable to add file key: ";  // + n
inline constexpr char kAddFileKeywordFailed[] = "Unable to add file key/keyword index: ";
inline constexpr char kUpdateFileFailed[] = "Updating File Record (UPDATEREC)";
inline constexpr char kDownloadMissingLabel[] = "Error ";  // row 13, column 1, attr 12
inline constexpr char kDownloadMissing[] = " Doesn't exist in database";  // after the name, col 8

}  // namespace quillon::db::msg
