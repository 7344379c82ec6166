// ALLUSERS operations over the keyed store.
#include "common/user_db_access.h"

#include <string>

#include "common/database.h"
#include "common/db_messages.h"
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

bool UpdateUserRecord(UserRecord& changed, std::string_view stored_name) {
  bool result = false;
  // False when the lock is already held, as when a totals function calls in; only the call that
  // took the lock releases it.
  bool took = LockDatabase(kUser);
  store::StoreHandle handle = Handle(kUser);
  int32_t record = 0;
  int32_t other = 0;
  // A name that leads to another key 1 is a rename, refused when someone has that name.
  bool taken = UserNameChanges(stored_name, changed.UserName()) &&
               FindUser(changed.UserName(), other);
  // The rename check runs first, so a refused rename changes nothing. A record found under the new
  // key counts as taken even when it is this same one.
  if (!taken && FindUser(stored_name, record)) {
    UserRecord old_record;
    ReadUser(record, old_record);
    if (!store::StoreStatus.ok) node::FatalError(msg::kLoadUserFailed);
    // Planned from the record as stored: a change of minutes alone gives two empty lists, and then
    // just the record is rewritten.
    KeyPlan plan = PlanUserKeyChanges(old_record, changed);
    BeginUnit(kUser);
    for (const KeyChange& c : plan.remove) {
      store::DeleteKey(handle, c.key, record, c.value);
      if (!store::StoreStatus.ok) {
        node::FatalError(msg::kDeleteUserKeyFailed + std::to_string(c.key) + " ");
      }
    }
    // Writes into the caller's `changed`, and has to come before PutRecord, or the caller's older
    // Extension bytes would be stored.
    KeepStoredExtension(old_record, changed);
    store::PutRecord(handle, record, changed.bytes.data());
    if (!store::StoreStatus.ok) node::FatalError(msg::kPutUserFailed);
    for (const KeyChange& c : plan.add) {
      store::AddKey(handle, c.key, record, c.value);
      if (!store::StoreStatus.ok) node::FatalError(msg::kAddUserKeyFailed);
    }
    if (!EndUnit(kUser)) node::FatalError(msg::kPutUserFailed);
    result = true;
  }
  if (took) UnlockDatabase(kUser);
  return result;
}

int32_t ApplyUploadTotals(std::string_view name, int32_t kilobytes_received,
                          int16_t files_received, int32_t kilobytes_rejected,
                          int16_t files_rejected) {
  int32_t credit = 0;
  // Held from the lookup to the update, so that the record cannot change between the read and the
  // write.
  bool took = LockDatabase(kUser);
  int32_t record = UserRefOf(name);
  if (record <= 0) {
    ShowNoSuchUser();
  } else {
    ReadUser(record, g_user);
    // Totals added to a record that was not read would write a stale copy back.
    if (!store::StoreStatus.ok) node::FatalError(msg::kLoadUserFailed);
    node::Open_SecFile(g_user.SecLevelName());
    // Rejected kilobytes still earn credit: 100 KB received at 2400 with factor 2 gives 102400 /
    // 7200 = 14, times 2 = 28 minutes, even if 30 KB were rejected.
    credit = UploadCreditMinutes(kilobytes_received, node::Files().node.ConnectSpeed(),
                                 node::Files().sec_level.CreditFactor());
    AddUploadTotals(g_user, kilobytes_received, files_received, kilobytes_rejected,
                    files_rejected, credit);
    if (!UpdateUserRecord(g_user, name)) node::FatalError(msg::kUpdateUserFailed);
    node::CloseSecFile();
  }
  if (took) UnlockDatabase(kUser);
  return credit;
}

void ApplyDownloadTotals(std::string_view name, int32_t kilobytes_sent, int16_t files_sent) {
  bool took = LockDatabase(kUser);
  int32_t record = UserRefOf(name);
  if (record <= 0) {
    ShowNoSuchUser();
  } else {
    ReadUser(record, g_user);
    if (!store::StoreStatus.ok) node::FatalError(msg::kLoadUserFailed);
    // Downloads leave the minutes alone, so no security level is opened here.
    AddDownloadTotals(g_user, kilobytes_sent, files_sent);
    if (!UpdateUserRecord(g_user, name)) node::FatalError(msg::kUpdateUserFailed);
  }
  if (took) UnlockDatabase(kUser);
}

}  // namespace quillon::db
