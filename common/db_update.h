// The one shape of a change to ALLUSERS or ALLFILES: under the slot's whole-file lock, the
// stored record is found by key 1 and read (retried), changed, and written back with the
// keys that differ moved, as one unit of the store. A store failure ends the program with
// the message the database gives for the step that failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/database.h"
#include "common/node_env.h"
#include "common/user_db.h"
#include "store/store.h"

namespace quillon::db {

// Runs `body` under the slot's write lock, taken here unless the program holds it already
// (then it stays held), and answers what `body` answers.
template <class Body>
auto UnderLock(DatabaseSlot slot, Body&& body) {
  const bool took = LockDatabase(slot);
  if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
    body();
    if (took) UnlockDatabase(slot);
  } else {
    auto result = body();
    if (took) UnlockDatabase(slot);
    return result;
  }
}

// The FatalError text for a key of `record` that could not be added or removed.
using KeyFailure = std::string (*)(const KeyChange& key);

// Adds each key for `record`, or removes it; the first that fails ends the program.
void AddKeys(DatabaseSlot slot, int32_t record, const std::vector<KeyChange>& keys,
             KeyFailure failed);
void RemoveKeys(DatabaseSlot slot, int32_t record, const std::vector<KeyChange>& keys,
                KeyFailure failed);

// A database's part in UPDATEREC.
template <class Record>
struct RecordUpdate {
  DatabaseSlot slot;
  bool (*find)(std::string_view name, int32_t& record);  // key 1 lookup
  // Whether a new name leads to another key 1 (a rename).
  bool (*name_changes)(std::string_view stored_name, std::string_view new_name);
  // Reads the stored record into `old` and readies `changed` for writing; ends the program
  // when either cannot be.
  void (*load)(int32_t record, Record& old, Record& changed);
  KeyPlan (*plan)(const Record& old, const Record& changed);
  // Writes `changed` over the stored record; ends the program when it cannot.
  void (*put)(store::StoreHandle handle, int32_t record, const Record& old, Record& changed);
  KeyFailure remove_failed;
  KeyFailure add_failed;
  const char* commit_failed;
};

// UPDATEREC: rewrites the record stored under `stored_name` with `changed`, whose name is
// `new_name`. False when the record is not found, or the new name is a rename onto a name
// another record has.
template <class Record>
bool UpdateRecord(const RecordUpdate<Record>& u, Record& changed, std::string_view stored_name,
                  const std::string& new_name) {
  return UnderLock(u.slot, [&] {
    int32_t record = 0;
    int32_t other = 0;
    if (u.name_changes(stored_name, new_name) && u.find(new_name, other)) return false;
    if (!u.find(stored_name, record)) return false;
    Record old_record;
    u.load(record, old_record, changed);
    const KeyPlan plan = u.plan(old_record, changed);
    BeginUnit(u.slot);
    RemoveKeys(u.slot, record, plan.remove, u.remove_failed);
    u.put(Handle(u.slot), record, old_record, changed);
    AddKeys(u.slot, record, plan.add, u.add_failed);
    if (!EndUnit(u.slot)) node::FatalError(u.commit_failed);
    return true;
  });
}

}  // namespace quillon::db
