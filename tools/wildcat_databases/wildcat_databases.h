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
  std::vector<std::vector<int32_t>> record_slots;  // each record's slots, its first one first
  std::vector<DroppedSlot> dropped;      // live slots that cannot be (part of) a record
  std::vector<std::string> notes;        // kept records with a field that disagrees
  // The data header is evidence, not the truth: what of it the file bears out, and what
  // was worked out from the file instead (a cut file, a damaged field).
  std::vector<std::string> trusted;
  std::vector<std::string> derived;
  int32_t record_length = 0;             // the slots were read with this length
  bool length_derived = false;           // ... which is not the data header's
  int32_t header_highest = 0;            // highest record the data header counts
  int32_t slots = 0;                     // slots judged: 1 to this
  uint64_t partial_bytes = 0;            // bytes of a partial slot at the end of the file
  bool chain_derived = false;            // the header's free chain could not be followed
  std::vector<int32_t> free;             // free slots: the chain in order, or by number
};

// ALLUSERS: a record has a user name of 1 to 25 characters and a security level name that
// fits its field (other texts longer than their fields are noted, the record kept).
// ALLFILES: a record's first section holds the 291 bytes of the fixed part (no
// continuation section can) with its strings fitting their fields, and each section of
// its chain is a live continuation section that no other record reaches. With
// `beyond_header` the whole slots behind the header's highest record (written by a writer
// that died before counting them) are judged too. Slots beyond the end of a cut file are
// not judged. The record length is `record_length` when not 0; otherwise ALLFILES' 297,
// or for ALLUSERS the header's unless another length of the form 870 + 4 x N reads more
// slots as user records. A free chain that cannot be followed from the header (a damaged
// head or count, a cut file) is worked out from the slots: a slot is free when its first
// four bytes are a chain link (-1, or a slot that is free too, or one beyond the cut end)
// and no record with a status of 0 holds it. False with a message when the data file
// cannot be read, or its key count or record length do not fit the database.
bool ScanRecords(const std::string& name, Database db, bool beyond_header, RecordScan& scan,
                 std::string& error, int32_t record_length = 0);
// The whole records among the slots the header counts (ScanRecords without the dropped).
bool ReadRecords(const std::string& name, Database db, std::vector<db::FoundRecord>& records,
                 std::string& error);

// What `export --salvage` writes of an ALLUSERS or ALLFILES store: every slot of every
// whole record the data file holds (also beyond the header's count), and the key entries
// those records call for (the index is not trusted), with the database's key layout.
struct Salvage {
  int32_t record_length = 0;
  std::vector<std::pair<int32_t, std::string>> slots;  // by slot number
  std::vector<std::vector<store::KeyEntry>> entries;   // per key, as a rebuild writes them
  std::vector<std::string> findings;                   // what was worked out or left out
};
bool SalvageRecords(const std::string& name, Database db, int32_t record_length, Salvage& s,
                    std::string& error);

// Each key header of the index file against the database's key layout (key length from
// the page size, duplicates flag): one line per difference; empty when they agree or when
// the index file cannot be read (the store's own check says so).
std::vector<std::string> KeyHeaderMismatches(const std::string& name, Database db);

// Import's temporary files beside a store (NAME~IMPORT<pid>.DAT, .IX, .DIA).
struct ImportLeftover {
  std::string path;     // on the host
  long pid = 0;
  bool running = false; // that process still runs: an import may be writing it
};
std::vector<ImportLeftover> ImportLeftovers(const std::string& name);
// The temporary name import writes NAME under (each part of a "data;index" name).
std::string ImportTemporaryName(const std::string& name, long pid);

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
  std::vector<std::string> trusted;  // what of the data header the file bore out
  std::vector<std::string> derived;  // what was worked out from the file instead
  std::vector<std::string> key_headers;  // key headers that differed from the layout
};

// The repair of a store a writer left with its ModifiedMark set, or whose data header
// cannot be trusted: fresh indexes, data header and free chain from the records the data
// file holds, including whole slots behind the header's highest record that a killed
// writer wrote; a cut file gives every record it still holds whole. The record length and
// free chain are taken as ScanRecords works them out (`record_length` as given there).
// Whole records are never changed or moved; slots that cannot be (part of) a record are
// freed (their bytes stay but for the chain link) and named in `dropped`; a partial slot
// at the end is cut off. The key headers are written from the database's layout (those
// that differed are named). The new index is built beside the store and copied
// in place (programs holding the store open keep their handles) only when complete, with
// the ModifiedMark set until the data header and free chain are written too: a rebuild
// killed halfway leaves the mark set and every record where it was, so running it again
// finishes it. The store's write lock region is held throughout and every node is told
// that everything changed. A record whose key a unique index already holds for another
// record stays in the data file, unindexed under that key, and is named in the notes. It
// uses the store engine's page cache for itself, so it runs while this process has no
// store open (as in the store tool).
RebuildReport RebuildIndexes(const std::string& name, Database db,
                             const Progress& progress = {}, int32_t record_length = 0);

// --- The store tool's commands --------------------------------------------------------------

// `check` of an ALLUSERS or ALLFILES store: 0 when clean, 1 with a list of the problems.
int CheckCommand(const std::string& name, Database db);
// The part of `check` that the store's own check lacks: the keys against the records.
int CheckKeysCommand(const std::string& name, Database db);
// `dump --records` of an ALLUSERS or ALLFILES store: the records by field.
int DumpRecordsCommand(const std::string& name, Database db);
// `rebuild NAME [--users|--files] [--record-length L] [--quiet]`; argv[0] is "rebuild",
// argv[1] the name.
int RebuildCommand(int argc, char** argv);

}  // namespace quillon::tools::wildcat_databases
