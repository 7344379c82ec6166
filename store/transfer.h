// The JSON form of a store, so that stores can be moved, compared and built from outside:
// {"recordLength": L, "keys": [{"length": k, "duplicates": b}, ...],
//  "records": [{"ref": n, "hex": "..."}, ...], "entries": [[{"ref": n, "hex": "..."}, ...], ...]}
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/check.h"
#include "store/store.h"

namespace quillon::store {

// What CheckStore finds, and a pending journal: empty when the store is whole.
std::vector<std::string> StoreDamage(const std::string& name);

// Every live record in record-number order and each key's entries in key order. A store
// that does not pass CheckStore, or holds a pending journal, is refused with the damage
// named in `error`: an export of it would silently leave out what the damage hides. With
// `salvage` it is exported all the same, as far as it can be read (the live slots of the
// data file within its length, the slots a broken free chain does not reach, and the
// entries its trees still reach that name an exported record), and `damage` lists what
// was found.
bool ExportStoreJson(const std::string& name, std::string& json, std::string& error,
                     bool salvage = false, std::vector<std::string>* damage = nullptr);
// The JSON form of the given pieces, as ExportStoreJson writes it.
std::string StoreJson(int32_t record_length, const std::vector<KeyDescriptor>& keys,
                      const std::vector<std::pair<int32_t, std::string>>& records,
                      const std::vector<std::vector<KeyEntry>>& entries);
// Creates a new store (refused when its data file exists) holding exactly the records, at
// their record numbers, and the entries of `json`.
bool ImportStoreJson(const std::string& name, const std::string& json, std::string& error);

}  // namespace quillon::store
