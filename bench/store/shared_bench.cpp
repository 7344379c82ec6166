// The keyed store shared by N processes against SQLite from N processes, and one durable
// journaled add against SQLite's synchronous rollback journal.
//
// Shared row: N processes (1, 2, 4, 8), each doing locked read-modify-write updates of
// shared counters and unlocked lookups on one store (network type 2, one node each), against
// SQLite in WAL mode doing the same from N processes. Prints operations per second, the
// ratio, and the updates lost (counter total against updates acknowledged; must be 0).
//
// Durable row: one file record with its six keys added as one journaled unit (flushed once,
// single-user), against SQLite (journal_mode=DELETE, synchronous=FULL) adding one
// row with its index entries per transaction. Prints flushes per added file.
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// Times two engines on the same two jobs: several processes raising shared counters, and one
// process adding records that must each be committed. For the shared job the parent fills fresh
// files, closes them, forks workers through RunProcesses and sums the updates they acknowledge. It
// then reopens the files, totals the counters and reports the difference as lost updates. Workers
// seed their random numbers from the process index, so both engines see the same keys and the same
// mix of operations. The durable job is a timed loop in one process, and main prints both tables.
constexpr int kCounters = 64;
constexpr int kCounterLength = 32;
constexpr int kOpsPerProcess = 20000;
constexpr int kUpdatePercent = 50;

// Prints the code after the message, so a negative value returned by a worker tells which of its
// steps failed; 0 just means that the caller had no code to give.
void Die(const char* what, int code = 0) {
  std::fprintf(stderr, "shared_bench: %s %d\n", what, code);
  std::exit(1);
}

// Seven characters, so counter 5 is "C000005". In a store record they fill bytes 0 to 6, byte 7
// stays zero, and the counter itself starts at byte 8.
std::string CounterKey(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "C%06d", i);
  return k;
}

// The product goes into the nanosecond field alone, which must stay below one second, so micros
// has to be under 1000000.
void Nap(long micros) {
  timespec t{0, micros * 1000};
  nanosleep(&t, nullptr);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Forks n workers that wait for the start signal, runs them, answers the seconds from the
// start to the last one's end and the sum of what they report (acknowledged updates).
template <typename Worker>
double RunProcesses(int n, Worker worker, long long& acknowledged) {
  // go carries one start byte to each worker, and back carries one long long from each worker to
  // the parent.
  int go[2], back[2];
  if (pipe(go) != 0 || pipe(back) != 0) Die("pipe");
  std::vector<pid_t> pids;
  for (int p = 0; p < n; ++p) {
    const pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      // Each child drops its copy of the ends it does not use. With no child holding go's write
      // end, a worker still waiting gets end of file and exits with 3 if the parent goes away.
      close(go[1]);
      close(back[0]);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(3);
      // The clock is already running here, so whatever the worker does to start its engine and
      // open its files counts in the measured time.
      const long long done = worker(p);
      // A report is 8 bytes, well under the size up to which pipe writes are atomic, so reports
      // from workers that finish together do not mix.
      if (write(back[1], &done, sizeof done) != sizeof done) _exit(4);
      // _exit skips the stdio flush. Table text still buffered in the parent at the fork would
      // otherwise be printed again by the child.
      _exit(done < 0 ? 2 : 0);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  // The parent must give up its own write end: once the last worker is gone, a missing report then
  // reads as end of file and ends in Die instead of blocking forever.
  close(back[1]);
  const double t0 = Now();
  // One byte per worker, written in a single call after all forks are done, so no worker starts
  // while others are still being created.
  const std::string start(size_t(n), 'g');
  if (write(go[1], start.data(), start.size()) != ssize_t(start.size())) Die("start");
  acknowledged = 0;
  // Reports are taken in order of arrival, not of process number. The n-th one marks the end of
  // the measured time, and reaping the children comes after it.
  for (int p = 0; p < n; ++p) {
    long long done = 0;
    if (read(back[0], &done, sizeof done) != sizeof done) Die("worker report");
    if (done < 0) Die("worker failed", int(done));
    acknowledged += done;
  }
  const double t1 = Now();
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  close(go[1]);
  close(back[0]);
  return t1 - t0;
}

// --- The keyed store, shared -------------------------------------------------------------

void StoreEngine(int node) {
  // Builds the engine anew in the calling process. A forked worker begins with a copy of the
  // parent's engine state, so it has to come through here before it opens the store. Node 0 means
  // single-user; nodes from 1 up select network type 2 and pass true to StoreInit.
  qs::ResetEngineForTests();
  quillon::platform::heap::Reset(size_t(16) << 20);
  qs::StoreEngineStart();
  if (node > 0) {
    qs::SetNetworkType(2);
    qs::SetNodeNumber(int16_t(node));
  }
  qs::StoreInit(node > 0);
  if (!qs::StoreStatus.ok) Die("StoreInit", qs::StoreStatus.error);
  // Half of what is free in the 16 MB heap goes to the page buffer, and a result under 8 ends the
  // run.
  if (qs::AllocPageBuffer(int32_t(quillon::platform::heap::MemAvail() / 2)) < 8) Die("cache");
}

// Repeats op while the store reports an error of class 2; any other class fails at once. The first
// 51 attempts follow each other directly, later ones wait 50 microseconds, and after a million
// attempts it gives up. Since op may run many times, it must be a call that can be repeated whole.
template <typename F>
bool Retried(F op) {
  for (int i = 0; i < 1000000; ++i) {
    op();
    if (qs::StoreStatus.ok) return true;
    if (qs::ErrorClass() != 2) return false;
    if (i > 50) Nap(50);  // spin a little first: the holder's lock is short
  }
  return false;
}

long long StoreWorker(const std::string& name, int p) {
  // Process 0 becomes node 1, because StoreEngine takes 0 as single-user.
  StoreEngine(p + 1);
  qs::StoreHandle h = nullptr;
  if (!Retried([&] { qs::StoreOpen(h, name); })) return -10;
  // SqliteWorker uses the same seed and draws in the same order, key first and then the kind of
  // operation. A change to one has to be made in the other.
  std::mt19937 rng(uint32_t(p) * 31 + 1);
  std::string rec(kCounterLength, '\0');
  long long updates = 0;
  for (int op = 0; op < kOpsPerProcess; ++op) {
    const std::string key = CounterKey(int(rng() % kCounters));
    int32_t r = 0;
    if (int(rng() % 100) < kUpdatePercent) {
      // The lock is held from before the find until after the put. Two workers could otherwise
      // both read 5 and both write 6, which acknowledges two updates while the counter rises by
      // one.
      if (!Retried([&] { qs::StoreLock(h); })) return -11;
      qs::FindKey(h, 1, r, key);
      if (!qs::StoreStatus.ok) return -12;
      qs::GetRecord(h, r, rec.data());
      uint32_t c;
      std::memcpy(&c, &rec[8], 4);
      ++c;
      std::memcpy(&rec[8], &c, 4);
      qs::PutRecord(h, r, rec.data());
      if (!qs::StoreStatus.ok) return -13;
      qs::StoreUnlock(h);
      if (!qs::StoreStatus.ok) return -14;
      // Counted only once the unlock has succeeded too, so an acknowledged update is one whose
      // whole sequence went through.
      ++updates;
    } else {
      // No lock is held here, so each of the two calls is retried by itself, and the name at the
      // front of the record is compared to show that the right record came back.
      if (!Retried([&] { qs::FindKey(h, 1, r, key); })) return -15;
      if (!Retried([&] { qs::GetRecord(h, r, rec.data()); })) return -16;
      if (std::memcmp(rec.data(), key.data(), key.size()) != 0) return -17;
    }
  }
  qs::StoreClose(h);
  return updates;
}

// Answers ops/s and the updates lost.
void StoreShared(const std::string& dir, int n, double& ops, long long& lost) {
  const std::string name = dir + "/COUNTERS";
  StoreEngine(0);
  qs::KeyDescriptor d[qs::kMaxKeys] = {};
  // One key of 8 bytes without duplicates, matching the record's first 8 bytes.
  d[0] = {8, 0};
  qs::StoreHandle h = nullptr;
  qs::StoreCreate(h, name, kCounterLength, 1, d);
  if (!qs::StoreStatus.ok) Die("create", qs::StoreStatus.error);
  qs::StoreLock(h);
  for (int i = 0; i < kCounters; ++i) {
    std::string rec(kCounterLength, '\0');
    const std::string key = CounterKey(i);
    rec.replace(0, key.size(), key);
    int32_t r = 0;
    qs::AddRecord(h, r, rec.data());
    qs::AddKey(h, 1, r, key);
  }
  qs::StoreUnlock(h);
  qs::StoreClose(h);
  if (!qs::StoreStatus.ok) Die("fill", qs::StoreStatus.error);
  long long acknowledged = 0;
  const double s = RunProcesses(n, [&](int p) { return StoreWorker(name, p); }, acknowledged);
  // Counts updates and lookups together: 4 processes taking 2 seconds give 4 * 20000 / 2 = 40000
  // operations per second.
  ops = double(n) * kOpsPerProcess / s;
  StoreEngine(0);
  qs::StoreOpen(h, name);
  long long total = 0;
  for (int i = 0; i < kCounters; ++i) {
    int32_t r = 0;
    std::string rec(kCounterLength, '\0');
    qs::FindKey(h, 1, r, CounterKey(i));
    qs::GetRecord(h, r, rec.data());
    if (!qs::StoreStatus.ok) Die("read back", qs::StoreStatus.error);
    uint32_t c;
    std::memcpy(&c, &rec[8], 4);
    total += c;
  }
  qs::StoreClose(h);
  // Zero when the counters hold what the workers acknowledged. With 10000 acknowledged and a total
  // of 9998, two updates were lost.
  lost = acknowledged - total;
  // The next process count creates the store under the same name, so the files have to go.
  // Removing one that does not exist is no error.
  std::filesystem::remove(name + ".DAT");
  std::filesystem::remove(name + ".IX");
  std::filesystem::remove(name + ".DIA");
}

// --- SQLite, shared -----------------------------------------------------------------------

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) Die("prepare");
  return s;
}

// Steps a statement to its end, retrying a busy database.
bool Step(sqlite3_stmt* s, int& rows, int64_t* value) {
  rows = 0;
  // Waiting for another process happens inside sqlite3_step, through the busy timeout the worker
  // sets on its connection. Here a result other than a row or SQLITE_DONE ends the loop with
  // false. The reset makes the statement ready for its next run and leaves its bound values in
  // place.
  while (true) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      ++rows;
      if (value != nullptr) *value = sqlite3_column_int64(s, 0);
      continue;
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }
}

long long SqliteWorker(const std::string& path, int p) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return -20;
  sqlite3_busy_timeout(db, 60000);
  // This setting belongs to the connection, so each worker makes it. WAL mode is stored in the
  // database file and is set once, in SqliteShared.
  Exec(db, "PRAGMA synchronous=NORMAL");
  sqlite3_stmt* begin = Prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* commit = Prepare(db, "COMMIT");
  sqlite3_stmt* get = Prepare(db, "SELECT v FROM c WHERE k = ?");
  sqlite3_stmt* put = Prepare(db, "UPDATE c SET v = ? WHERE k = ?");
  std::mt19937 rng(uint32_t(p) * 31 + 1);
  long long updates = 0;
  int rows = 0;
  for (int op = 0; op < kOpsPerProcess; ++op) {
    const std::string key = CounterKey(int(rng() % kCounters));
    int64_t v = 0;
    // Bound without a copy: key lives until the end of this pass, and the next pass binds again
    // before it steps.
    sqlite3_bind_text(get, 1, key.data(), int(key.size()), SQLITE_STATIC);
    if (int(rng() % 100) < kUpdatePercent) {
      // IMMEDIATE takes the write lock before the read. A plain BEGIN would take it only at the
      // UPDATE, which can fail as busy if another process has committed since the SELECT.
      if (!Step(begin, rows, nullptr)) return -21;
      if (!Step(get, rows, &v) || rows != 1) return -22;
      sqlite3_bind_int64(put, 1, v + 1);
      sqlite3_bind_text(put, 2, key.data(), int(key.size()), SQLITE_STATIC);
      if (!Step(put, rows, nullptr)) return -23;
      if (!Step(commit, rows, nullptr)) return -24;
      ++updates;
    } else {
      if (!Step(get, rows, &v) || rows != 1) return -25;
    }
  }
  for (sqlite3_stmt* s : {begin, commit, get, put}) sqlite3_finalize(s);
  sqlite3_close(db);
  return updates;
}

void SqliteShared(const std::string& dir, int n, double& ops, long long& lost) {
  const std::string path = dir + "/counters.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open");
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "CREATE TABLE c (k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID");
  Exec(db, "BEGIN");
  for (int i = 0; i < kCounters; ++i) {
    Exec(db, ("INSERT INTO c VALUES ('" + CounterKey(i) + "', 0)").c_str());
  }
  Exec(db, "COMMIT");
  // Closed before the fork, since an SQLite connection must not be carried into a child process;
  // each worker opens its own.
  sqlite3_close(db);
  long long acknowledged = 0;
  const double s = RunProcesses(n, [&](int p) { return SqliteWorker(path, p); }, acknowledged);
  ops = double(n) * kOpsPerProcess / s;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* sum = Prepare(db, "SELECT SUM(v) FROM c");
  int rows = 0;
  int64_t total = 0;
  Step(sum, rows, &total);
  sqlite3_finalize(sum);
  sqlite3_close(db);
  lost = acknowledged - total;
  for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path + ext);
}

// --- Durable adds --------------------------------------------------------------------------

constexpr int kDurableFiles = 300;
// Lengths and duplicate flags of the six keys, by the same index. The unique columns and the extra
// indexes in SqliteDurable follow the same pattern.
constexpr int kKeyLengths[6] = {9, 11, 8, 10, 19, 8};
constexpr bool kDuplicates[6] = {false, false, true, false, true, true};

std::string KeyOf(int file, int k) {
  char b[32];
  // Builds 19 characters and cuts them to the key's length, so file 1 has "A9E3779B1" as its first
  // key. Multiplying by an odd number modulo 2^32 gives different files different hex digits,
  // which keeps the keys without duplicates unique. The 8-character keys lose the last hex digit
  // and may repeat, as their flags allow.
  std::snprintf(b, sizeof b, "%c%08X%010d", 'A' + k, unsigned(file) * 2654435761u, file);
  return std::string(b, size_t(kKeyLengths[k]));
}

double StoreDurable(const std::string& dir, double& flushes_per_file) {
  StoreEngine(0);
  const std::string name = dir + "/DURABLE";
  qs::KeyDescriptor d[qs::kMaxKeys] = {};
  for (int k = 0; k < 6; ++k) d[k] = {uint8_t(kKeyLengths[k]), uint8_t(kDuplicates[k])};
  qs::StoreHandle h = nullptr;
  qs::StoreCreate(h, name, 297, 6, d);
  qs::StoreClose(h);
  // The store is created and closed first, then opened again in journaled mode for the adds. One
  // lock covers the whole loop, so locking is not part of the cost per file.
  qs::StoreOpenJournaled(h, name);
  qs::StoreLock(h);
  if (!qs::StoreStatus.ok) Die("durable open", qs::StoreStatus.error);
  std::string rec(297, 'r');
  // Reset after the setup, so the commits of creating and opening the store stay out of the
  // flushes per file.
  dos::ResetCounters();
  const double t0 = Now();
  for (int i = 0; i < kDurableFiles; ++i) {
    int32_t r = 0;
    qs::StoreBeginUnit(h);  // as ADDREC: the record and its keys one unit
    qs::AddRecord(h, r, rec.data());
    for (int k = 0; k < 6; ++k) qs::AddKey(h, int16_t(k + 1), r, KeyOf(i, k));
    qs::StoreEndUnit(h);
    if (!qs::StoreStatus.ok) Die("durable add", qs::StoreStatus.error);
  }
  const double s = Now() - t0;
  flushes_per_file = double(dos::CallCounters().commits) / kDurableFiles;
  qs::StoreUnlock(h);
  qs::StoreClose(h);
  return kDurableFiles / s;
}

double SqliteDurable(const std::string& dir) {
  const std::string path = dir + "/durable.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open");
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db, "PRAGMA synchronous=FULL");
  // UNIQUE gives k1, k2 and k4 an index each. The three keys that may repeat get indexes with the
  // id as second column, which makes six indexes for six keys.
  Exec(db, "CREATE TABLE f (id INTEGER PRIMARY KEY, k1 BLOB UNIQUE, k2 BLOB UNIQUE, k3 BLOB, "
           "k4 BLOB UNIQUE, k5 BLOB, k6 BLOB, data BLOB)");
  Exec(db, "CREATE INDEX f3 ON f(k3, id)");
  Exec(db, "CREATE INDEX f5 ON f(k5, id)");
  Exec(db, "CREATE INDEX f6 ON f(k6, id)");
  sqlite3_stmt* ins = Prepare(db, "INSERT INTO f (k1, k2, k3, k4, k5, k6, data) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?)");
  std::string rec(297, 'r');
  const double t0 = Now();
  for (int i = 0; i < kDurableFiles; ++i) {
    std::string keys[6];
    for (int k = 0; k < 6; ++k) {
      keys[k] = KeyOf(i, k);
      sqlite3_bind_blob(ins, k + 1, keys[k].data(), int(keys[k].size()), SQLITE_STATIC);
    }
    sqlite3_bind_blob(ins, 7, rec.data(), int(rec.size()), SQLITE_STATIC);
    int rows = 0;
    // No BEGIN is open, so SQLite commits each INSERT as a transaction of its own.
    if (!Step(ins, rows, nullptr)) Die("sqlite durable insert");
  }
  const double s = Now() - t0;
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return kDurableFiles / s;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/shared-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("temporary directory");
  const std::string dir = tmpl;
  if (argc == 3 && std::strcmp(argv[1], "--store") == 0) {  // one store row, for profiling
    double a = 0;
    long long lost = 0;
    StoreShared(dir, std::atoi(argv[2]), a, lost);
    std::printf("store, %s processes: %.0f ops/s, %lld lost\n", argv[2], a, lost);
    std::filesystem::remove_all(dir);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--sqlite-durable") == 0) {  // to count its syncs
    std::printf("SQLite durable adds: %.1f/s\n", SqliteDurable(dir));
    std::filesystem::remove_all(dir);
    return 0;
  }
  std::printf("locked read-modify-write of %d shared counters (%d%% of operations) and lookups,\n"
              "%d operations per process; SQLite in WAL mode, synchronous=NORMAL\n\n",
              kCounters, kUpdatePercent, kOpsPerProcess);
  std::printf("%-10s %12s %12s %8s %12s %12s\n", "processes", "store ops/s", "SQLite ops/s",
              "ratio", "store lost", "SQLite lost");
  for (int n : {1, 2, 4, 8}) {
    double a = 0, b = 0;
    long long lost_a = 0, lost_b = 0;
    StoreShared(dir, n, a, lost_a);
    SqliteShared(dir, n, b, lost_b);
    // The ratio is store over SQLite, so a value above 1 means the store was faster.
    std::printf("%-10d %12.0f %12.0f %8.2f %12lld %12lld\n", n, a, b, a / b, lost_a, lost_b);
  }
  double flushes = 0;
  const double a = StoreDurable(dir, flushes);
  const double b = SqliteDurable(dir);
  std::printf("\ndurable add of one file record with 6 keys (%d files)\n", kDurableFiles);
  std::printf("%-10s %12s %12s %8s %18s\n", "", "store /s", "SQLite /s", "ratio",
              "store flushes/file");
  std::printf("%-10s %12.1f %12.1f %8.2f %18.1f\n", "", a, b, a / b, flushes);
  std::filesystem::remove_all(dir);
  return 0;
}
