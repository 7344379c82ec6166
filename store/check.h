// Reading a store's files straight from disk, apart from the engine: every invariant of
// the data file, the free chains and the B-trees, and the figures the store tool shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::store {

struct KeyFigures {
  int32_t key_length = 0;
  bool duplicates = false;
  int32_t entries = 0;      // as counted in the tree
  int32_t header_entries = 0;
  int32_t height = 0;
  int32_t pages = 0;        // pages in the tree
  int32_t free_pages = 0;
  int32_t highest = 0;
  double fill = 0;          // items / (pages x 62)
};

struct StoreFigures {
  int32_t record_length = 0;
  int32_t key_count = 0;
  int32_t highest = 0;
  int32_t free_records = 0;
  uint8_t modified_mark = 0;
  std::vector<KeyFigures> keys;
};

struct CheckReport {
  std::vector<std::string> problems;
  StoreFigures figures;
  bool Clean() const { return problems.empty(); }
};

// An entry of a key as it stands in the index file.
struct KeyEntry {
  int32_t record = 0;
  std::string key;
};

// Checks the store named as for StoreOpen (extensions are forced); never changes a byte.
CheckReport CheckStore(const std::string& name);

// The raw pieces the store tool shows and exports. Each answers false with a message when
// the file cannot be read or is damaged where the walk needs it.
bool ReadStoreFigures(const std::string& name, StoreFigures& figures, std::string& error);
bool ReadKeyEntries(const std::string& name, int key, std::vector<KeyEntry>& entries,
                    std::string& error);
// Every live record slot in record-number order: (number, bytes).
bool ReadLiveRecords(const std::string& name, std::vector<std::pair<int32_t, std::string>>& records,
                     std::string& error);

}  // namespace quillon::store
