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

// One record of a journal left in the shared-access file.
struct JournalRecord {
  enum Kind { kPage, kHeader } kind = kPage;
  uint64_t offset = 0;      // in the shared-access file
  int area = 0;             // key number of a page; area of a header (0 = data file)
  int32_t page = 0;         // page records
  int items = 0;
  int32_t leftmost = 0;
  int32_t free_head = 0, free_count = 0, highest = 0;  // header records: the before-image
  int32_t root = 0, entries = 0;                       // key headers
  int32_t link = -2;        // free-chain link to restore; -2: none
};

// What the shared-access file holds from offset 1 on.
struct JournalReport {
  bool pending = false;     // no end mark at offset 1: the next open or lock replays it
  std::vector<JournalRecord> records;
  bool cut_off = false;     // the last record ends beyond the file (dropped by the replay)
  int invalid_word = -1;    // a type word the replay refuses (10180), or -1
  uint64_t invalid_offset = 0;
};

// Reads the journal of the store named as for StoreOpen; false with a message when the
// shared-access or index file cannot be read.
bool ReadJournal(const std::string& name, JournalReport& report, std::string& error);

// Reads the variable-length record whose first section is `number`, following its chain
// with the same bounds as GetVarRecord (no loops, no section outside the file, no byte
// count beyond its section).
bool ReadVarRecordBytes(const std::string& name, int32_t number, std::string& bytes,
                        int32_t& sections, std::string& error);

// The raw pieces the store tool shows and exports. Each answers false with a message when
// the file cannot be read or is damaged where the walk needs it.
bool ReadStoreFigures(const std::string& name, StoreFigures& figures, std::string& error);
bool ReadKeyEntries(const std::string& name, int key, std::vector<KeyEntry>& entries,
                    std::string& error);
// Every live record slot in record-number order: (number, bytes). With `salvage` a data
// file cut short gives the slots it still holds whole, and a free chain that breaks frees
// only the slots it reaches before the break (the others are read as live).
bool ReadLiveRecords(const std::string& name, std::vector<std::pair<int32_t, std::string>>& records,
                     std::string& error, bool salvage = false);

}  // namespace quillon::store
