// The key moves of ADDREC and UPDATEREC.
#include "common/db_update.h"

#include "store/status.h"

namespace quillon::db {

// AddKeys and RemoveKeys walk a key plan in order and stop at the first entry the store refuses,
// since FatalError ends the program. UpdateRecord calls both inside one unit, removals first and
// additions after the rewrite.
void AddKeys(DatabaseSlot slot, int32_t record, const std::vector<KeyChange>& keys,
             KeyFailure failed) {
  for (const KeyChange& c : keys) {
    store::AddKey(Handle(slot), c.key, record, c.value);
    if (!store::StoreStatus.ok) node::FatalError(failed(c));
  }
}

void RemoveKeys(DatabaseSlot slot, int32_t record, const std::vector<KeyChange>& keys,
                KeyFailure failed) {
  for (const KeyChange& c : keys) {
    store::DeleteKey(Handle(slot), c.key, record, c.value);
    if (!store::StoreStatus.ok) node::FatalError(failed(c));
  }
}

}  // namespace quillon::db
