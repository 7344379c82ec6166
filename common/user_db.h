// ALLUSERS records: the user record kept whole as its bytes with the fields this system uses
// at their offsets, its four keys, and the pure decisions of an update (which keys change,
// whether a rename meets another user) and of the upload and download totals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::db {

// One ALLUSERS record: 870 + 4 * N bytes, N being MAKEWILD.DAT's extension count. Every
// byte not named here belongs to Wildcat! and is carried through unchanged.
struct UserRecord {
  static constexpr size_t kFixedLength = 870;
  static constexpr size_t kBufferSize = 4870;          // room for N up to 1000
  static constexpr uint16_t kMaxExtensionCount = 1000;
  static constexpr uint16_t kAnsiColour = 0x0010;       // UserFlags bit 4
  static constexpr size_t kNameCapacity = 25;
  static constexpr size_t kSecLevelCapacity = 10;
  static constexpr size_t kSecondNameCapacity = 25;     // as written here
  static constexpr size_t kSecondNameKeyChars = 25;     // characters that take part in key 4

  // Offsets.
  static constexpr size_t kUserName = 4;
  static constexpr size_t kDoorSysLine14 = 61;
  static constexpr size_t kDoorSysLine12 = 76;
  static constexpr size_t kDoorSysLine13 = 92;
  static constexpr size_t kSecLevelName = 124;
  static constexpr size_t kSecondName = 310;
  static constexpr size_t kDoorSysLine21 = 413;
  static constexpr size_t kLastCallDate = 414;
  static constexpr size_t kIndexedNumber = 804;
  static constexpr size_t kUserFlags = 812;
  static constexpr size_t kUploadCount = 818;
  static constexpr size_t kDownloadCountA = 820;
  static constexpr size_t kDoorSysLine16 = 822;
  static constexpr size_t kMinutesLeft = 824;
  static constexpr size_t kDownloadCountB = 826;
  static constexpr size_t kDownloadKbA = 830;
  static constexpr size_t kUploadKb = 834;
  static constexpr size_t kDownloadKbB = 838;
  static constexpr size_t kExtension = 870;

  // The record length for extension count n.
  static constexpr uint32_t Length(uint16_t extension_count) {
    return static_cast<uint32_t>(kFixedLength) + 4u * extension_count;
  }

  std::array<uint8_t, kBufferSize> bytes{};

  std::span<const uint8_t> view() const { return bytes; }
  std::span<uint8_t> view() { return bytes; }

  std::string UserName() const;
  std::string SecLevelName() const;
  // The field holds at most the slots up to offset 413; key 4 uses its first 25 characters.
  std::string SecondName() const;
  // Texts copied to DOOR.SYS lines 14, 12 and 13 (at most 14, 15 and 31 characters).
  std::string DoorSysLine14() const;
  std::string DoorSysLine12() const;
  std::string DoorSysLine13() const;
  uint8_t DoorSysLine21() const;
  uint16_t LastCallDate() const;  // day number, DOOR.SYS line 17
  uint16_t IndexedNumber() const;
  uint16_t UserFlags() const;
  bool AnsiColour() const { return (UserFlags() & kAnsiColour) == kAnsiColour; }
  uint16_t UploadCount() const;
  uint16_t DownloadCountA() const;
  uint16_t DoorSysLine16() const;
  uint16_t MinutesLeft() const;
  int32_t DownloadCountB() const;
  int32_t DownloadKbA() const;
  int32_t UploadKb() const;
  int32_t DownloadKbB() const;

  // Text setters refuse text longer than the field (false, nothing written).
  bool SetUserName(std::string_view name);
  bool SetSecLevelName(std::string_view name);
  bool SetSecondName(std::string_view name);
  bool SetDoorSysLine14(std::string_view text);
  bool SetDoorSysLine12(std::string_view text);
  bool SetDoorSysLine13(std::string_view text);
  void SetDoorSysLine21(uint8_t value);
  void SetLastCallDate(uint16_t day_number);
  void SetIndexedNumber(uint16_t value);
  void SetUserFlags(uint16_t flags);
  void SetUploadCount(uint16_t count);
  void SetDownloadCountA(uint16_t count);
  void SetDoorSysLine16(uint16_t value);
  void SetMinutesLeft(uint16_t minutes);
  void SetDownloadCountB(int32_t count);
  void SetDownloadKbA(int32_t kilobytes);
  void SetUploadKb(int32_t kilobytes);
  void SetDownloadKbB(int32_t kilobytes);
};

constexpr int16_t kUserKeyCount = 4;

// Key n (1 to 4) of a record; empty when the record is not indexed under that key (key 4
// without a second name, or n outside 1 to 4).
std::string UserKey(const UserRecord& record, int n);
// Key 1 of a name as FindUser looks it up.
std::string UserNameKey(std::string_view name);

// One index entry to delete or add for a record.
struct KeyChange {
  int16_t key = 0;      // key number
  std::string value;    // key string
  std::string keyword;  // ALLFILES key 6: the keyword text (for the failure messages)
  bool operator==(const KeyChange&) const = default;
};
struct KeyPlan {
  std::vector<KeyChange> remove;  // old keys that are not indexed any more, in key order
  std::vector<KeyChange> add;     // new keys that are not indexed yet, in key order
};

// UPDATEREC's key decisions: every non-empty old key that differs from the changed record's
// is removed, every non-empty new key that differs from the old record's is added.
KeyPlan PlanUserKeyChanges(const UserRecord& old_record, const UserRecord& changed);

// Whether an update from the stored name to the record's name moves the record under
// another key 1 (where another user may live). Names that differ only in case lead to
// the same record and are no rename.
bool UserNameChanges(std::string_view stored_name, std::string_view new_name);

// UPDATEREC step 7: the stored Extension bytes (870 to the end of the buffer) go over the
// changed record, so Wildcat!'s part is written back as it stands on disk.
void KeepStoredExtension(const UserRecord& stored, UserRecord& changed);

// The upload-time credit in minutes: ((kilobytes * 1024) div (speed * 3)) * factor, with a
// truncating division; no credit for a connect speed of 0 (or a damaged negative one).
int32_t UploadCreditMinutes(int32_t kilobytes_received, int32_t connect_speed, uint8_t factor);

// The counter changes of an upload run on the user record: UploadKb grows by the received
// minus the rejected kilobytes, UploadCount by the received minus the rejected files (16-bit),
// MinutesLeft by the credit (kept to 16 bits).
void AddUploadTotals(UserRecord& record, int32_t kilobytes_received, int16_t files_received,
                     int32_t kilobytes_rejected, int16_t files_rejected, int32_t credit_minutes);

// The counter changes of a download run: both kilobyte counters grow by k, both download
// counters by f (the 16-bit one wrapping).
void AddDownloadTotals(UserRecord& record, int32_t kilobytes, int16_t files);

}  // namespace quillon::db
