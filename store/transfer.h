// The JSON form of a store, so that stores can be moved, compared and built from outside:
// {"recordLength": L, "keys": [{"length": k, "duplicates": b}, ...],
//  "records": [{"ref": n, "hex": "..."}, ...], "entries": [[{"ref": n, "hex": "..."}, ...], ...]}
#pragma once

#include <string>

namespace quillon::store {

// Every live record in record-number order and each key's entries in key order.
bool ExportStoreJson(const std::string& name, std::string& json, std::string& error);
// Creates a new store (refused when its data file exists) holding exactly the records, at
// their record numbers, and the entries of `json`.
bool ImportStoreJson(const std::string& name, const std::string& json, std::string& error);

}  // namespace quillon::store
