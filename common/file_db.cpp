// ALLFILES records: field access, keys, and the pure decisions of updates.
#include "common/file_db.h"

#include <set>

#include "common/record_fields.h"
#include "common/db_keys.h"

namespace quillon::db {

namespace {

namespace f = node::fields;
using R = FileRecord;

// Reads and writes the fields of a file record directly in its byte image, builds index keys from
// those fields and works out which keys an add or update must touch. Setters change the bytes at
// once, so a key built afterwards reflects the new value. The planning functions only return lists
// of keys; applying them to the store is the caller's task. Keys 1 to 5 give at most one entry per
// record, while key 6 is gathered from the six keyword slots.
size_t KeywordOffset(int slot) {
  return R::kKeywords + (1 + R::kKeywordCapacity) * static_cast<size_t>(slot - 1);
}
// Slots outside 1 to 6 would land on other fields: slot 0 computes to offset 134, the last byte of
// the description, and slot 7 to 211, the extra path.
bool ValidSlot(int slot) { return slot >= 1 && slot <= R::kKeywordSlots; }

// A slot's key-6 entry; empty for an empty slot.
std::string SlotKey(const FileRecord& record, int slot) {
  // Emptiness is tested on the text, before packing, so an unused slot stays out of the index
  // whatever an empty keyword packs to.
  std::string keyword = record.Keyword(slot);
  return keyword.empty() ? std::string() : KeywordKey(keyword);
}

}  // namespace

uint32_t R::Status() const { return f::U32(view(), kStatus); }
int32_t R::Size() const { return f::I32(view(), kSize); }
// A text field takes one byte more than its capacity: the name starts at 8 with capacity 12, and
// the password follows at 21.
std::string R::FileName() const { return f::Text(view(), kFileName, kFileNameCapacity); }
std::string R::Password() const { return f::Text(view(), kPassword, kPasswordCapacity); }
uint16_t R::FileDate() const { return f::U16(view(), kFileDate); }
int32_t R::FileTime() const { return f::I32(view(), kFileTime); }
uint16_t R::LastDate() const { return f::U16(view(), kLastDate); }
int32_t R::LastTime() const { return f::I32(view(), kLastTime); }
std::string R::Uploader() const { return f::Text(view(), kUploader, kUploaderCapacity); }
std::string R::Description() const {
  return f::Text(view(), kDescription, kDescriptionCapacity);
}
uint16_t R::AttachLength() const { return f::U16(view(), kAttachLength); }
uint16_t R::Flags() const { return f::U16(view(), kFlags); }
uint16_t R::Downloads() const { return f::U16(view(), kDownloads); }
uint16_t R::Area() const { return f::U16(view(), kArea); }
std::string R::Keyword(int slot) const {
  if (!ValidSlot(slot)) return {};
  return f::Text(view(), KeywordOffset(slot), kKeywordCapacity);
}
std::string R::ExtraPath() const { return f::Text(view(), kExtraPath, kExtraPathCapacity); }
std::string R::Attach() const {
  // AttachLength is read from the record and can be as high as 65535, so it is checked before it
  // becomes the length of a copy out of a 2339-byte buffer.
  if (!Fits()) return {};
  return std::string(reinterpret_cast<const char*>(bytes.data() + kAttach), AttachLength());
}

void R::SetStatus(uint32_t status) { f::PutU32(view(), kStatus, status); }
void R::SetSize(int32_t size) { f::PutI32(view(), kSize, size); }
bool R::SetFileName(std::string_view name) {
  return f::PutTextKeepingSlots(view(), kFileName, kFileNameCapacity, name);
}
// Leaves Flags alone. HasPassword and key 4 follow the flag bit, so a password set without
// kHasPassword keeps the record under its "0" key.
bool R::SetPassword(std::string_view password) {
  return f::PutTextKeepingSlots(view(), kPassword, kPasswordCapacity, password);
}
void R::SetFileDate(uint16_t day_number) { f::PutU16(view(), kFileDate, day_number); }
void R::SetFileTime(int32_t seconds) { f::PutI32(view(), kFileTime, seconds); }
void R::SetLastDate(uint16_t day_number) { f::PutU16(view(), kLastDate, day_number); }
void R::SetLastTime(int32_t seconds) { f::PutI32(view(), kLastTime, seconds); }
bool R::SetUploader(std::string_view name) {
  return f::PutTextKeepingSlots(view(), kUploader, kUploaderCapacity, name);
}
bool R::SetDescription(std::string_view text) {
  return f::PutTextKeepingSlots(view(), kDescription, kDescriptionCapacity, text);
}
void R::SetFlags(uint16_t flags) { f::PutU16(view(), kFlags, flags); }
void R::SetDownloads(uint16_t count) { f::PutU16(view(), kDownloads, count); }
void R::SetArea(uint16_t area) { f::PutU16(view(), kArea, area); }
bool R::SetKeyword(int slot, std::string_view keyword) {
  if (!ValidSlot(slot)) return false;
  return f::PutTextKeepingSlots(view(), KeywordOffset(slot), kKeywordCapacity, keyword);
}
bool R::SetExtraPath(std::string_view path) {
  return f::PutTextKeepingSlots(view(), kExtraPath, kExtraPathCapacity, path);
}
bool R::SetAttach(std::string_view text) {
  // Refused before any byte is written, so the old text and its length stay intact.
  if (text.size() > kMaxAttach) return false;
  // A shorter text leaves the old tail in the buffer: 40 bytes over 100 keep 60 stale ones, which
  // StoredLength (331) then excludes.
  for (size_t i = 0; i < text.size(); ++i) bytes[kAttach + i] = static_cast<uint8_t>(text[i]);
  f::PutU16(view(), kAttachLength, static_cast<uint16_t>(text.size()));
  return true;
}

std::string FileNameKey(std::string_view name) { return PackKey(name, 9); }
std::string KeywordKey(std::string_view keyword) { return PackKey(keyword, 8); }

std::string FileKey(const FileRecord& record, int n) {
  switch (n) {
    case 1:
      return FileNameKey(record.FileName());
    case 2:
      // The area leads, so the entries of one area lie together in the index; key 3 does the same
      // with date and time behind the area.
      return WordKey(record.Area()) + FileNameKey(record.FileName());
    case 3:
      return WordKey(record.Area()) + WordKey(record.FileDate()) + LongKey(record.FileTime());
    case 4:
      return (record.HasPassword() ? "1" : "0") + FileNameKey(record.FileName());
    case 5: {
      std::string uploader = record.Uploader();
      if (uploader.empty()) return {};
      return PackKey(uploader, 19);
    }
    default:
      return {};
  }
}

KeyPlan PlanFileKeyChanges(const FileRecord& old_record, const FileRecord& changed) {
  KeyPlan plan;
  for (int16_t n = 1; n < kKeywordKey; ++n) {
    std::string old_key = FileKey(old_record, n);
    std::string new_key = FileKey(changed, n);
    // Equal keys yield neither entry, and an empty side yields only one: a record that gains its
    // first uploader has key 5 added with nothing to remove.
    if (!old_key.empty() && old_key != new_key) plan.remove.push_back({n, old_key, {}});
    if (!new_key.empty() && new_key != old_key) plan.add.push_back({n, new_key, {}});
  }
  // Key 6 holds one entry per distinct keyword key of the record: a keyword typed twice
  // (or two that pack alike) is indexed once, and stays indexed while any slot has it.
  std::set<std::string> old_keys, new_keys;
  // Both sets are complete before any comparison, so slot order plays no part: ARCADE, SHOOTER
  // changed to SHOOTER alone removes just ARCADE.
  for (int slot = 1; slot <= R::kKeywordSlots; ++slot) {
    if (std::string k = SlotKey(old_record, slot); !k.empty()) old_keys.insert(k);
    if (std::string k = SlotKey(changed, slot); !k.empty()) new_keys.insert(k);
  }
  std::set<std::string> removed, added;
  for (int slot = 1; slot <= R::kKeywordSlots; ++slot) {
    std::string k = SlotKey(old_record, slot);
    // insert().second is true only the first time a key is seen. GAME in two old slots thus gives
    // one removal; a second would fail in the store and end the program.
    if (!k.empty() && !new_keys.contains(k) && removed.insert(k).second) {
      plan.remove.push_back({kKeywordKey, k, old_record.Keyword(slot)});
    }
  }
  for (int slot = 1; slot <= R::kKeywordSlots; ++slot) {
    std::string k = SlotKey(changed, slot);
    if (!k.empty() && !old_keys.contains(k) && added.insert(k).second) {
      // The keyword travels as typed beside its packed key, because the message for a failed add
      // names it.
      plan.add.push_back({kKeywordKey, k, changed.Keyword(slot)});
    }
  }
  return plan;
}

KeyPlan PlanNewFileKeys(const FileRecord& record) {
  KeyPlan plan;
  for (int16_t n = 1; n < kKeywordKey; ++n) {
    std::string key = FileKey(record, n);
    if (!key.empty()) plan.add.push_back({n, key, {}});
  }
  std::set<std::string> added;
  for (int slot = 1; slot <= R::kKeywordSlots; ++slot) {
    std::string key = SlotKey(record, slot);
    // A repeated keyword would add the same key for the same record twice, which the store
    // refuses, so later slots with that key are skipped.
    if (!key.empty() && added.insert(key).second) {
      plan.add.push_back({kKeywordKey, key, record.Keyword(slot)});
    }
  }
  return plan;
}

bool FileNameChanges(std::string_view current_name, std::string_view new_name) {
  // Both tests must hold. LONGFILENAME.ZIP and LONGFILENAME differ as text but share key 1;
  // treated as a rename, the lookup of the new name would find the record itself and the update
  // would be refused.
  return UpperCase437(current_name) != UpperCase437(new_name) &&
         FileNameKey(current_name) != FileNameKey(new_name);
}

void CountDownload(FileRecord& record, uint16_t today, int32_t seconds_after_midnight) {
  // The sum is an int, so 65535 + 1 gives 65536 and the cast stores 0. None of the three fields
  // changed here is part of a key, so the update that follows moves no index entries.
  record.SetDownloads(static_cast<uint16_t>(record.Downloads() + 1));
  record.SetLastDate(today);
  record.SetLastTime(seconds_after_midnight);
}

}  // namespace quillon::db
