// Consistency of ALLUSERS and ALLFILES read straight from their files: the store's own
// invariants, and every key entry against the keys rebuilt from the records (entries that
// are missing, and entries that no record accounts for). Never changes a byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/check.h"

namespace quillon::db {

// One record as found in the data file: its number and bytes (for ALLFILES the sections of
// the chain put together).
struct FoundRecord {
  int32_t number = 0;
  std::string bytes;
};

// The live records of ALLUSERS, and of ALLFILES with their chains followed. The indexes are
// not trusted: in ALLFILES a record's first section is a live section that no other live
// section names as its next one. False with a message when the files cannot be read or a
// chain is damaged.
bool ReadUserRecords(const std::string& base, std::vector<FoundRecord>& records,
                     std::string& error);
bool ReadFileRecords(const std::string& base, std::vector<FoundRecord>& records,
                     std::string& error);

// The key entries the records call for, per key (index 0 = key 1), sorted.
std::vector<std::vector<store::KeyEntry>> ExpectedUserKeys(const std::vector<FoundRecord>& r);
std::vector<std::vector<store::KeyEntry>> ExpectedFileKeys(const std::vector<FoundRecord>& r);

struct DatabaseCheck {
  std::vector<std::string> problems;
  int32_t records = 0;
  bool Clean() const { return problems.empty(); }
};

// `base` names the database as for StoreOpen (for example "/srv/bbs/ALLUSERS").
DatabaseCheck CheckUserDatabase(const std::string& base);
DatabaseCheck CheckFileDatabase(const std::string& base);

}  // namespace quillon::db
