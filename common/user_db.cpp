// ALLUSERS records: field access, keys, and the pure decisions of updates and totals.
#include "common/user_db.h"

#include <algorithm>

#include "common/record_fields.h"
#include "common/db_keys.h"

namespace quillon::db {

namespace {

namespace f = node::fields;
using R = UserRecord;

// Character slots of the texts whose width is fixed only by the next field read.
constexpr size_t kSecondNameSlots = R::kDoorSysLine21 - R::kSecondName - 1;  // 102
// The distance to the next field less one for the length byte: 76 - 61 - 1 = 14. Moving an offset
// therefore also moves the length at which the matching setter refuses text.
constexpr size_t kLine14Slots = R::kDoorSysLine12 - R::kDoorSysLine14 - 1;   // 14
constexpr size_t kLine12Slots = R::kDoorSysLine13 - R::kDoorSysLine12 - 1;   // 15
constexpr size_t kLine13Slots = R::kSecLevelName - R::kDoorSysLine13 - 1;    // 31

// Wrapping 32-bit addition, as the stored counters behave.
int32_t Add32(int32_t a, int32_t b) {
  // The sum is formed unsigned because signed overflow is undefined in C++. 2147483647 + 1 gives
  // -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t Sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// A negative change works too, since only the low 16 bits are kept: 5 + (-2) gives 3, 65535 + 1
// gives 0, and 0 + (-1) gives 65535.
uint16_t Add16(uint16_t a, int32_t b) {
  return static_cast<uint16_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

// The text getters return copies, so a string stays valid after the record changes. A stored
// length byte above the field's slots is cut to them, here 25.
std::string R::UserName() const { return f::Text(view(), kUserName, kNameCapacity); }
std::string R::SecLevelName() const {
  return f::Text(view(), kSecLevelName, kSecLevelCapacity);
}
std::string R::SecondName() const { return f::Text(view(), kSecondName, kSecondNameSlots); }
std::string R::DoorSysLine14() const { return f::Text(view(), kDoorSysLine14, kLine14Slots); }
std::string R::DoorSysLine12() const { return f::Text(view(), kDoorSysLine12, kLine12Slots); }
std::string R::DoorSysLine13() const { return f::Text(view(), kDoorSysLine13, kLine13Slots); }
uint8_t R::DoorSysLine21() const { return f::U8(view(), kDoorSysLine21); }
uint16_t R::LastCallDate() const { return f::U16(view(), kLastCallDate); }
uint16_t R::IndexedNumber() const { return f::U16(view(), kIndexedNumber); }
uint16_t R::UserFlags() const { return f::U16(view(), kUserFlags); }
uint16_t R::UploadCount() const { return f::U16(view(), kUploadCount); }
uint16_t R::DownloadCountA() const { return f::U16(view(), kDownloadCountA); }
uint16_t R::DoorSysLine16() const { return f::U16(view(), kDoorSysLine16); }
uint16_t R::MinutesLeft() const { return f::U16(view(), kMinutesLeft); }
int32_t R::DownloadCountB() const { return f::I32(view(), kDownloadCountB); }
int32_t R::DownloadKbA() const { return f::I32(view(), kDownloadKbA); }
int32_t R::UploadKb() const { return f::I32(view(), kUploadKb); }
int32_t R::DownloadKbB() const { return f::I32(view(), kDownloadKbB); }

// Old characters stay behind a shorter text: "ANN" written over "ROBERT" leaves the bytes "ANNERT"
// with length 3, and UserName() returns "ANN". Two records with equal names can thus differ in
// their bytes.
bool R::SetUserName(std::string_view name) {
  return f::PutTextKeepingSlots(view(), kUserName, kNameCapacity, name);
}
bool R::SetSecLevelName(std::string_view name) {
  return f::PutTextKeepingSlots(view(), kSecLevelName, kSecLevelCapacity, name);
}
bool R::SetSecondName(std::string_view name) {
  // The slots would take 102 characters, but this program writes at most 25. SecondName() can
  // still return a longer text that was already in the record.
  if (name.size() > kSecondNameCapacity) return false;
  return f::PutTextKeepingSlots(view(), kSecondName, kSecondNameSlots, name);
}
bool R::SetDoorSysLine14(std::string_view text) {
  return f::PutTextKeepingSlots(view(), kDoorSysLine14, kLine14Slots, text);
}
bool R::SetDoorSysLine12(std::string_view text) {
  return f::PutTextKeepingSlots(view(), kDoorSysLine12, kLine12Slots, text);
}
bool R::SetDoorSysLine13(std::string_view text) {
  return f::PutTextKeepingSlots(view(), kDoorSysLine13, kLine13Slots, text);
}
void R::SetDoorSysLine21(uint8_t value) { f::PutU8(view(), kDoorSysLine21, value); }
void R::SetLastCallDate(uint16_t day_number) { f::PutU16(view(), kLastCallDate, day_number); }
void R::SetIndexedNumber(uint16_t value) { f::PutU16(view(), kIndexedNumber, value); }
void R::SetUserFlags(uint16_t flags) { f::PutU16(view(), kUserFlags, flags); }
void R::SetUploadCount(uint16_t count) { f::PutU16(view(), kUploadCount, count); }
void R::SetDownloadCountA(uint16_t count) { f::PutU16(view(), kDownloadCountA, count); }
void R::SetDoorSysLine16(uint16_t value) { f::PutU16(view(), kDoorSysLine16, value); }
void R::SetMinutesLeft(uint16_t minutes) { f::PutU16(view(), kMinutesLeft, minutes); }
void R::SetDownloadCountB(int32_t count) { f::PutI32(view(), kDownloadCountB, count); }
void R::SetDownloadKbA(int32_t kilobytes) { f::PutI32(view(), kDownloadKbA, kilobytes); }
void R::SetUploadKb(int32_t kilobytes) { f::PutI32(view(), kUploadKb, kilobytes); }
void R::SetDownloadKbB(int32_t kilobytes) { f::PutI32(view(), kDownloadKbB, kilobytes); }

// Keys 1 and 2 and the rename test all go through this function, so lookups and index entries
// agree. Changing it would leave existing index entries under keys that are no longer looked up.
std::string UserNameKey(std::string_view name) { return PackKey(LastNameFirst(name), 19); }

// An empty result means "no index entry", and PlanUserKeyChanges relies on that to add or remove
// nothing for such a key.
std::string UserKey(const UserRecord& record, int n) {
  switch (n) {
    case 1:
      return UserNameKey(record.UserName());
    case 2:
      // The level comes first, so entries group by level and then by name. A new level changes
      // only this key, while a new name can change both this one and key 1.
      return PackKey(record.SecLevelName(), 8) + UserNameKey(record.UserName());
    case 3:
      return WordKey(record.IndexedNumber());
    case 4: {
      std::string second = record.SecondName();
      if (second.empty()) return {};
      // Second names that agree in their first 25 characters share this key, whatever follows. A
      // shorter name is taken whole.
      return PackKey(std::string_view(second).substr(0, R::kSecondNameKeyChars), 19);
    }
    default:
      return {};
  }
}

// Compares the records key by key. A changed key gives one removal and one addition, a second name
// filled in for the first time only an addition, a cleared one only a removal, and an equal key
// nothing. Nothing is applied to the index here.
KeyPlan PlanUserKeyChanges(const UserRecord& old_record, const UserRecord& changed) {
  KeyPlan plan;
  for (int16_t n = 1; n <= kUserKeyCount; ++n) {
    std::string old_key = UserKey(old_record, n);
    std::string new_key = UserKey(changed, n);
    if (!old_key.empty() && old_key != new_key) plan.remove.push_back({n, old_key, {}});
    if (!new_key.empty() && new_key != old_key) plan.add.push_back({n, new_key, {}});
  }
  return plan;
}

bool UserNameChanges(std::string_view stored_name, std::string_view new_name) {
  // Comparing the plain names first avoids building keys when they are identical. Otherwise the
  // keys decide, so different spellings that pack to the same key count as no rename.
  return stored_name != new_name && UserNameKey(stored_name) != UserNameKey(new_name);
}

void KeepStoredExtension(const UserRecord& stored, UserRecord& changed) {
  // Copies the whole tail of the buffer, 4870 - 870 = 4000 bytes or room for 1000 extensions,
  // whatever count is in use. Both buffers have the same fixed size, so the copy stays in bounds.
  std::copy(stored.bytes.begin() + R::kExtension, stored.bytes.end(),
            changed.bytes.begin() + R::kExtension);
}

// The division truncates before the factor is applied, so the order counts: 1000 KB at speed 2400
// gives 1024000 / 7200 = 142, and factor 5 makes 710, where multiplying first would give 711.
int32_t UploadCreditMinutes(int32_t kilobytes_received, int32_t connect_speed, uint8_t factor) {
  if (connect_speed <= 0) return 0;
  // 64-bit intermediates: the 32-bit product of a multi-gigabyte run would turn negative.
  int64_t base = (static_cast<int64_t>(kilobytes_received) * 1024) /
                 (static_cast<int64_t>(connect_speed) * 3);
  // The product fits in 64 bits for every input, and only its low 32 bits are returned.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(base * factor)));
}

void AddUploadTotals(UserRecord& record, int32_t kilobytes_received, int16_t files_received,
                     int32_t kilobytes_rejected, int16_t files_rejected,
                     int32_t credit_minutes) {
  // With 500 KB received and 120 rejected the total grows by 380. If more was rejected than
  // received, the difference is negative and the total falls.
  record.SetUploadKb(Add32(record.UploadKb(), Sub32(kilobytes_received, kilobytes_rejected)));
  // The file difference is taken in 32 bits, so it cannot overflow for 16-bit counts: 1 received
  // and 3 rejected turn a count of 10 into 8.
  record.SetUploadCount(
      Add16(record.UploadCount(), static_cast<int32_t>(files_received) - files_rejected));
  record.SetMinutesLeft(Add16(record.MinutesLeft(), credit_minutes));
}

// Changes only the record in memory; storing it is left to the caller. The two counts can drift
// apart because A has 16 bits and B has 32: one more file at 65535 makes A 0 and B 65536.
void AddDownloadTotals(UserRecord& record, int32_t kilobytes, int16_t files) {
  record.SetDownloadKbB(Add32(record.DownloadKbB(), kilobytes));
  record.SetDownloadCountA(Add16(record.DownloadCountA(), files));
  record.SetDownloadKbA(Add32(record.DownloadKbA(), kilobytes));
  record.SetDownloadCountB(Add32(record.DownloadCountB(), files));
}

}  // namespace quillon::db
