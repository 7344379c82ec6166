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

// A live slot that is no part of a whole record, and why.
struct DroppedSlot {
  int32_t slot = 0;
  std::string why;
};

// Every live slot of the data file judged, read from the data file alone, without looking
// at the index (which may be missing or damaged).
struct RecordScan {
  std::vector<db::FoundRecord> records;  // whole records, by the number of their first slot
  std::vector<DroppedSlot> dropped;      // live slots that cannot be (part of) a record
  std::vector<std::string> notes;        // kept records with a field that disagrees
  int32_t header_highest = 0;            // highest record the data header counts
  int32_t slots = 0;                     // slots judged: 1 to this
  uint64_t partial_bytes = 0;            // bytes of a partial slot at the end of the file
};

// ALLUSERS: a record has a user name of 1 to 25 characters and a security level name that
// fits its field. ALLFILES: a record's first section holds the 291 bytes of the fixed part
// (no continuation section can) with its strings fitting their fields, and each section of
// its chain is a live continuation section that no other record reaches. With
// `beyond_header` the whole slots behind the header's highest record (written by a writer
// that died before counting them) are judged too. False with a message when the data file
// cannot be read, its free chain is damaged (live and free slots cannot be told apart), or
// its record length or key count do not fit the database.
bool ScanRecords(const std::string& name, Database db, bool beyond_header, RecordScan& scan,
                 std::string& error);
// The whole records among the slots the header counts (ScanRecords without the dropped).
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
  int32_t recovered = 0;         // of them, records behind the header's highest record
  int64_t entries = 0;           // key entries written
  std::vector<DroppedSlot> dropped;  // slots freed because they are no part of a record
  uint64_t partial_bytes = 0;    // bytes of a partial slot cut off the end of the file
  std::vector<std::string> notes;  // entries a unique key could not take (kept records)
};

// The repair of a store a writer left with its ModifiedMark set: fresh indexes, data header
// and free chain from the records the data file holds, including whole slots behind the
// header's highest record that a killed writer wrote. Whole records are never changed or
// moved; slots that cannot be (part of) a record are freed (their bytes stay but for the
// chain link) and named in `dropped`. The new index is built beside the store and copied
// in place (programs holding the store open keep their handles) only when complete, with
// the ModifiedMark set until the data header and free chain are written too: a rebuild
// killed halfway leaves the mark set and every record where it was, so running it again
// finishes it. The store's write lock region is held throughout and every node is told
// that everything changed. A record whose key a unique index already holds for another
// record stays in the data file, unindexed under that key, and is named in the notes. It
// uses the store engine's page cache for itself, so it runs while this process has no
// store open (as in the store tool).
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
