// The keyed store against SQLite (rollback journal and WAL, both synchronous=FULL) and
// LMDB, in one process on the same data: a file catalogue of N records of 297 bytes with six
// keys (9, 11, 8, 10, 19, 8 bytes). Prints operations per second per engine and the
// store's ratio to the best peer on every row, and every engine's flushes (its fsync and
// fdatasync calls) per durable operation.
//
//   store_bench [RECORDS] [--store-only | --default-heap-only] [--profile ROW]
//   (RECORDS: 200000; ROW: lookup, own, walk or counter)
//
// --profile writes "enable" and "disable" around that row of the store's runs to the fifo
// named by STORE_BENCH_PERF_FIFO and waits for the answer on STORE_BENCH_PERF_ACK, for
// `perf record -D -1 --control=fifo:CTL,ACK` (see the README).
//
// The store runs single-user (network type 0) with a page cache that may take half its heap,
// twice: on the programs' default heap (64 MB, the read rows only) and on a tuned one
// (QUILLON_HEAP, 1 GB unless set); SQLite gets a page cache of 1 GB; LMDB maps the file.
// Durable rows commit every operation on its own: the store journaled (one unit per
// operation under its own lock, as ADDREC and UPDATEREC do), SQLite one transaction per
// operation, LMDB one write transaction per operation; the store, reopened journaled for
// them, first fills the caches the reopen dropped, as the peers' hold what the read rows read.
#include <dlfcn.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/heap.h"
#include "store/engine.h"
#include "store/store.h"

namespace {

namespace qs = quillon::store;
namespace dos = quillon::platform::dos;

// Runs the same workload on four engine setups and prints operations per second for each.
// MakeCatalogue builds the rows in memory; RunStore, RunSqlite and RunLmdb each load them, time
// the lookups, the walk and the counter updates, and return a Results with the engine still open.
// Its closures carry the durable work, which RunDurable calls in turns across the engines before
// main closes them, measures their files and prints the table. g_records must be final before the
// catalogue is made, and the catalogue must outlive the closures, which refer to it.
constexpr int kRecordLength = 297;
constexpr int kLookups = 1000000;
// These reads reuse the front of the order drawn for the lookups, so the value must not exceed
// kLookups.
constexpr int kOwnReads = 300000;
constexpr int kUpdates = 100000;
// RunDurable splits this count and the next into 4 equal rounds and later divides by the full
// count, so both must be multiples of 4.
constexpr int kDurableUpdates = 2000;
constexpr int kDurableAdds = 2000;
constexpr int kKeyLengths[6] = {9, 11, 8, 10, 19, 8};
constexpr bool kDuplicates[6] = {false, false, true, false, true, true};
// The four bytes from here on are the record's counter. MakeCatalogue zeroes them and Bump raises
// them; the rest of the record is random filler.
constexpr int kCounterOffset = 100;

int g_records = 200000;

// The row a profiler records (see --profile), and the fifo that tells it so.
int g_profiled_row = -1;
FILE* g_perf_control = nullptr;
FILE* g_perf_ack = nullptr;

void PerfControl(int row, const char* command) {
  if (row != g_profiled_row || g_perf_control == nullptr) return;
  std::fprintf(g_perf_control, "%s\n", command);
  std::fflush(g_perf_control);
  char ack[8];
  if (g_perf_ack != nullptr && std::fgets(ack, sizeof ack, g_perf_ack) == nullptr) {
    std::fprintf(stderr, "store_bench: the profiler did not answer\n");
  }
}

struct Row {
  std::string record;
  std::string keys[6];
};

// Deterministic catalogue: names in scrambled order, areas and dates, uploaders and
// keywords shared by many files. Rows past g_records are the durable adds.
std::vector<Row> MakeCatalogue(int count) {
  // The generator has a fixed seed and rows are made in sequence, so row i is the same in each
  // run, however many rows are asked for.
  std::vector<Row> rows(static_cast<size_t>(count));
  std::mt19937 rng(7);
  for (int i = 0; i < count; ++i) {
    Row& r = rows[size_t(i)];
    // Multiplying by an odd number modulo 2^32 maps different i to different values. Keys 1, 2 and
    // 4 rest on this for being unique, and the names come in an order unlike the insertion order.
    const uint32_t scrambled = uint32_t(i) * 2654435761u;
    char name[32];
    std::snprintf(name, sizeof name, "F%08X", scrambled);
    r.keys[0] = std::string(name, 9);
    std::snprintf(name, sizeof name, "N%08X%02d", scrambled ^ 0x5bd1e995u, i % 100);
    r.keys[1] = std::string(name, 11);
    const uint16_t area = uint16_t(rng() % 50), day = uint16_t(40000 + rng() % 3000);
    // High byte first, so comparing the bytes sorts by area and then by day.
    r.keys[2] = std::string{char(area >> 8), char(area), char(day >> 8), char(day)} + "AREA";
    // Takes 9 characters of the second key's text, so it has to run before name is overwritten
    // below. For i = 0 the second key is "N5BD1E99500" and this one "A5BD1E9950".
    r.keys[3] = std::string(1, char('A' + i % 3)) + std::string(name + 1, 9);
    std::snprintf(name, sizeof name, "UPLOADER %010u", unsigned(rng() % 1000));
    r.keys[4] = std::string(name, 19);
    std::snprintf(name, sizeof name, "KW%06u", unsigned(rng() % 500));
    r.keys[5] = std::string(name, 8);
    r.record.assign(kRecordLength, '\0');
    for (int b = 0; b < kRecordLength; ++b) r.record[size_t(b)] = char(rng());
    std::memset(&r.record[kCounterOffset], 0, 4);
  }
  return rows;
}

double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

enum RowId { kLoad, kLookup, kOwnRead, kWalk, kCounter, kDurableUpdate, kDurableAdd, kRows };

const char* const kRowNames[kRows] = {
    "bulk load, N records x 6 keys",
    "warm lookup + record read, one transaction",
    "lookup + record read, each its own read",
    "ordered walk of key 4 reading each record",
    "counter read-modify-write, one transaction",
    "durable update (one commit each)",
    "durable add, record and 6 keys (one commit each)",
};

// A row of the store's runs, recorded by a profiler when it is the one asked for.
double StoreSeconds(int row, const std::function<void()>& f) {
  dos::ResetCounters();
  PerfControl(row, "enable");
  const double s = Seconds(f);
  PerfControl(row, "disable");
  std::fprintf(stderr, "store: %s: %lld read calls, %lld write calls\n", kRowNames[row],
               static_cast<long long>(dos::CallCounters().reads),
               static_cast<long long>(dos::CallCounters().writes));
  return s;
}

void Die(const char* what) {
  std::fprintf(stderr, "store_bench: %s\n", what);
  std::exit(1);
}

// Looks at the status the preceding store calls left behind. It is called after a batch of
// operations, not inside the loops, so that checking does not weigh on the timings.
void CheckStore(const char* what) {
  if (!qs::StoreStatus.ok) {
    std::fprintf(stderr, "store_bench: %s failed with %u\n", what, qs::StoreStatus.error);
    std::exit(1);
  }
}


struct Results {
  double ops[kRows] = {};     // operations per second
  double flushes_add = 0;     // flushes per durable add
  double flushes_update = 0;  // and per durable update
  uint64_t bytes = 0;         // files after the run
  // The durable rows run later, in rounds alternating between the engines, so that a
  // busy disk weighs on all of them alike: n operations from the n-th one `first` on.
  std::function<void(int n, int first)> durable_update, durable_add;
  std::function<void()> close;
  double seconds[kRows] = {};
  int64_t flushes[kRows] = {};
  int64_t writes[kRows] = {}, reads[kRows] = {};  // the store's write and read calls
};

// Draws with replacement, so a record can come up more than once. The modulus keeps indexes inside
// the loaded rows and away from those kept for the durable adds. The engines pass the same seeds
// and therefore touch the same records in the same sequence.
std::vector<uint32_t> Order(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v(static_cast<size_t>(count));
  for (auto& x : v) x = rng() % uint32_t(g_records);
  return v;
}

// Raises the counter inside a copied record. memcpy is used because the offset in a character
// buffer promises no alignment for a 32-bit value.
void Bump(std::string& buf) {
  uint32_t c;
  std::memcpy(&c, &buf[kCounterOffset], 4);
  ++c;
  std::memcpy(&buf[kCounterOffset], &c, 4);
}

// Adds up file lengths through all subdirectories, which matters for LMDB, whose files lie one
// level further down.
uint64_t DirBytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// --- The keyed store ------------------------------------------------------------------------

// The counter's read-modify-write: the record found by its name, read, counted, put back.
void StoreCount(qs::StoreHandle h, const Row& row, std::string& buf) {
  // The caller holds the store's lock around this, so nothing can change the record between the
  // read and the put.
  int32_t r = 0;
  qs::FindKey(h, 1, r, row.keys[0]);
  qs::GetRecord(h, r, buf.data());
  Bump(buf);
  qs::PutRecord(h, r, buf.data());
}

// The store on a heap of `heap_bytes`; the durable rows are made ready only when `durable`
// (they run later, on the heap of the last store run).
Results RunStore(const std::vector<Row>& rows, const std::string& dir, size_t heap_bytes,
                 bool durable) {
  Results out;
  qs::ResetEngineForTests();
  quillon::platform::heap::Reset(heap_bytes);
  qs::StoreEngineStart();
  qs::StoreInit(false);
  CheckStore("StoreInit");
  // As the programs size it: half of the free heap.
  if (qs::AllocPageBuffer(int32_t(std::min<size_t>(quillon::platform::heap::MemAvail() / 2,
                                                   INT32_MAX))) < 8) {
    Die("page cache");
  }
  std::fprintf(stderr, "store, %zu MB heap: room for %u page frames\n", heap_bytes >> 20,
               qs::TheEngine().cache.ceiling);
  qs::KeyDescriptor d[qs::kMaxKeys] = {};
  for (int k = 0; k < 6; ++k) d[k] = {uint8_t(kKeyLengths[k]), uint8_t(kDuplicates[k])};
  qs::StoreHandle h = nullptr;
  const std::string name = dir + "/ALLFILES";
  qs::StoreCreate(h, name, kRecordLength, 6, d);
  CheckStore("create");
  std::vector<int32_t> refs(static_cast<size_t>(g_records));
  out.ops[kLoad] = g_records / Seconds([&] {
    qs::StoreLock(h);
    for (int i = 0; i < g_records; ++i) {
      qs::AddRecord(h, refs[size_t(i)], rows[size_t(i)].record.data());
      for (int k = 0; k < 6; ++k) {
        qs::AddKey(h, int16_t(k + 1), refs[size_t(i)], rows[size_t(i)].keys[k]);
      }
    }
    qs::StoreUnlock(h);
  });
  CheckStore("load");
  // How full the index pages are after the load (62 items a page at most).
  std::fprintf(stderr, "store: index fill after the load, key by key:");
  for (int k = 1; k <= 6; ++k) {
    const qs::AreaState& a = h->areas[k];
    std::fprintf(stderr, " %.0f%%", 100.0 * a.entries / (double(a.highest - a.free_count) * 62));
  }
  std::fprintf(stderr, "\n");
  std::string buf(kRecordLength, '\0');
  const auto order = Order(kLookups, 11);
  qs::StoreLock(h);
  out.ops[kLookup] = kLookups / StoreSeconds(kLookup, [&] {
    for (uint32_t i : order) {
      int32_t r = 0;
      qs::FindKey(h, 1, r, rows[i].keys[0]);
      qs::GetRecord(h, r, buf.data());
    }
  });
  CheckStore("lookup");
  qs::StoreUnlock(h);
  out.ops[kOwnRead] = kOwnReads / StoreSeconds(kOwnRead, [&] {
    for (int n = 0; n < kOwnReads; ++n) {
      const uint32_t i = order[size_t(n)];
      int32_t r = 0;
      qs::FindKey(h, 1, r, rows[i].keys[0]);
      qs::GetRecord(h, r, buf.data());
    }
  });
  CheckStore("own reads");
  qs::StoreLock(h);
  int walked = 0;
  const double walk_s = StoreSeconds(kWalk, [&] {
    qs::ClearKey(h, 4);
    int32_t r = 0;
    std::string k;
    for (qs::NextKey(h, 4, r, k); qs::StoreStatus.ok; qs::NextKey(h, 4, r, k)) {
      qs::GetRecord(h, r, buf.data());
      ++walked;
    }
  });
  if (walked != g_records) Die("store walk count");
  out.ops[kWalk] = walked / walk_s;
  const auto upd = Order(kUpdates, 13);
  out.ops[kCounter] = kUpdates / StoreSeconds(kCounter, [&] {
    for (uint32_t i : upd) StoreCount(h, rows[i], buf);
    qs::StoreUnlock(h);
  });
  CheckStore("update");
  std::fprintf(stderr, "store, %zu MB heap: %u page frames built, %u record cache entries\n",
               heap_bytes >> 20, qs::TheEngine().cache.frames, h->record_entries);
  qs::StoreClose(h);
  CheckStore("close");
  if (!durable) {
    qs::ReleasePageBuffer();
    return out;
  }

  // What the load wrote reaches the disk before the durable rows start (the peers' loads
  // committed durably), so that their first flushes do not carry it.
  for (const char* ext : {".DAT", ".IX"}) {
    const int fd = ::open((name + ext).c_str(), O_RDONLY);
    if (fd < 0 || ::fdatasync(fd) != 0) Die("flushing the loaded store");
    ::close(fd);
  }
  // Durable: journaled, each operation one unit under its own lock.
  qs::StoreOpenJournaled(h, name);
  CheckStore("open journaled");
  // The reopen dropped the caches, which the peers keep from their read rows: the store's
  // are filled as theirs are before the durable rows (every key walked, every record read).
  for (int16_t k = 1; k <= 6; ++k) {
    qs::ClearKey(h, k);
    int32_t r = 0;
    std::string key;
    for (qs::NextKey(h, k, r, key); qs::StoreStatus.ok; qs::NextKey(h, k, r, key)) {
      if (k == 1) qs::GetRecord(h, r, buf.data());
    }
  }
  static qs::StoreHandle journaled;
  journaled = h;
  static std::string buf_d;
  buf_d.assign(kRecordLength, '\0');
  static const std::vector<uint32_t> dupd = Order(kDurableUpdates, 17);
  out.durable_update = [&rows](int n, int first) {
    for (int j = first; j < first + n; ++j) {
      const uint32_t i = dupd[size_t(j)];
      qs::StoreHandle dh = journaled;
      qs::StoreLock(dh);
      qs::StoreBeginUnit(dh);
      StoreCount(dh, rows[i], buf_d);
      qs::StoreEndUnit(dh);
      qs::StoreUnlock(dh);
    }
    CheckStore("durable update");
  };
  out.durable_add = [&rows](int n, int first) {
    for (int j = first; j < first + n; ++j) {
      const Row& row = rows[size_t(g_records + j)];
      qs::StoreHandle dh = journaled;
      qs::StoreLock(dh);
      qs::StoreBeginUnit(dh);
      int32_t r = 0;
      qs::AddRecord(dh, r, row.record.data());
      for (int k = 0; k < 6; ++k) qs::AddKey(dh, int16_t(k + 1), r, row.keys[k]);
      qs::StoreEndUnit(dh);
      qs::StoreUnlock(dh);
    }
    CheckStore("durable add");
  };
  out.close = [] {
    qs::StoreClose(journaled);
    CheckStore("close");
    qs::ReleasePageBuffer();
  };
  return out;
}

// --- SQLite -----------------------------------------------------------------------------------

void Sql(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  return s;
}

// Held by shared_ptr in the closures, so the connection, statements and buffer survive the return
// of RunSqlite. Nothing is released by the destructor; the close closure does that.
struct SqlState {
  sqlite3* db = nullptr;
  sqlite3_stmt *ins = nullptr, *get = nullptr, *walk = nullptr, *put = nullptr;
  std::string buf = std::string(kRecordLength, '\0');
};

Results RunSqlite(const std::vector<Row>& rows, const std::string& dir, bool wal) {
  Results out;
  auto st = std::make_shared<SqlState>();
  sqlite3*& db = st->db;
  if (sqlite3_open((dir + "/catalogue.db").c_str(), &db) != SQLITE_OK) Die("sqlite open");
  // A negative cache_size counts KiB, so this is 1048576 KiB, or 1 GiB.
  Sql(db, "PRAGMA cache_size=-1048576");
  Sql(db, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  Sql(db, "PRAGMA synchronous=FULL");
  Sql(db, "CREATE TABLE files(id INTEGER PRIMARY KEY, k1 BLOB, k2 BLOB, k3 BLOB, k4 BLOB, "
          "k5 BLOB, k6 BLOB, data BLOB)");
  // Unique indexes for the keys that cannot repeat, and the id as second column for the others.
  // They exist before the load, so the load time includes keeping them up to date.
  Sql(db, "CREATE UNIQUE INDEX i1 ON files(k1)");
  Sql(db, "CREATE UNIQUE INDEX i2 ON files(k2)");
  Sql(db, "CREATE INDEX i3 ON files(k3, id)");
  Sql(db, "CREATE UNIQUE INDEX i4 ON files(k4)");
  Sql(db, "CREATE INDEX i5 ON files(k5, id)");
  Sql(db, "CREATE INDEX i6 ON files(k6, id)");
  st->ins = Prepare(db, "INSERT INTO files VALUES(?,?,?,?,?,?,?,?)");
  st->get = Prepare(db, "SELECT id, data FROM files WHERE k1 = ?");
  st->walk = Prepare(db, "SELECT data FROM files ORDER BY k4");
  st->put = Prepare(db, "UPDATE files SET data = ? WHERE id = ?");
  // Parameter 1 is the id, 2 to 7 are the keys and 8 is the record. The data is bound without a
  // copy, which relies on the catalogue staying unchanged.
  auto insert = [st, &rows](int i) {
    for (int k = 0; k < 6; ++k) {
      sqlite3_bind_blob(st->ins, k + 2, rows[size_t(i)].keys[k].data(),
                        int(rows[size_t(i)].keys[k].size()), SQLITE_STATIC);
    }
    sqlite3_bind_int64(st->ins, 1, int64_t(i + 1));
    sqlite3_bind_blob(st->ins, 8, rows[size_t(i)].record.data(), kRecordLength, SQLITE_STATIC);
    if (sqlite3_step(st->ins) != SQLITE_DONE) Die(sqlite3_errmsg(st->db));
    sqlite3_reset(st->ins);
  };
  auto lookup = [st, &rows](uint32_t i) {
    sqlite3_bind_blob(st->get, 1, rows[i].keys[0].data(), 9, SQLITE_STATIC);
    if (sqlite3_step(st->get) != SQLITE_ROW) Die("sqlite lookup");
    const int64_t id = sqlite3_column_int64(st->get, 0);
    // Copied out before the reset, because SQLite's blob pointer is valid only until the statement
    // is stepped or reset. Outside a BEGIN the reset also ends the read transaction, which makes
    // each lookup its own read in the own-read row.
    std::memcpy(st->buf.data(), sqlite3_column_blob(st->get, 1), kRecordLength);
    sqlite3_reset(st->get);
    return id;
  };
  auto update = [st, lookup](uint32_t i) {
    // The lookup leaves the record in st->buf and returns its id, so the counter is raised in that
    // copy and the whole record is written back.
    const int64_t id = lookup(i);
    Bump(st->buf);
    sqlite3_bind_blob(st->put, 1, st->buf.data(), kRecordLength, SQLITE_STATIC);
    sqlite3_bind_int64(st->put, 2, id);
    if (sqlite3_step(st->put) != SQLITE_DONE) Die(sqlite3_errmsg(st->db));
    sqlite3_reset(st->put);
  };
  out.ops[kLoad] = g_records / Seconds([&] {
    Sql(db, "BEGIN");
    for (int i = 0; i < g_records; ++i) insert(i);
    Sql(db, "COMMIT");
  });
  const auto order = Order(kLookups, 11);
  Sql(db, "BEGIN");
  out.ops[kLookup] = kLookups / Seconds([&] {
    for (uint32_t i : order) lookup(i);
  });
  Sql(db, "COMMIT");
  out.ops[kOwnRead] = kOwnReads / Seconds([&] {
    for (int n = 0; n < kOwnReads; ++n) lookup(order[size_t(n)]);
  });
  int walked = 0;
  // This transaction covers the walk and the counter updates after it; its COMMIT is timed with
  // the counter row.
  Sql(db, "BEGIN");
  const double walk_s = Seconds([&] {
    // A result other than a row ends the loop, an error included, so the count below must equal
    // g_records for the walk to be accepted.
    while (sqlite3_step(st->walk) == SQLITE_ROW) {
      std::memcpy(st->buf.data(), sqlite3_column_blob(st->walk, 0), kRecordLength);
      ++walked;
    }
  });
  sqlite3_reset(st->walk);
  if (walked != g_records) Die("sqlite walk count");
  out.ops[kWalk] = walked / walk_s;
  const auto upd = Order(kUpdates, 13);
  out.ops[kCounter] = kUpdates / Seconds([&] {
    for (uint32_t i : upd) update(i);
    Sql(db, "COMMIT");
  });
  auto dupd = std::make_shared<std::vector<uint32_t>>(Order(kDurableUpdates, 17));
  // Captures the state and the order by shared_ptr and uses st->db, since the local reference db
  // is gone by the time RunDurable calls this.
  out.durable_update = [st, update, dupd](int n, int first) {
    for (int j = first; j < first + n; ++j) {
      Sql(st->db, "BEGIN IMMEDIATE");
      update((*dupd)[size_t(j)]);
      Sql(st->db, "COMMIT");
    }
  };
  out.durable_add = [st, insert](int n, int first) {
    for (int j = first; j < first + n; ++j) {
      Sql(st->db, "BEGIN IMMEDIATE");
      insert(g_records + j);
      Sql(st->db, "COMMIT");
    }
  };
  out.close = [st, wal] {
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so these
    // go first.
    for (sqlite3_stmt* q : {st->ins, st->get, st->walk, st->put}) sqlite3_finalize(q);
    // Moves the log's content into the database and cuts the log to zero length, so the size
    // measured afterwards does not count pages twice.
    if (wal) Sql(st->db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(st->db);
  };
  return out;
}

// --- LMDB -----------------------------------------------------------------------------------------

void Mdb(int rc, const char* what) {
  if (rc != MDB_SUCCESS) {
    std::fprintf(stderr, "lmdb: %s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

// MDB_val holds a plain pointer and LMDB uses the one type for input and output, hence the cast.
// No bytes are copied, so p must stay valid for the call it is used in.
MDB_val Val(const void* p, size_t n) { return MDB_val{n, const_cast<void*>(p)}; }

// txn is the transaction now in use; insert, lookup and update work in whichever one is set here.
// id is the record number the last lookup found and points into LMDB's memory map, so it is good
// only until the next write or the end of the transaction.
struct MdbState {
  MDB_env* env = nullptr;
  MDB_dbi main_db = 0, idx[6] = {};
  MDB_txn* txn = nullptr;
  MDB_val id{};
  std::string buf = std::string(kRecordLength, '\0');
};

Results RunLmdb(const std::vector<Row>& rows, const std::string& dir) {
  Results out;
  auto st = std::make_shared<MdbState>();
  MDB_env*& env = st->env;
  MDB_txn*& txn = st->txn;
  Mdb(mdb_env_create(&env), "create");
  // An upper limit of 8 GiB for the database. Writes fail with a map-full error beyond it, so a
  // much larger RECORDS needs a larger value.
  Mdb(mdb_env_set_mapsize(env, size_t(8) << 30), "mapsize");
  // Seven named databases are opened, the records and six keys, so 8 is enough.
  Mdb(mdb_env_set_maxdbs(env, 8), "maxdbs");
  std::filesystem::create_directories(dir + "/lmdb");
  Mdb(mdb_env_open(env, (dir + "/lmdb").c_str(), 0, 0644), "open");
  // Records by big-endian record number; each key maps to the number (duplicate keys as
  // sorted duplicates, so their entries come in record-number order).
  auto insert = [st, &rows](int i) {
    const uint32_t n = uint32_t(i + 1);
    // LMDB compares keys byte by byte, so high byte first keeps them in number order: record 258
    // becomes 00 00 01 02.
    const char id[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    MDB_val key = Val(id, 4), val = Val(rows[size_t(i)].record.data(), kRecordLength);
    Mdb(mdb_put(st->txn, st->main_db, &key, &val, 0), "put");
    for (int k = 0; k < 6; ++k) {
      MDB_val kk = Val(rows[size_t(i)].keys[k].data(), rows[size_t(i)].keys[k].size());
      MDB_val vv = Val(id, 4);
      Mdb(mdb_put(st->txn, st->idx[k], &kk, &vv, 0), "put key");
    }
  };
  auto lookup = [st, &rows](uint32_t i) {
    MDB_val kk = Val(rows[i].keys[0].data(), 9), rec;
    // Two steps: the key gives the record number, and the number gives the record. The copy that
    // follows lets Bump work on memory of its own, as the map is read-only.
    Mdb(mdb_get(st->txn, st->idx[0], &kk, &st->id), "get key");
    Mdb(mdb_get(st->txn, st->main_db, &st->id, &rec), "get");
    std::memcpy(st->buf.data(), rec.mv_data, kRecordLength);
  };
  auto update = [st, lookup](uint32_t i) {
    lookup(i);
    Bump(st->buf);
    MDB_val nv = Val(st->buf.data(), kRecordLength);
    Mdb(mdb_put(st->txn, st->main_db, &st->id, &nv, 0), "put");
  };
  out.ops[kLoad] = g_records / Seconds([&] {
    Mdb(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    // The handles opened here remain valid after the commit, so the later transactions use them
    // without opening the databases again.
    Mdb(mdb_dbi_open(txn, "records", MDB_CREATE, &st->main_db), "dbi");
    for (int k = 0; k < 6; ++k) {
      const std::string name = "key" + std::to_string(k + 1);
      // Without MDB_DUPSORT, a second mdb_put with the same key would replace the earlier record
      // number and lose that entry.
      Mdb(mdb_dbi_open(txn, name.c_str(), MDB_CREATE | (kDuplicates[k] ? MDB_DUPSORT : 0),
                       &st->idx[k]), "dbi");
    }
    for (int i = 0; i < g_records; ++i) insert(i);
    Mdb(mdb_txn_commit(txn), "commit");
  });
  const auto order = Order(kLookups, 11);
  Mdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
  out.ops[kLookup] = kLookups / Seconds([&] {
    for (uint32_t i : order) lookup(i);
  });
  // Reset ends the read but keeps the transaction handle, and renew gives it a new snapshot. Each
  // own read thus pays for a fresh snapshot without allocating a transaction.
  mdb_txn_reset(txn);
  out.ops[kOwnRead] = kOwnReads / Seconds([&] {
    for (int n = 0; n < kOwnReads; ++n) {
      Mdb(mdb_txn_renew(txn), "renew");
      lookup(order[size_t(n)]);
      mdb_txn_reset(txn);
    }
  });
  Mdb(mdb_txn_renew(txn), "renew");
  int walked = 0;
  const double walk_s = Seconds([&] {
    MDB_cursor* c = nullptr;
    // idx[3] is key 4, which has no duplicates, so MDB_NEXT yields one entry for each record.
    Mdb(mdb_cursor_open(txn, st->idx[3], &c), "cursor");
    MDB_val kk, rid, rec;
    for (int rc = mdb_cursor_get(c, &kk, &rid, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &kk, &rid, MDB_NEXT)) {
      Mdb(mdb_get(txn, st->main_db, &rid, &rec), "get");
      std::memcpy(st->buf.data(), rec.mv_data, kRecordLength);
      ++walked;
    }
    mdb_cursor_close(c);
  });
  // The read transaction has to end before the write transaction below begins, since a thread may
  // have only one at a time with these environment flags.
  mdb_txn_abort(txn);
  if (walked != g_records) Die("lmdb walk count");
  out.ops[kWalk] = walked / walk_s;
  const auto upd = Order(kUpdates, 13);
  out.ops[kCounter] = kUpdates / Seconds([&] {
    Mdb(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    for (uint32_t i : upd) update(i);
    Mdb(mdb_txn_commit(txn), "commit");
  });
  auto dupd = std::make_shared<std::vector<uint32_t>>(Order(kDurableUpdates, 17));
  // Each pass begins and commits its own write transaction. The environment is opened without the
  // no-sync flags, so every commit is flushed to disk.
  out.durable_update = [st, update, dupd](int n, int first) {
    for (int j = first; j < first + n; ++j) {
      Mdb(mdb_txn_begin(st->env, nullptr, 0, &st->txn), "begin");
      update((*dupd)[size_t(j)]);
      Mdb(mdb_txn_commit(st->txn), "commit");
    }
  };
  out.durable_add = [st, insert](int n, int first) {
    for (int j = first; j < first + n; ++j) {
      Mdb(mdb_txn_begin(st->env, nullptr, 0, &st->txn), "begin");
      insert(g_records + j);
      Mdb(mdb_txn_commit(st->txn), "commit");
    }
  };
  out.close = [st] { mdb_env_close(st->env); };
  return out;
}


// Flushes made by any engine: the bench's own fsync and fdatasync stand in front of the C
// library's for SQLite and LMDB as for the store.
int64_t g_host_flushes = 0;

template <typename F>
F RealCall(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The store's write and read calls per durable add and update.
void PrintDurableCalls(const char* label, const Results& store) {
  std::printf("%swrite and read calls per durable add %.2f %.2f, per durable update %.2f %.2f\n",
              label,
              double(store.writes[kDurableAdd]) / kDurableAdds,
              double(store.reads[kDurableAdd]) / kDurableAdds,
              double(store.writes[kDurableUpdate]) / kDurableUpdates,
              double(store.reads[kDurableUpdate]) / kDurableUpdates);
}

}  // namespace

extern "C" int fdatasync(int fd) {
  static const auto real = RealCall<int (*)(int)>("fdatasync");
  ++g_host_flushes;
  return real(fd);
}

extern "C" int fsync(int fd) {
  static const auto real = RealCall<int (*)(int)>("fsync");
  ++g_host_flushes;
  return real(fd);
}

// The durable rows, in rounds that alternate between the engines.
void RunDurable(std::vector<Results*> engines) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    for (RowId row : {kDurableUpdate, kDurableAdd}) {
      const int total = row == kDurableUpdate ? kDurableUpdates : kDurableAdds;
      const int n = total / kRounds, first = round * n;
      for (Results* e : engines) {
        dos::ResetCounters();
        const int64_t flushed = g_host_flushes;
        e->seconds[row] += Seconds([&] {
          (row == kDurableUpdate ? e->durable_update : e->durable_add)(n, first);
        });
        e->flushes[row] += g_host_flushes - flushed;
        e->writes[row] += dos::CallCounters().writes;
        e->reads[row] += dos::CallCounters().reads;
      }
    }
  }
  for (Results* e : engines) {
    e->ops[kDurableUpdate] = kDurableUpdates / e->seconds[kDurableUpdate];
    e->ops[kDurableAdd] = kDurableAdds / e->seconds[kDurableAdd];
    e->flushes_update = double(e->flushes[kDurableUpdate]) / kDurableUpdates;
    e->flushes_add = double(e->flushes[kDurableAdd]) / kDurableAdds;
  }
}

int main(int argc, char** argv) {
  bool store_only = false;
  bool default_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--store-only") == 0) {
      store_only = true;  // for profiling
    } else if (std::strcmp(argv[i], "--default-heap-only") == 0) {
      default_only = true;  // the store's read rows on the default heap alone, for profiling
    } else if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) {
      const std::string row = argv[++i];
      const char* const names[] = {"lookup", "own", "walk", "counter"};
      for (int r = 0; r < 4; ++r) {
        if (row == names[r]) g_profiled_row = kLookup + r;
      }
      const char* fifo = std::getenv("STORE_BENCH_PERF_FIFO");
      const char* ack = std::getenv("STORE_BENCH_PERF_ACK");
      if (g_profiled_row < 0 || fifo == nullptr || ack == nullptr) {
        Die("--profile lookup|own|walk|counter needs STORE_BENCH_PERF_FIFO and _ACK");
      }
      g_perf_control = std::fopen(fifo, "w");
      g_perf_ack = std::fopen(ack, "r");
      if (g_perf_control == nullptr || g_perf_ack == nullptr) Die("the profiler's fifos");
    } else if (std::atoi(argv[i]) > 0) {
      g_records = std::atoi(argv[i]);
    }
  }
  char tmpl[] = "/tmp/store-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("temporary directory");
  const std::string dir = tmpl;
  for (const char* sub : {"store-default", "store", "rollback", "wal", "lmdb"}) {
    std::filesystem::create_directory(dir + "/" + sub);
  }
  const std::vector<Row> rows = MakeCatalogue(g_records + kDurableAdds);
  // The programs' default heap beside the tuned one (QUILLON_HEAP, 1 GB unless set).
  const char* heap_setting = std::getenv("QUILLON_HEAP");
  const size_t tuned = heap_setting ? std::strtoull(heap_setting, nullptr, 10) : size_t(1) << 30;
  Results small = RunStore(rows, dir + "/store-default", quillon::platform::heap::kDefaultSize,
                           false);
  std::filesystem::remove_all(dir + "/store-default");
  if (default_only) {
    std::filesystem::remove_all(dir);
    for (int r = 0; r < kDurableUpdate; ++r) std::printf("%-50s %12.0f\n", kRowNames[r], small.ops[r]);
    return 0;
  }
  Results store = RunStore(rows, dir + "/store", tuned, true);
  if (store_only) {
    RunDurable({&store});
    store.close();
    std::filesystem::remove_all(dir);
    std::printf("%-50s %12s %12s\n", "row", "default heap", "tuned heap");
    for (int r = 0; r < kRows; ++r) {
      std::printf("%-50s %12.0f %12.0f\n", kRowNames[r], small.ops[r], store.ops[r]);
    }
    std::printf("flushes per durable add %.2f, per durable update %.2f\n", store.flushes_add,
                store.flushes_update);
    PrintDurableCalls("", store);
    return 0;
  }
  Results rollback = RunSqlite(rows, dir + "/rollback", false);
  Results wal = RunSqlite(rows, dir + "/wal", true);
  Results lmdb = RunLmdb(rows, dir + "/lmdb");
  RunDurable({&store, &rollback, &wal, &lmdb});
  const char* subs[4] = {"store", "rollback", "wal", "lmdb"};
  Results* all[4] = {&store, &rollback, &wal, &lmdb};
  for (int i = 0; i < 4; ++i) {
    all[i]->close();
    all[i]->bytes = DirBytes(dir + "/" + subs[i]);
  }
  std::filesystem::remove_all(dir);
  const char* peer_names[3] = {"SQLite", "SQLite WAL", "LMDB"};
  const Results* peers[3] = {&rollback, &wal, &lmdb};
  std::printf("%d records of %d bytes, 6 keys; operations per second\n", g_records,
              kRecordLength);
  std::printf("store heaps: default %zu MB, tuned %zu MB\n",
              quillon::platform::heap::kDefaultSize >> 20, tuned >> 20);
  std::printf("%-50s %10s %7s %10s %10s %10s %10s %7s  %s\n", "row", "default", "ratio", "tuned",
              "SQLite", "SQLite WAL", "LMDB", "ratio", "best peer");
  for (int r = 0; r < kRows; ++r) {
    int best = 0;
    for (int p = 1; p < 3; ++p) {
      if (peers[p]->ops[r] > peers[best]->ops[r]) best = p;
    }
    const bool has_small = r < kDurableUpdate;
    std::printf("%-50s %10.0f %7.2f %10.0f %10.0f %10.0f %10.0f %7.2f  %s\n", kRowNames[r],
                has_small ? small.ops[r] : 0.0, has_small ? small.ops[r] / peers[best]->ops[r] : 0.0,
                store.ops[r], rollback.ops[r], wal.ops[r], lmdb.ops[r],
                store.ops[r] / peers[best]->ops[r], peer_names[best]);
  }
  std::printf("durable add against SQLite's rollback journal (synchronous=FULL): %.2f\n",
              store.ops[kDurableAdd] / rollback.ops[kDurableAdd]);
  std::printf("flushes (fsync, fdatasync) per durable add: store %.2f, SQLite %.2f, SQLite WAL "
              "%.2f, LMDB %.2f\n",
              store.flushes_add, rollback.flushes_add, wal.flushes_add, lmdb.flushes_add);
  std::printf("flushes per durable update: store %.2f, SQLite %.2f, SQLite WAL %.2f, LMDB %.2f\n",
              store.flushes_update, rollback.flushes_update, wal.flushes_update,
              lmdb.flushes_update);
  PrintDurableCalls("store ", store);
  std::printf("files (MB): store %.1f, SQLite %.1f, SQLite WAL %.1f, LMDB %.1f\n",
              double(store.bytes) / 1e6, double(rollback.bytes) / 1e6, double(wal.bytes) / 1e6,
              double(lmdb.bytes) / 1e6);
  return 0;
}
