// ALLFILES records: the file record kept whole as its bytes (fixed part and attached text)
// with the fields at their offsets, its six keys, and the pure decisions of an update.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/user_db.h"  // KeyChange, KeyPlan

namespace quillon::db {

// One ALLFILES record: a fixed part of 291 bytes followed by AttachLength bytes of attached
// text, stored as a variable-length record. Reserved bytes are carried through unchanged.
struct FileRecord {
  static constexpr size_t kFixedLength = 291;
  static constexpr size_t kMaxAttach = 2048;
  static constexpr size_t kBufferSize = kFixedLength + kMaxAttach;  // 2339
  static constexpr uint16_t kHasPassword = 0x0008;                  // Flags bit 3
  static constexpr uint16_t kScanRejected = 0x0080;                 // Flags bit 7
  static constexpr int kKeywordSlots = 6;
  static constexpr size_t kFileNameCapacity = 12;
  static constexpr size_t kPasswordCapacity = 14;
  static constexpr size_t kUploaderCapacity = 25;
  static constexpr size_t kDescriptionCapacity = 60;
  static constexpr size_t kKeywordCapacity = 10;
  static constexpr size_t kExtraPathCapacity = 79;

  // Offsets.
  static constexpr size_t kStatus = 0;
  static constexpr size_t kSize = 4;
  static constexpr size_t kFileName = 8;
  static constexpr size_t kPassword = 21;
  static constexpr size_t kFileDate = 36;
  static constexpr size_t kFileTime = 38;
  static constexpr size_t kLastDate = 42;
  static constexpr size_t kLastTime = 44;
  static constexpr size_t kUploader = 48;
  static constexpr size_t kDescription = 74;
  static constexpr size_t kAttachLength = 135;
  static constexpr size_t kFlags = 137;
  static constexpr size_t kDownloads = 139;
  static constexpr size_t kReserved141 = 141;
  static constexpr size_t kArea = 143;
  static constexpr size_t kKeywords = 145;  // slot j (1 to 6) at 145 + 11 * (j - 1)
  static constexpr size_t kExtraPath = 211;
  static constexpr size_t kAttach = 291;

  std::array<uint8_t, kBufferSize> bytes{};

  std::span<const uint8_t> view() const { return bytes; }
  std::span<uint8_t> view() { return bytes; }

  uint32_t Status() const;  // the store's record status; 0 in records written here
  int32_t Size() const;
  std::string FileName() const;
  std::string Password() const;
  uint16_t FileDate() const;
  int32_t FileTime() const;
  uint16_t LastDate() const;
  int32_t LastTime() const;
  std::string Uploader() const;
  std::string Description() const;
  uint16_t AttachLength() const;
  uint16_t Flags() const;
  bool HasPassword() const { return (Flags() & kHasPassword) == kHasPassword; }
  uint16_t Downloads() const;
  uint16_t Area() const;
  std::string Keyword(int slot) const;  // 1 to 6; empty outside
  std::string ExtraPath() const;
  // The attached text; empty when AttachLength exceeds the buffer (a damaged record).
  std::string Attach() const;

  // The stored length: 291 + AttachLength.
  uint32_t StoredLength() const { return kFixedLength + AttachLength(); }
  // Whether the whole record lies within the buffer.
  bool Fits() const { return AttachLength() <= kMaxAttach; }

  void SetStatus(uint32_t status);
  void SetSize(int32_t size);
  bool SetFileName(std::string_view name);
  bool SetPassword(std::string_view password);
  void SetFileDate(uint16_t day_number);
  void SetFileTime(int32_t seconds);
  void SetLastDate(uint16_t day_number);
  void SetLastTime(int32_t seconds);
  bool SetUploader(std::string_view name);
  bool SetDescription(std::string_view text);
  void SetFlags(uint16_t flags);
  void SetDownloads(uint16_t count);
  void SetArea(uint16_t area);
  bool SetKeyword(int slot, std::string_view keyword);
  bool SetExtraPath(std::string_view path);
  // Sets the text and AttachLength; refuses more than 2048 bytes.
  bool SetAttach(std::string_view text);
};

constexpr int16_t kFileKeyCount = 6;
constexpr int16_t kKeywordKey = 6;

// Key n (1 to 5) of a record; empty when not indexed (key 5 without an uploader, or n
// outside 1 to 5).
std::string FileKey(const FileRecord& record, int n);
// Key 1 of a file name as FindFile looks it up.
std::string FileNameKey(std::string_view name);
// Key 6 of one keyword.
std::string KeywordKey(std::string_view keyword);

// UPDATEREC's key decisions: keys 1 to 5 as for users, then key 6: the record's distinct
// keyword keys before against after (an empty slot has no key; a keyword moved to another
// slot stays indexed as it is; one typed twice is indexed once).
KeyPlan PlanFileKeyChanges(const FileRecord& old_record, const FileRecord& changed);

// Every key a new record is added under (ADDREC): keys 1 to 5 that are not empty, then one
// key-6 entry per distinct keyword key, in slot order.
KeyPlan PlanNewFileKeys(const FileRecord& record);

// Whether an update from the current name to the record's name moves the record under
// another key 1. Names that differ only in case lead to the same record and are no rename.
bool FileNameChanges(std::string_view current_name, std::string_view new_name);

// RecordDownload's change: one more download (wrapping at 65536), last download now.
void CountDownload(FileRecord& record, uint16_t today, int32_t seconds_after_midnight);

}  // namespace quillon::db
