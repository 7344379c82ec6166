// Stress tests of a store shared by many processes through the real locks, and of
// journaled work cut short by SIGKILL: afterwards the checker finds the files sound and
// every change a process was told had succeeded is there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

constexpr int32_t kLength = 32;

// The record of key `key`: the key itself, padded, so a found record can be matched.
std::string RecordOf(const std::string& key) {
  std::string r(size_t(kLength), '.');
  r.replace(0, key.size(), key);
  return r;
}

void Nap(long micros) {
  timespec t{0, micros * 1000};
  nanosleep(&t, nullptr);
}

// Takes the write lock, retrying conflicts (class 2) as the database layer does.
bool LockWithRetry(StoreHandle h) {
  for (int i = 0; i < 20000; ++i) {
    StoreLock(h);
    if (StoreStatus.ok) return true;
    if (ErrorClass() != 2) return false;
    Nap(100 + i % 7 * 50);
  }
  return false;
}

// A read without the lock may meet a writer's lock (class 2): retry it.
template <typename Read>
bool ReadWithRetry(Read read) {
  for (int i = 0; i < 20000; ++i) {
    read();
    if (StoreStatus.ok || ErrorClass() == 1) return true;
    if (ErrorClass() != 2) return false;
    Nap(100);
  }
  return false;
}

// One node of the stress run: random adds, deletes and finds, each change under the write
// lock. Writes the keys it owns at the end (one a line) to `report`. Exit 0 on success.
int StressNode(const std::string& store, int node, int ops, const std::string& report) {
  FreshProgram();
  JoinNetwork(int16_t(node));
  if (!StoreStatus.ok) return 20;
  if (CacheOfFrames(12) < 8) return 21;
  StoreHandle h = nullptr;
  // Another node may hold the gate during its open; on a loaded machine that can take
  // seconds, so the wait is as long as the lock's.
  for (int i = 0; i < 20000; ++i) {
    // Even nodes run journaled, odd ones not: both kinds of program share one store.
    if (node % 2 == 0) {
      StoreOpenJournaled(h, store);
    } else {
      StoreOpen(h, store);
    }
    if (StoreStatus.ok || ErrorClass() != 2) break;
    Nap(200);
  }
  if (!StoreStatus.ok) {
    std::fprintf(stderr, "node %d: open failed: %u\n", node, unsigned(StoreStatus.error));
    return 22;
  }
  std::mt19937 rng(uint32_t(node) * 7919u);
  std::map<std::string, int32_t> mine;  // acknowledged: key -> record
  int seq = 0;
  for (int op = 0; op < ops; ++op) {
    const unsigned pick = rng() % 10;
    if (pick < 5 || mine.empty()) {
      const std::string key = "N" + std::to_string(node) + "-" + std::to_string(seq++);
      if (!LockWithRetry(h)) return 30;
      int32_t n = 0;
      AddRecord(h, n, RecordOf(key).data());
      if (!StoreStatus.ok) return 31;
      AddKey(h, 1, n, key);
      if (!StoreStatus.ok) return 32;
      StoreUnlock(h);
      if (!StoreStatus.ok) return 33;
      mine[key] = n;
    } else if (pick < 8) {
      auto it = mine.begin();
      std::advance(it, rng() % mine.size());
      if (!LockWithRetry(h)) return 40;
      DeleteKey(h, 1, it->second, it->first);
      if (!StoreStatus.ok) return 41;
      DeleteRecord(h, it->second);
      if (!StoreStatus.ok) return 42;
      StoreUnlock(h);
      if (!StoreStatus.ok) return 43;
      mine.erase(it);
    } else {
      // Find a key of this node (must be there) or a random one of any node (either way).
      std::string key;
      bool must = false;
      if (!mine.empty() && rng() % 2 == 0) {
        auto it = mine.begin();
        std::advance(it, rng() % mine.size());
        key = it->first;
        must = true;
      } else {
        key = "N" + std::to_string(1 + rng() % 8) + "-" + std::to_string(rng() % 40);
      }
      int32_t r = 0;
      if (!ReadWithRetry([&] { FindKey(h, 1, r, key); })) return 50;
      if (must && (!StoreStatus.ok || r != mine[key])) return 51;
      if (StoreStatus.ok) {
        std::string got(size_t(kLength), '\0');
        if (!ReadWithRetry([&] { GetRecord(h, r, got.data()); })) return 52;
        // Another node may have deleted it between the two reads; a record found by a key
        // read under one lock must match that key.
        if (must && got != RecordOf(key)) return 53;
      }
    }
  }
  StoreClose(h);
  if (!StoreStatus.ok) return 60;
  FILE* f = std::fopen(report.c_str(), "w");
  if (f == nullptr) return 61;
  for (const auto& [key, n] : mine) std::fprintf(f, "%s %d\n", key.c_str(), int(n));
  std::fclose(f);
  return 0;
}

std::map<std::string, int32_t> ReadReport(const std::string& path) {
  std::map<std::string, int32_t> out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return out;
  char key[64];
  int n = 0;
  while (std::fscanf(f, "%63s %d", key, &n) == 2) out[key] = n;
  std::fclose(f);
  return out;
}

TEST_F(StoreTest, EightNodesChangeOneStoreAndLoseNothing) {
  StoreHandle h = nullptr;
  Create(h, "S", kLength, {{12, 0}});
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreClose(h);
  ASSERT_TRUE(StoreStatus.ok);
  constexpr int kNodes = 8;
  std::vector<pid_t> pids;
  for (int node = 1; node <= kNodes; ++node) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      _exit(StressNode(Path("S"), node, 300, Path("node" + std::to_string(node))));
    }
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "node process " << pid;
  }
  const CheckReport report = CheckStore(Path("S"));
  EXPECT_TRUE(report.Clean()) << (report.problems.empty() ? "" : report.problems[0]);

  // Every node's acknowledged keys are there, pointing at their records, and nothing else.
  ASSERT_GE(Cache(16), 8);
  StoreOpen(h, Path("S"));
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  size_t live = 0;
  for (int node = 1; node <= kNodes; ++node) {
    for (const auto& [key, n] : ReadReport(Path("node" + std::to_string(node)))) {
      ++live;
      int32_t r = 0;
      FindKey(h, 1, r, key);
      EXPECT_TRUE(StoreStatus.ok) << key;
      EXPECT_EQ(r, n) << key;
      std::string got(size_t(kLength), '\0');
      GetRecord(h, r, got.data());
      EXPECT_EQ(got, RecordOf(key));
    }
  }
  EXPECT_GT(live, 0u);
  EXPECT_EQ(UsedRecords(h), int32_t(live));
  ASSERT_EQ(report.figures.keys.size(), 1u);
  EXPECT_EQ(report.figures.keys[0].entries, int32_t(live));
  StoreClose(h);
}

// --- Killed processes -----------------------------------------------------------------------

// Journaled work until killed: adds a record with its key, now and then deletes the oldest
// one, each record with its key one unit. Before each unit it writes "a key" or "d key" to
// `ack`, after it "A key number" or "D key number", so the parent knows which one the kill
// may have cut short.
[[noreturn]] void JournaledWorker(const std::string& store, int trial, int ack, bool network) {
  FreshProgram();
  if (network) {  // node 2 of a network: no flushes, real locks, held to the end
    JoinNetwork(2);
    if (!StoreStatus.ok) _exit(8);
  }
  CacheOfFrames(10);
  StoreHandle h = nullptr;
  StoreOpenJournaled(h, store);
  if (!StoreStatus.ok) _exit(2);
  StoreLock(h);
  std::vector<std::pair<std::string, int32_t>> added;
  size_t oldest = 0;
  auto say = [ack](char kind, const std::string& key, int32_t n) {
    char line[80];
    const int len = std::snprintf(line, sizeof line, "%c %s %d\n", kind, key.c_str(), int(n));
    if (write(ack, line, size_t(len)) != len) _exit(7);
  };
  for (int seq = 0;; ++seq) {
    if (seq % 3 == 2 && oldest < added.size()) {
      const auto [key, n] = added[oldest++];
      say('d', key, n);
      StoreBeginUnit(h);
      DeleteKey(h, 1, n, key);
      if (!StoreStatus.ok) _exit(3);
      DeleteRecord(h, n);
      if (!StoreStatus.ok) _exit(4);
      StoreEndUnit(h);
      if (!StoreStatus.ok) _exit(9);
      say('D', key, n);
    } else {
      const std::string key = "T" + std::to_string(trial) + "-" + std::to_string(seq);
      say('a', key, 0);
      int32_t n = 0;
      StoreBeginUnit(h);
      AddRecord(h, n, RecordOf(key).data());
      if (!StoreStatus.ok) _exit(5);
      AddKey(h, 1, n, key);
      if (!StoreStatus.ok) _exit(6);
      StoreEndUnit(h);
      if (!StoreStatus.ok) _exit(10);
      added.emplace_back(key, n);
      say('A', key, n);
    }
  }
}

class KillTest : public StoreTest {
 protected:
  // Trials of journaled work killed at random moments. Single-user: the next open replays
  // what the worker left. On a network: a handle kept open by node 1 finds the journal at
  // its next read or lock, replays it and reloads everything.
  void Trials(bool network) {
  if (network) {
    JoinNetwork(1);
    ASSERT_TRUE(StoreStatus.ok);
  }
  StoreHandle h = nullptr;
  Create(h, "K", kLength, {{12, 0}});
  ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  StoreClose(h);
  ASSERT_GE(Cache(16), 8);
  StoreHandle kept = nullptr;  // node 1's handle on a network
  if (network) {
    StoreOpenJournaled(kept, Path("K"));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  }
  std::mt19937 rng(network ? 4343 : 4242);
  std::map<std::string, int32_t> present;  // acknowledged and not deleted
  std::set<std::string> deleted;
  int replays = 0;
  for (int trial = 0; trial < (network ? 50 : 100); ++trial) {
    SCOPED_TRACE(trial);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      JournaledWorker(Path("K"), trial, pipefd[1], network);
    }
    close(pipefd[1]);
    Nap(long(500 + rng() % 15000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "worker ended by itself: " << WEXITSTATUS(status);
    std::string acks;
    char buf[4096];
    for (ssize_t got; (got = read(pipefd[0], buf, sizeof buf)) > 0;) acks.append(buf, size_t(got));
    close(pipefd[0]);
    // A line cut off by the kill was not acknowledged.
    acks.resize(acks.rfind('\n') == std::string::npos ? 0 : acks.rfind('\n') + 1);
    std::string uncertain;  // begun, not acknowledged
    for (size_t at = 0; at < acks.size();) {
      const size_t end = acks.find('\n', at);
      char kind = 0;
      char key[64];
      int n = 0;
      ASSERT_EQ(std::sscanf(acks.substr(at, end - at).c_str(), "%c %63s %d", &kind, key, &n), 3);
      if (kind == 'a' || kind == 'd') uncertain = key;
      if (kind == 'A') present[key] = n;
      if (kind == 'D') {
        present.erase(key);
        deleted.insert(key);
      }
      if (kind == 'A' || kind == 'D') uncertain.clear();
      at = end + 1;
    }
    const std::string dia = Bytes(Path("K.DIA"));
    if (dia.size() > 3) ++replays;  // a journal record (or more) was left behind

    if (network) {
      // Node 1's next read (or lock) meets the journal and replays it.
      if (trial % 2 == 0) {
        int32_t r = 0;
        FindKey(kept, 1, r, "no such key");
        ASSERT_EQ(StoreStatus.error, kErrKeyNotFound);
      } else {
        StoreLock(kept);
        ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
        StoreUnlock(kept);
        ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
      }
    } else {
      // The next open replays whatever the worker left; the files are then sound.
      StoreOpenJournaled(h, Path("K"));
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
      StoreClose(h);
      ASSERT_TRUE(StoreStatus.ok);
    }
    const CheckReport report = CheckStore(Path("K"));
    ASSERT_TRUE(report.Clean()) << report.problems[0];
    // The operation cut short either happened (its key is there) or not: learn which.
    if (!uncertain.empty()) {
      std::vector<KeyEntry> all;
      std::string error;
      ASSERT_TRUE(ReadKeyEntries(Path("K"), 1, all, error)) << error;
      present.erase(uncertain);
      deleted.insert(uncertain);
      for (const KeyEntry& e : all) {
        if (e.key == uncertain) {
          present[e.key] = e.record;
          deleted.erase(e.key);
        }
      }
    }
    ASSERT_EQ(report.figures.keys.size(), 1u);
    ASSERT_EQ(report.figures.keys[0].entries, int32_t(present.size()));
    // A record and its key came and went together: no record without its key.
    ASSERT_EQ(report.figures.highest - report.figures.free_records, int32_t(present.size()));
    if (network) {
      h = kept;
    } else {
      StoreOpenJournaled(h, Path("K"));
      ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    }
    for (const auto& [k, number] : present) {
      int32_t r = 0;
      FindKey(h, 1, r, k);
      ASSERT_TRUE(StoreStatus.ok) << k;
      ASSERT_EQ(r, number) << k;
      std::string got(size_t(kLength), '\0');
      GetRecord(h, r, got.data());
      ASSERT_EQ(got, RecordOf(k));
    }
    for (const std::string& k : deleted) {
      int32_t r = 0;
      FindKey(h, 1, r, k);
      ASSERT_EQ(StoreStatus.error, kErrKeyNotFound) << k;
    }
    if (!network) {
      StoreClose(h);
      ASSERT_TRUE(StoreStatus.ok);
    }
  }
  if (network) {
    StoreClose(kept);
    ASSERT_TRUE(StoreStatus.ok);
  }
  EXPECT_FALSE(present.empty());
  EXPECT_GT(replays, 0);  // some kills did land inside an operation
  RecordProperty("journals_replayed", replays);
  }
};

TEST_F(KillTest, KilledJournaledWorkIsReplayedAtTheNextOpen) { Trials(false); }

TEST_F(KillTest, KilledWriterOnANetworkIsReplayedByTheNextReadOrLock) { Trials(true); }

}  // namespace
}  // namespace quillon::store::testing
