// ALLFILES operations over the keyed store.
#include "common/file_db_access.h"

#include <string>

#include "common/database.h"
#include "common/day_number.h"
#include "common/db_keys.h"
#include "common/db_messages.h"
#include "common/db_update.h"
#include "common/node_env.h"
#include "platform/clock.h"
#include "platform/screen.h"
#include "store/status.h"

namespace quillon::db {

namespace {

// Finds, reads, adds and rewrites ALLFILES records through the keyed store. A key 1 lookup turns a
// name into a record reference, which the reads and writes then take. The changing operations hold
// the FILE lock from lookup to last write and group the record with its keys in one store unit. A
// refusal comes back as false or 0, while a store failure during a change ends the program.
constexpr DatabaseSlot kFile = DatabaseSlot::File;
constexpr uint8_t kLightRed = 12;

std::string Decimal(uint32_t n) { return std::to_string(n); }

}  // namespace

bool FindFile(std::string_view name, int32_t& record) {
  RetriedFindKey(kFile, 1, record, FileNameKey(name));
  return store::StoreStatus.ok;
}

// Key 1 keeps only 12 characters and cannot tell a blank from the end, so a longer name
// (LONGFILENAME.ZIP) or one with trailing blanks finds a record of another name
// (LONGFILENAME): the record is the file only when its stored name is this one.
bool IsNamed(const FileRecord& file, std::string_view name) {
  return UpperCase437(file.FileName()) == UpperCase437(name);
}

uint16_t FileAreaOf(std::string_view name) {
  int32_t record = 0;
  if (!FindFile(name, record)) return 0;
  FileRecord file;
  // Name and area both lie in the fixed 291 bytes, so the attached text is left unread.
  RetriedGetVarRecordPart(kFile, record, file.bytes.data(), FileRecord::kFixedLength);
  return store::StoreStatus.ok && IsNamed(file, name) ? file.Area() : 0;
}

bool ReadFileRecord(int32_t record, FileRecord& file) {
  RetriedGetVarRecord(kFile, record, file.bytes.data(), FileRecord::kBufferSize);
  // A successful read is not enough: a stored AttachLength above 2048 would carry StoredLength
  // past the 2339-byte buffer.
  return store::StoreStatus.ok && file.Fits();
}

bool AddFileRecord(FileRecord& file) {
  return UnderLock(kFile, [&] {
    int32_t found = 0;
    RetriedFindKey(kFile, 1, found, FileKey(file, 1));
    // Success here means the name is taken, and nothing has been written yet.
    if (store::StoreStatus.ok) return false;
    // This changes the caller's record too, and comes before PlanNewFileKeys so that the keys
    // follow the stored name.
    file.SetFileName(UpperCase437(file.FileName()));
    int32_t record = 0;
    if (!file.Fits()) node::FatalError(msg::kAddRecordFailed);
    BeginUnit(kFile);
    store::AddVarRecord(Handle(kFile), record, file.bytes.data(),
                        static_cast<uint16_t>(file.StoredLength()));
    if (!store::StoreStatus.ok) node::FatalError(msg::kAddRecordFailed);
    // The record goes in first because its keys need the reference AddVarRecord sets.
    AddKeys(kFile, record, PlanNewFileKeys(file).add, [](const KeyChange& c) {
      return c.key == kKeywordKey ? msg::kAddKeywordFailed + c.keyword
                                  : msg::kAddKeyFailed + std::to_string(c.key);
    });
    if (!EndUnit(kFile)) node::FatalError(msg::kAddRecordFailed);
    return true;
  });
}

namespace {

const RecordUpdate<FileRecord> kFileUpdate{
    .slot = kFile,
    .find = FindFile,
    .name_changes = FileNameChanges,
    .load =
        [](int32_t record, FileRecord& old_record, FileRecord& changed) {
          // This runs ahead of BeginUnit, so a changed record with a nonzero status is turned down
          // before any key or record is touched.
          if (!ReadFileRecord(record, old_record) || changed.Status() != 0 || !changed.Fits()) {
            node::FatalError(msg::kLoadFileFailed);
          }
          changed.SetFileName(UpperCase437(changed.FileName()));
        },
    .plan = PlanFileKeyChanges,
    .put =
        [](store::StoreHandle handle, int32_t record, const FileRecord& old_record,
           FileRecord& changed) {
          store::PutVarRecord(handle, record, changed.bytes.data(),
                              static_cast<uint16_t>(changed.StoredLength()));
          if (store::StoreStatus.ok) return;
          // Replacing 100 attached bytes with 40 would report size 331 (291 + 40), attach 40 and
          // old 100.
          node::FatalError(msg::kPutFileSize + Decimal(changed.StoredLength()) +
                           msg::kPutFileAttach + Decimal(changed.AttachLength()) +
                           msg::kPutFileOld + Decimal(old_record.AttachLength()));
        },
    .remove_failed = [](const KeyChange& c) { return msg::kDeleteFileKeyFailed + c.value; },
    .add_failed =
        [](const KeyChange& c) {
          return c.key == kKeywordKey ? msg::kAddFileKeywordFailed + c.keyword
                                      : msg::kAddFileKeyFailed + std::to_string(c.key);
        },
    .commit_failed = msg::kUpdateFileFailed,
};

}  // namespace

bool UpdateFileRecord(FileRecord& changed, std::string_view current_name) {
  // A name that leads to another key 1 is a rename, refused when that name exists.
  return UpdateRecord(kFileUpdate, changed, current_name, changed.FileName());
}

void RecordDownload(std::string_view name) {
  // UpdateFileRecord asks for the same lock, finds it held and leaves it so; the count read here
  // cannot go stale before it is written.
  UnderLock(kFile, [&] {
    int32_t record = 0;
    FileRecord file;
    bool found = FindFile(name, record);
    // A count added to a record that was not read whole would write a damaged copy back.
    if (found && !ReadFileRecord(record, file)) node::FatalError(msg::kLoadFileFailed);
    if (!found || !IsNamed(file, name)) {
      platform::screen::WriteAt(13, 1, kLightRed, msg::kDownloadMissingLabel);
      platform::screen::WriteAt(13, 8, kLightRed, std::string(name) + msg::kDownloadMissing);
      return;
    }
    platform::clock::DateTime now = platform::clock::Now();
    // The time becomes seconds after midnight: 01:02:03 gives 3600 + 120 + 3 = 3723.
    CountDownload(file, node::DayNumber(now.year, now.month, now.day),
                  now.hour * 3600 + now.minute * 60 + now.second);
    // IsNamed has matched the name, so this is no rename, and a refusal would mean the record just
    // found is gone.
    if (!UpdateFileRecord(file, name)) node::FatalError(msg::kUpdateFileFailed);
  });
}

}  // namespace quillon::db
