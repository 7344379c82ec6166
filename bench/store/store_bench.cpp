// The keyed store against SQLite and LMDB, in one process on the same data: a file
// catalogue of 200,000 records of 297 bytes with six keys (9, 11, 8, 10, 19, 8 bytes).
// Prints operations per second per engine and the store's ratio to each peer.
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/heap.h"
#include "store/engine.h"
#include "store/store.h"

namespace {

namespace qs = quillon::store;

constexpr int kRecords = 200000;
constexpr int kRecordLength = 297;
constexpr int kLookups = 1000000;
constexpr int kUpdates = 100000;
constexpr int kKeyLengths[6] = {9, 11, 8, 10, 19, 8};
constexpr bool kDuplicates[6] = {false, false, true, false, true, true};
constexpr int kCounterOffset = 100;

struct Row {
  std::string record;
  std::string keys[6];
};

// Deterministic catalogue: names in scrambled order, areas and dates, uploaders and
// keywords shared by many files.
std::vector<Row> MakeCatalogue() {
  std::vector<Row> rows(kRecords);
  std::mt19937 rng(7);
  for (int i = 0; i < kRecords; ++i) {
    Row& r = rows[size_t(i)];
    const uint32_t scrambled = uint32_t(i) * 2654435761u;
    char name[32];
    std::snprintf(name, sizeof name, "F%08X", scrambled);
    r.keys[0] = std::string(name, 9);
    std::snprintf(name, sizeof name, "N%08X%02d", scrambled ^ 0x5bd1e995u, i % 100);
    r.keys[1] = std::string(name, 11);
    const uint16_t area = uint16_t(rng() % 50), day = uint16_t(40000 + rng() % 3000);
    r.keys[2] = std::string{char(area >> 8), char(area), char(day >> 8), char(day)} + "AREA";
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

void Die(const char* what) {
  std::fprintf(stderr, "store_bench: %s\n", what);
  std::exit(1);
}

void CheckStore(const char* what) {
  if (!qs::StoreStatus.ok) {
    std::fprintf(stderr, "store_bench: %s failed with %u\n", what, qs::StoreStatus.error);
    std::exit(1);
  }
}

struct Results {
  double load = 0, lookup = 0, walk = 0, update = 0;  // operations per second
};

std::vector<uint32_t> LookupOrder(int count) {
  std::mt19937 rng(11);
  std::vector<uint32_t> v(static_cast<size_t>(count));
  for (auto& x : v) x = rng() % kRecords;
  return v;
}

// --- The keyed store ------------------------------------------------------------------------

// Network type 0 (single user) or a shared type (2, node 1: every lock is a real byte-range
// lock and every unlock posts a change set).
Results RunStore(const std::vector<Row>& rows, const std::string& dir, uint8_t network) {
  Results out;
  qs::ResetEngineForTests();
  quillon::platform::heap::Reset(size_t(512) << 20);
  qs::StoreEngineStart();
  qs::SetNetworkType(network);
  qs::SetNodeNumber(1);
  qs::StoreInit(network != 0);
  CheckStore("StoreInit");
  if (qs::AllocPageBuffer(64 << 20) < 8) Die("page cache");
  qs::KeyDescriptor d[qs::kMaxKeys] = {};
  for (int k = 0; k < 6; ++k) d[k] = {uint8_t(kKeyLengths[k]), uint8_t(kDuplicates[k])};
  qs::StoreHandle h = nullptr;
  qs::StoreCreate(h, dir + "/ALLFILES", kRecordLength, 6, d);
  CheckStore("create");
  std::vector<int32_t> refs(rows.size());
  out.load = kRecords / Seconds([&] {
    qs::StoreLock(h);
    for (size_t i = 0; i < rows.size(); ++i) {
      qs::AddRecord(h, refs[i], rows[i].record.data());
      for (int k = 0; k < 6; ++k) qs::AddKey(h, int16_t(k + 1), refs[i], rows[i].keys[k]);
    }
    qs::StoreUnlock(h);
  });
  CheckStore("load");
  const auto order = LookupOrder(kLookups);
  std::string buf(kRecordLength, '\0');
  qs::StoreLock(h);
  out.lookup = kLookups / Seconds([&] {
    for (uint32_t i : order) {
      int32_t r = 0;
      qs::FindKey(h, 1, r, rows[i].keys[0]);
      qs::GetRecord(h, r, buf.data());
    }
  });
  CheckStore("lookup");
  int walked = 0;
  const double walk_s = Seconds([&] {
    qs::ClearKey(h, 4);
    int32_t r = 0;
    std::string k;
    for (qs::NextKey(h, 4, r, k); qs::StoreStatus.ok; qs::NextKey(h, 4, r, k)) {
      qs::GetRecord(h, r, buf.data());
      ++walked;
    }
  });
  if (walked != kRecords) Die("store walk count");
  out.walk = walked / walk_s;
  const auto upd = LookupOrder(kUpdates);
  out.update = kUpdates / Seconds([&] {
    for (uint32_t i : upd) {
      int32_t r = 0;
      qs::FindKey(h, 1, r, rows[i].keys[0]);
      qs::GetRecord(h, r, buf.data());
      uint32_t c;
      std::memcpy(&c, &buf[kCounterOffset], 4);
      ++c;
      std::memcpy(&buf[kCounterOffset], &c, 4);
      qs::PutRecord(h, r, buf.data());
    }
    qs::StoreUnlock(h);
  });
  CheckStore("update");
  qs::StoreClose(h);
  CheckStore("close");
  qs::ReleasePageBuffer();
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

Results RunSqlite(const std::vector<Row>& rows, const std::string& dir) {
  Results out;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/catalogue.db").c_str(), &db) != SQLITE_OK) Die("sqlite open");
  Sql(db, "PRAGMA cache_size=-262144");
  Sql(db, "CREATE TABLE files(id INTEGER PRIMARY KEY, k1 BLOB, k2 BLOB, k3 BLOB, k4 BLOB, "
          "k5 BLOB, k6 BLOB, data BLOB)");
  Sql(db, "CREATE UNIQUE INDEX i1 ON files(k1)");
  Sql(db, "CREATE UNIQUE INDEX i2 ON files(k2)");
  Sql(db, "CREATE INDEX i3 ON files(k3, id)");
  Sql(db, "CREATE UNIQUE INDEX i4 ON files(k4)");
  Sql(db, "CREATE INDEX i5 ON files(k5, id)");
  Sql(db, "CREATE INDEX i6 ON files(k6, id)");
  sqlite3_stmt* ins = Prepare(db, "INSERT INTO files VALUES(?,?,?,?,?,?,?,?)");
  out.load = kRecords / Seconds([&] {
    Sql(db, "BEGIN");
    for (size_t i = 0; i < rows.size(); ++i) {
      sqlite3_bind_int64(ins, 1, int64_t(i + 1));
      for (int k = 0; k < 6; ++k) {
        sqlite3_bind_blob(ins, k + 2, rows[i].keys[k].data(), int(rows[i].keys[k].size()),
                          SQLITE_STATIC);
      }
      sqlite3_bind_blob(ins, 8, rows[i].record.data(), kRecordLength, SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) Die(sqlite3_errmsg(db));
      sqlite3_reset(ins);
    }
    Sql(db, "COMMIT");
  });
  sqlite3_stmt* get = Prepare(db, "SELECT id, data FROM files WHERE k1 = ?");
  const auto order = LookupOrder(kLookups);
  std::string buf(kRecordLength, '\0');
  Sql(db, "BEGIN");
  out.lookup = kLookups / Seconds([&] {
    for (uint32_t i : order) {
      sqlite3_bind_blob(get, 1, rows[i].keys[0].data(), 9, SQLITE_STATIC);
      if (sqlite3_step(get) != SQLITE_ROW) Die("sqlite lookup");
      std::memcpy(buf.data(), sqlite3_column_blob(get, 1), kRecordLength);
      sqlite3_reset(get);
    }
  });
  sqlite3_stmt* walk = Prepare(db, "SELECT data FROM files ORDER BY k4");
  int walked = 0;
  const double walk_s = Seconds([&] {
    while (sqlite3_step(walk) == SQLITE_ROW) {
      std::memcpy(buf.data(), sqlite3_column_blob(walk, 0), kRecordLength);
      ++walked;
    }
  });
  if (walked != kRecords) Die("sqlite walk count");
  out.walk = walked / walk_s;
  sqlite3_stmt* put = Prepare(db, "UPDATE files SET data = ? WHERE id = ?");
  const auto upd = LookupOrder(kUpdates);
  out.update = kUpdates / Seconds([&] {
    for (uint32_t i : upd) {
      sqlite3_bind_blob(get, 1, rows[i].keys[0].data(), 9, SQLITE_STATIC);
      if (sqlite3_step(get) != SQLITE_ROW) Die("sqlite lookup");
      const int64_t id = sqlite3_column_int64(get, 0);
      std::memcpy(buf.data(), sqlite3_column_blob(get, 1), kRecordLength);
      sqlite3_reset(get);
      uint32_t c;
      std::memcpy(&c, &buf[kCounterOffset], 4);
      ++c;
      std::memcpy(&buf[kCounterOffset], &c, 4);
      sqlite3_bind_blob(put, 1, buf.data(), kRecordLength, SQLITE_STATIC);
      sqlite3_bind_int64(put, 2, id);
      if (sqlite3_step(put) != SQLITE_DONE) Die(sqlite3_errmsg(db));
      sqlite3_reset(put);
    }
    Sql(db, "COMMIT");
  });
  for (sqlite3_stmt* s : {ins, get, walk, put}) sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// --- LMDB -----------------------------------------------------------------------------------------

void Mdb(int rc, const char* what) {
  if (rc != MDB_SUCCESS) {
    std::fprintf(stderr, "lmdb: %s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

MDB_val Val(const void* p, size_t n) { return MDB_val{n, const_cast<void*>(p)}; }

Results RunLmdb(const std::vector<Row>& rows, const std::string& dir) {
  Results out;
  MDB_env* env = nullptr;
  Mdb(mdb_env_create(&env), "create");
  Mdb(mdb_env_set_mapsize(env, size_t(2) << 30), "mapsize");
  Mdb(mdb_env_set_maxdbs(env, 8), "maxdbs");
  std::filesystem::create_directories(dir + "/lmdb");
  Mdb(mdb_env_open(env, (dir + "/lmdb").c_str(), 0, 0644), "open");
  MDB_dbi main_db, idx[6];
  MDB_txn* txn = nullptr;
  // Records by big-endian record number; each key maps to the number (duplicate keys as
  // sorted duplicates, so their entries come in record-number order).
  auto be = [](uint32_t n) {
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  };
  out.load = kRecords / Seconds([&] {
    Mdb(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    Mdb(mdb_dbi_open(txn, "records", MDB_CREATE, &main_db), "dbi");
    for (int k = 0; k < 6; ++k) {
      const std::string name = "key" + std::to_string(k + 1);
      Mdb(mdb_dbi_open(txn, name.c_str(), MDB_CREATE | (kDuplicates[k] ? MDB_DUPSORT : 0),
                       &idx[k]), "dbi");
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string id = be(uint32_t(i + 1));
      MDB_val key = Val(id.data(), 4), val = Val(rows[i].record.data(), kRecordLength);
      Mdb(mdb_put(txn, main_db, &key, &val, 0), "put");
      for (int k = 0; k < 6; ++k) {
        MDB_val kk = Val(rows[i].keys[k].data(), rows[i].keys[k].size()), vv = Val(id.data(), 4);
        Mdb(mdb_put(txn, idx[k], &kk, &vv, 0), "put key");
      }
    }
    Mdb(mdb_txn_commit(txn), "commit");
  });
  const auto order = LookupOrder(kLookups);
  std::string buf(kRecordLength, '\0');
  Mdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
  out.lookup = kLookups / Seconds([&] {
    for (uint32_t i : order) {
      MDB_val kk = Val(rows[i].keys[0].data(), 9), id, rec;
      Mdb(mdb_get(txn, idx[0], &kk, &id), "get key");
      Mdb(mdb_get(txn, main_db, &id, &rec), "get");
      std::memcpy(buf.data(), rec.mv_data, kRecordLength);
    }
  });
  int walked = 0;
  const double walk_s = Seconds([&] {
    MDB_cursor* c = nullptr;
    Mdb(mdb_cursor_open(txn, idx[3], &c), "cursor");
    MDB_val kk, id, rec;
    for (int rc = mdb_cursor_get(c, &kk, &id, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &kk, &id, MDB_NEXT)) {
      Mdb(mdb_get(txn, main_db, &id, &rec), "get");
      std::memcpy(buf.data(), rec.mv_data, kRecordLength);
      ++walked;
    }
    mdb_cursor_close(c);
  });
  mdb_txn_abort(txn);
  if (walked != kRecords) Die("lmdb walk count");
  out.walk = walked / walk_s;
  const auto upd = LookupOrder(kUpdates);
  out.update = kUpdates / Seconds([&] {
    Mdb(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    for (uint32_t i : upd) {
      MDB_val kk = Val(rows[i].keys[0].data(), 9), id, rec;
      Mdb(mdb_get(txn, idx[0], &kk, &id), "get key");
      Mdb(mdb_get(txn, main_db, &id, &rec), "get");
      std::memcpy(buf.data(), rec.mv_data, kRecordLength);
      uint32_t c;
      std::memcpy(&c, &buf[kCounterOffset], 4);
      ++c;
      std::memcpy(&buf[kCounterOffset], &c, 4);
      MDB_val nv = Val(buf.data(), kRecordLength);
      Mdb(mdb_put(txn, main_db, &id, &nv, 0), "put");
    }
    Mdb(mdb_txn_commit(txn), "commit");
  });
  mdb_env_close(env);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/store-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("temporary directory");
  const std::string dir = tmpl;
  const std::vector<Row> rows = MakeCatalogue();
  const Results store = RunStore(rows, dir, 0);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  const Results shared = RunStore(rows, dir, 2);
  if (argc > 1 && std::strcmp(argv[1], "--store-only") == 0) {  // for profiling
    std::filesystem::remove_all(dir);
    std::printf("store: load %.0f, lookup %.0f, walk %.0f, update %.0f\n", store.load,
                store.lookup, store.walk, store.update);
    return 0;
  }
  const Results sqlite = RunSqlite(rows, dir);
  const Results lmdb = RunLmdb(rows, dir);
  std::filesystem::remove_all(dir);
  std::printf("%-44s %12s %12s %12s %9s %9s\n", "operation (per second)", "store", "SQLite",
              "LMDB", "/SQLite", "/LMDB");
  auto line = [](const char* what, double a, double b, double c) {
    std::printf("%-44s %12.0f %12.0f %12.0f %9.2f %9.2f\n", what, a, b, c, a / b, a / c);
  };
  std::printf("network type 0\n");
  line("bulk load, 200,000 records x 6 keys", store.load, sqlite.load, lmdb.load);
  line("warm lookup by name + record read (1,000,000)", store.lookup, sqlite.lookup, lmdb.lookup);
  line("ordered walk of key 4 reading each record", store.walk, sqlite.walk, lmdb.walk);
  line("read-modify-write of a counter (100,000)", store.update, sqlite.update, lmdb.update);
  std::printf("network type 2 (byte-range locks, change sets)\n");
  line("bulk load, 200,000 records x 6 keys", shared.load, sqlite.load, lmdb.load);
  line("warm lookup by name + record read (1,000,000)", shared.lookup, sqlite.lookup,
       lmdb.lookup);
  line("ordered walk of key 4 reading each record", shared.walk, sqlite.walk, lmdb.walk);
  line("read-modify-write of a counter (100,000)", shared.update, sqlite.update, lmdb.update);
  return 0;
}
