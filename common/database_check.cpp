// Consistency of ALLUSERS and ALLFILES: store invariants and keys against records.
#include "common/database_check.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "common/file_db.h"
#include "common/user_db.h"

namespace quillon::db {

namespace {

// Checks a database in two stages: the store's own check first, then the index entries against
// keys rebuilt from the live records. Check drives both, taking a reader and a key builder for the
// database at hand. Users come one record per slot, while file records are first joined from
// linked sections. CompareKeys relies on both entry lists being sorted by EntryLess. Findings
// gather as text in one list; unreadable records end the check after the store's findings, while
// an unreadable index costs just that key's comparison.
uint32_t U32At(const std::string& b, size_t offset) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[offset])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[offset + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[offset + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[offset + 3])) << 24;
}
// Low byte first, so bytes 2C 01 give 300. The casts to uint8_t keep bytes of 80h and above from
// turning negative.
uint16_t U16At(const std::string& b, size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[offset]) |
                               static_cast<uint8_t>(b[offset + 1]) << 8);
}

// Keys can hold unprintable bytes, so messages show them in hex: "A1" becomes "4131".
std::string Hex(const std::string& key) {
  std::string out;
  char digits[4];
  for (unsigned char c : key) {
    std::snprintf(digits, sizeof digits, "%02X", c);
    out += digits;
  }
  return out;
}

// The record number breaks ties, so one key value held by records 3 and 7 stays two distinct
// entries.
bool EntryLess(const store::KeyEntry& a, const store::KeyEntry& b) {
  return std::tie(a.key, a.record) < std::tie(b.key, b.record);
}

// Copies no more than the record's buffer holds; a shorter record leaves the rest of `r` as its
// constructor set it.
template <class Record>
Record RecordOf(const std::string& bytes) {
  Record r;
  std::copy_n(bytes.begin(), std::min(bytes.size(), r.bytes.size()), r.bytes.begin());
  return r;
}

void SortAll(std::vector<std::vector<store::KeyEntry>>& keys) {
  for (auto& entries : keys) std::sort(entries.begin(), entries.end(), EntryLess);
}

// Compares every key's index entries with what the records call for.
void CompareKeys(const std::string& base,
                 const std::vector<std::vector<store::KeyEntry>>& expected,
                 std::vector<std::string>& problems) {
  // `expected` must arrive sorted, as SortAll leaves it; the index side is sorted here.
  for (size_t k = 0; k < expected.size(); ++k) {
    const int key = static_cast<int>(k) + 1;
    std::vector<store::KeyEntry> actual;
    std::string error;
    if (!store::ReadKeyEntries(base, key, actual, error)) {
      problems.push_back("key " + std::to_string(key) + ": " + error);
      continue;
    }
    std::sort(actual.begin(), actual.end(), EntryLess);
    std::vector<store::KeyEntry> missing, extra;
    // A record whose stored key changed from B to A behind the index yields two problems: A is
    // missing and B is extra. Duplicates count too: an entry indexed twice but expected once
    // leaves one in `extra`.
    std::set_difference(expected[k].begin(), expected[k].end(), actual.begin(), actual.end(),
                        std::back_inserter(missing), EntryLess);
    std::set_difference(actual.begin(), actual.end(), expected[k].begin(), expected[k].end(),
                        std::back_inserter(extra), EntryLess);
    for (const store::KeyEntry& e : missing) {
      problems.push_back("key " + std::to_string(key) + ": record " + std::to_string(e.record) +
                         " is not indexed under " + Hex(e.key));
    }
    for (const store::KeyEntry& e : extra) {
      problems.push_back("key " + std::to_string(key) + ": entry " + Hex(e.key) +
                         " for record " + std::to_string(e.record) +
                         " does not match any record");
    }
  }
}

template <class Reader, class Expected>
DatabaseCheck Check(const std::string& base, Reader read, Expected expect) {
  DatabaseCheck check;
  store::CheckReport store_report = store::CheckStore(base);
  check.problems = store_report.problems;
  std::vector<FoundRecord> records;
  std::string error;
  // Without records there is nothing to build keys from; the store's problems are still returned
  // and the count stays 0.
  if (!read(base, records, error)) {
    check.problems.push_back(error);
    return check;
  }
  check.records = static_cast<int32_t>(records.size());
  CompareKeys(base, expect(records), check.problems);
  return check;
}

}  // namespace

bool ReadUserRecords(const std::string& base, std::vector<FoundRecord>& records,
                     std::string& error) {
  std::vector<std::pair<int32_t, std::string>> live;
  if (!store::ReadLiveRecords(base, live, error)) return false;
  // Cleared after the read has succeeded, so a failed read leaves the caller's list as it was.
  records.clear();
  for (auto& [number, bytes] : live) records.push_back({number, std::move(bytes)});
  return true;
}

bool ReadFileRecords(const std::string& base, std::vector<FoundRecord>& records,
                     std::string& error) {
  std::vector<std::pair<int32_t, std::string>> live;
  if (!store::ReadLiveRecords(base, live, error)) return false;
  records.clear();
  if (live.empty()) return true;
  const size_t s = live.front().second.size();  // section length
  // Six bytes at the end hold the length and the next section's number, and a continuation starts
  // with a marker byte. Eight is thus the least that leaves it a data byte, and it keeps the
  // unsigned subtractions below from wrapping.
  if (s < 8) {
    error = "sections of " + std::to_string(s) + " bytes cannot hold a record";
    return false;
  }
  // Points into `live`, which must stay unchanged while the chains are followed.
  std::map<int32_t, const std::string*> sections;
  for (const auto& [number, bytes] : live) sections[number] = &bytes;
  // Which section names which as its next one.
  std::map<int32_t, int32_t> named_by;
  for (const auto& [number, bytes] : live) {
    int32_t next = static_cast<int32_t>(U32At(bytes, s - 4));
    if (next == 0) continue;
    // Checked for each live section before chains are followed, because the lookup sections[next]
    // further down would otherwise insert a null pointer and dereference it.
    if (sections.count(next) == 0) {
      error = "section " + std::to_string(number) + " names section " + std::to_string(next) +
              ", which is not a live record slot";
      return false;
    }
    // emplace keeps the first entry, so if 4 and then 9 name section 12, the message can still
    // give both.
    if (!named_by.emplace(next, number).second) {
      error = "section " + std::to_string(next) + " is named by sections " +
              std::to_string(named_by[next]) + " and " + std::to_string(number);
      return false;
    }
  }
  for (const auto& [number, bytes] : live) {
    if (named_by.count(number) != 0) continue;  // a continuation
    FoundRecord record{number, {}};
    uint16_t count = U16At(bytes, s - 6);
    // With 297-byte sections, a first section holds at most 291 bytes of the record.
    if (count > s - 6) {
      error = "record " + std::to_string(number) + " claims " + std::to_string(count) +
              " bytes in its first section";
      return false;
    }
    record.bytes.assign(bytes, 0, count);
    std::set<int32_t> seen{number};
    for (int32_t next = static_cast<int32_t>(U32At(bytes, s - 4)); next != 0;) {
      if (!seen.insert(next).second) {
        error = "the chain of record " + std::to_string(number) + " loops";
        return false;
      }
      const std::string& section = *sections[next];
      uint16_t used = U16At(section, s - 6);
      // One byte goes to the marker, so a 297-byte continuation carries 1 to 290 bytes. A 991-byte
      // record can lie as 291 + 290 + 290 + 120.
      if (section[0] != 1 || used < 1 || used > s - 7) {
        error = "section " + std::to_string(next) + " of record " + std::to_string(number) +
                " is not a continuation section";
        return false;
      }
      record.bytes.append(section, 1, used);
      next = static_cast<int32_t>(U32At(section, s - 4));
    }
    records.push_back(std::move(record));
  }
  return true;
}

std::vector<std::vector<store::KeyEntry>> ExpectedUserKeys(const std::vector<FoundRecord>& r) {
  std::vector<std::vector<store::KeyEntry>> keys(kUserKeyCount);
  for (const FoundRecord& found : r) {
    UserRecord user = RecordOf<UserRecord>(found.bytes);
    for (int n = 1; n <= kUserKeyCount; ++n) {
      std::string key = UserKey(user, n);
      // An empty key calls for no index entry, so an entry found for it would be reported as
      // extra.
      if (!key.empty()) keys[n - 1].push_back({found.number, key});
    }
  }
  SortAll(keys);
  return keys;
}

std::vector<std::vector<store::KeyEntry>> ExpectedFileKeys(const std::vector<FoundRecord>& r) {
  std::vector<std::vector<store::KeyEntry>> keys(kFileKeyCount);
  for (const FoundRecord& found : r) {
    FileRecord file = RecordOf<FileRecord>(found.bytes);
    // What would be added for a new record is taken as the full set of its entries. Key numbers
    // start at 1, the vectors at 0.
    for (const KeyChange& c : PlanNewFileKeys(file).add) {
      keys[c.key - 1].push_back({found.number, c.value});
    }
  }
  SortAll(keys);
  return keys;
}

DatabaseCheck CheckUserDatabase(const std::string& base) {
  return Check(base, ReadUserRecords, ExpectedUserKeys);
}

// The count in the result is of joined records: one spread over four sections counts once.
DatabaseCheck CheckFileDatabase(const std::string& base) {
  return Check(base, ReadFileRecords, ExpectedFileKeys);
}

}  // namespace quillon::db
