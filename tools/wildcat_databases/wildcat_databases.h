// What the store tool knows of Wildcat!'s two databases: which stores are ALLUSERS and
// ALLFILES, their records read from the data file alone and shown by field, the check of
// every key entry against its record, and the rebuild of their indexes from the records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/database_check.h"

namespace quillon::tools::wildcat_databases {

enum class Database { kNone, kUsers, kFiles };

// By the data file's name (ALLUSERS or ALLFILES, in any case, any extension): the
// database whose layout the store is expected to have.
Database DatabaseOf(const std::string& name);
const char* DatabaseName(Database db);  // "ALLUSERS", "ALLFILES", ""

// The live records read from the data file alone, without looking at the index (which
// may be missing or damaged). ALLFILES records are put together from their section chains:
// a record starts at a live section that no other live section names as its next one. False
// with a message when the data file is damaged where the walk needs it (free chain, a
// chain that loops or names a slot that is not live, a section claiming too many bytes), or
// when its record length or key count do not fit the database.
bool ReadRecords(const std::string& name, Database db, std::vector<db::FoundRecord>& records,
                 std::string& error);

// --- Check and dump -----------------------------------------------------------------------

// The store's own invariants and every key entry against the keys the records call for.
db::DatabaseCheck CheckDatabase(const std::string& name, Database db);
// Only the key entries against the records (read from the data file alone): entries that
// are missing, and entries that no record accounts for.
db::DatabaseCheck CheckKeys(const std::string& name, Database db);

// Every record by field, in record-number order.
bool DumpRecords(const std::string& name, Database db, FILE* out, std::string& error);

// --- Rebuild ------------------------------------------------------------------------------

// Called now and then during a rebuild: what is being done, and how far (done of total).
using Progress = std::function<void(const std::string& phase, int64_t done, int64_t total)>;

struct RebuildReport {
  bool ok = false;
  std::string error;             // why nothing was changed (when !ok)
  int32_t records = 0;           // records found and indexed
  int64_t entries = 0;           // key entries written
  std::vector<std::string> notes;  // entries a unique key could not take (kept records)
};

// Writes fresh indexes for the database from its records and clears a ModifiedMark left
// set. The data file's records are never changed, moved or deleted: only the index file
// is replaced (in place, so that programs holding the store open read the new one) and the
// data file's ModifiedMark byte is written. The store's write lock region is held
// throughout and every node is told that everything changed. A record whose key a unique
// index already holds for another record stays in the data file, unindexed under that
// key, and is named in the notes. It uses the store engine's page cache for itself, so it
// runs while this process has no store open (as in the store tool).
RebuildReport RebuildIndexes(const std::string& name, Database db,
                             const Progress& progress = {});

// --- The store tool's commands --------------------------------------------------------------

// `check` of an ALLUSERS or ALLFILES store: 0 when clean, 1 with a list of the problems.
int CheckCommand(const std::string& name, Database db);
// The part of `check` that the store's own check lacks: the keys against the records.
int CheckKeysCommand(const std::string& name, Database db);
// `dump --records` of an ALLUSERS or ALLFILES store: the records by field.
int DumpRecordsCommand(const std::string& name, Database db);
// `rebuild NAME [--users|--files] [--quiet]`; argv[0] is "rebuild", argv[1] the name.
int RebuildCommand(int argc, char** argv);

}  // namespace quillon::tools::wildcat_databases
