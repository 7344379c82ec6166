// ALLUSERS operations over the keyed store.
#include "common/user_db_access.h"

#include <string>

#include "common/database.h"
#include "common/db_messages.h"
#include "common/db_update.h"
#include "common/node_env.h"
#include "common/wildcat_files.h"
#include "platform/screen.h"
#include "store/status.h"

namespace quillon::db {

namespace {

constexpr DatabaseSlot kUser = DatabaseSlot::User;

// LoadCallerRecord and both totals functions overwrite this buffer, so a reference from
// UserBuffer() shows another user once totals are settled for another name.
UserRecord g_user;

void ShowNoSuchUser() { platform::screen::WriteAt(15, 23, 15, msg::kNoSuchUser); }

}  // namespace

UserRecord& UserBuffer() { return g_user; }

bool FindUser(std::string_view name, int32_t& record) {
  RetriedFindKey(kUser, 1, record, UserNameKey(name));
  // The outcome sits in the shared StoreStatus, so it has to be taken before another store call
  // replaces it.
  return store::StoreStatus.ok;
}

int32_t UserRefOf(std::string_view name) {
  int32_t record = 0;
  return FindUser(name, record) ? record : 0;
}

void ReadUser(int32_t record, UserRecord& user) {
  RetriedGetRecord(kUser, record, user.bytes.data());
}

void LoadCallerRecord() {
  int32_t record = UserRefOf(node::Files().node.CallerName());
  g_user = UserRecord{};
  if (record > 0) ReadUser(record, g_user);
}

namespace {

const RecordUpdate<UserRecord> kUserUpdate{
    .slot = kUser,
    .find = FindUser,
    .name_changes = UserNameChanges,
    .load =
        [](int32_t record, UserRecord& old_record, UserRecord&) {
          ReadUser(record, old_record);
          if (!store::StoreStatus.ok) node::FatalError(msg::kLoadUserFailed);
        },
    .plan = PlanUserKeyChanges,
    .put =
        [](store::StoreHandle handle, int32_t record, const UserRecord& old_record,
           UserRecord& changed) {
          KeepStoredExtension(old_record, changed);
          store::PutRecord(handle, record, changed.bytes.data());
          if (!store::StoreStatus.ok) node::FatalError(msg::kPutUserFailed);
        },
    .remove_failed =
        [](const KeyChange& c) {
          return msg::kDeleteUserKeyFailed + std::to_string(c.key) + " ";
        },
    .add_failed = [](const KeyChange&) { return std::string(msg::kAddUserKeyFailed); },
    .commit_failed = msg::kPutUserFailed,
};

// The named user into the user buffer, to change the totals; false when the user is
// missing (reported on the local screen). Totals added to a record that was not read would
// write a stale copy back: a failed read ends the program.
bool ReadNamedUser(std::string_view name) {
  const int32_t record = UserRefOf(name);
  if (record <= 0) {
    ShowNoSuchUser();
    return false;
  }
  ReadUser(record, g_user);
  if (!store::StoreStatus.ok) node::FatalError(msg::kLoadUserFailed);
  return true;
}

void WriteBackUser(std::string_view name) {
  if (!UpdateUserRecord(g_user, name)) node::FatalError(msg::kUpdateUserFailed);
}

}  // namespace

bool UpdateUserRecord(UserRecord& changed, std::string_view stored_name) {
  // A name that leads to another key 1 is a rename, refused when someone has that name.
  return UpdateRecord(kUserUpdate, changed, stored_name, changed.UserName());
}

int32_t ApplyUploadTotals(std::string_view name, int32_t kilobytes_received,
                          int16_t files_received, int32_t kilobytes_rejected,
                          int16_t files_rejected) {
  return UnderLock(kUser, [&]() -> int32_t {
    if (!ReadNamedUser(name)) return 0;
    node::Open_SecFile(g_user.SecLevelName());
    const int32_t credit = UploadCreditMinutes(kilobytes_received,
                                               node::Files().node.ConnectSpeed(),
                                               node::Files().sec_level.CreditFactor());
    AddUploadTotals(g_user, kilobytes_received, files_received, kilobytes_rejected,
                    files_rejected, credit);
    WriteBackUser(name);
    node::CloseSecFile();
    return credit;
  });
}

void ApplyDownloadTotals(std::string_view name, int32_t kilobytes_sent, int16_t files_sent) {
  UnderLock(kUser, [&] {
    if (!ReadNamedUser(name)) return;
    AddDownloadTotals(g_user, kilobytes_sent, files_sent);
    WriteBackUser(name);
  });
}

}  // namespace quillon::db
