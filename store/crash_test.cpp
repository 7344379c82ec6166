// Crash tests with real kills: a journaled writer killed at random moments, and eight nodes
// sharing a store with some of them killed and restarted on the same node numbers. After
// each trial every live record is walked and compared with what the writers last committed.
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int32_t kLength = 40;
constexpr uint8_t kNameLength = 12;
constexpr uint8_t kGroupLength = 4;

void Nap(long micros) {
  timespec t{micros / 1000000, (micros % 1000000) * 1000};
  nanosleep(&t, nullptr);
}

// A record: its name (key 1) and version, so that a record found anywhere tells what it
// should be. Key 2 (duplicates) is the version's group.
std::string RecordOf(const std::string& name, int version) {
  char text[kLength + 1];
  std::snprintf(text, sizeof text, "%-12s v%08d", name.c_str(), version);
  std::string r(size_t(kLength), '.');
  r.replace(0, std::string(text).size(), text);
  return r;
}
bool Decode(const std::string& r, std::string& name, int& version) {
  char n[16];
  return std::sscanf(r.c_str(), "%12s v%8d", n, &version) == 2 && (name = n, true);
}
std::string NameKey(const std::string& name) {
  std::string k = name;
  k.resize(kNameLength, ' ');
  return k;
}
std::string GroupKey(int version) { return "g" + std::to_string(version % 7); }

struct Line {
  char kind = 0;  // b(egun) or c(ommitted)
  char op = 0;    // a(dd), p(ut), d(elete), i(ncrement)
  std::string name;
  int version = 0;
  int32_t record = 0;
  int node = 0;
};

void Say(int fd, const Line& l) {
  char text[128];
  const int n = std::snprintf(text, sizeof text, "%c %c %s %d %d %d\n", l.kind, l.op,
                              l.name.c_str(), l.version, int(l.record), l.node);
  if (write(fd, text, size_t(n)) != n) _exit(70);
}

std::vector<Line> ReadLines(int fd) {
  std::string all;
  char buf[8192];
  for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) all.append(buf, size_t(got));
  std::vector<Line> lines;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    if (end == std::string::npos) break;  // cut off by the kill: not said
    Line l;
    char name[64];
    int record = 0;
    if (std::sscanf(all.substr(at, end - at).c_str(), "%c %c %63s %d %d %d", &l.kind, &l.op,
                    name, &l.version, &record, &l.node) == 6) {
      l.name = name;
      l.record = record;
      lines.push_back(l);
    }
    at = end + 1;
  }
  return lines;
}

// The records named by key 1: name -> record number.
std::map<std::string, int32_t> Named(StoreHandle h) {
  std::map<std::string, int32_t> named;
  ClearKey(h, 1);
  for (;;) {
    int32_t r = 0;
    std::string k;
    NextKey(h, 1, r, k);
    if (!StoreStatus.ok) break;
    while (!k.empty() && k.back() == ' ') k.pop_back();
    named[k] = r;
  }
  return named;
}

// One change of a record with its keys, said before it starts and after it is done.
// Answers false when the store refused it (the caller stops).
bool Change(StoreHandle h, std::mt19937& rng, std::map<std::string, int32_t>& named,
            const std::string& fresh_name, int fd, int node) {
  const int pick = int(rng() % 10);
  Line l;
  l.node = node;
  if (named.size() < 8 || pick < 4) {
    l.op = 'a';
    l.name = fresh_name;
    l.version = int(rng() % 1000);
    l.kind = 'b';
    Say(fd, l);
    AddRecord(h, l.record, RecordOf(l.name, l.version).data());
    if (!StoreStatus.ok) return false;
    AddKey(h, 1, l.record, NameKey(l.name));
    if (!StoreStatus.ok) return false;
    AddKey(h, 2, l.record, GroupKey(l.version));
    if (!StoreStatus.ok) return false;
    named[l.name] = l.record;
  } else {
    auto it = named.begin();
    std::advance(it, long(rng() % named.size()));
    l.name = it->first;
    l.record = it->second;
    std::string old(size_t(kLength), '\0');
    GetRecord(h, l.record, old.data());
    std::string name;
    int version = 0;
    if (!StoreStatus.ok || !Decode(old, name, version) || name != l.name) _exit(72);
    l.op = pick < 7 ? 'p' : 'd';
    l.version = l.op == 'p' ? version + 1 : version;
    l.kind = 'b';
    Say(fd, l);
    // A writer killed in the middle of its change may have taken this entry already.
    DeleteKey(h, 2, l.record, GroupKey(version));
    if (!StoreStatus.ok && StoreStatus.error != kErrDeleteKeyMissing) return false;
    if (l.op == 'p') {
      PutRecord(h, l.record, RecordOf(l.name, l.version).data());
      if (!StoreStatus.ok) return false;
      AddKey(h, 2, l.record, GroupKey(l.version));
      if (!StoreStatus.ok) return false;
    } else {
      DeleteKey(h, 1, l.record, NameKey(l.name));
      if (!StoreStatus.ok) return false;
      DeleteRecord(h, l.record);
      if (!StoreStatus.ok) return false;
      named.erase(it);
    }
  }
  l.kind = 'c';
  Say(fd, l);
  return true;
}

// What the writers committed, and the changes that were begun but not said done.
struct Committed {
  std::map<std::string, std::pair<int, int32_t>> live;  // name -> (version, record)
  // In flight: every version the record may hold (-1: none). A writer killed after its
  // unit committed but before it said so leaves its version, which the next writer may
  // change in turn and be killed too: each begun change adds what it would leave.
  std::map<std::string, std::set<int>> in_flight;
  void Apply(const std::vector<Line>& lines) {
    for (const Line& l : lines) {
      if (l.op == 'i') continue;
      if (l.kind == 'b') {
        std::set<int>& may = in_flight[l.name];
        if (may.empty()) {
          auto it = live.find(l.name);
          may.insert(it == live.end() ? -1 : it->second.first);
        }
        may.insert(l.op == 'd' ? -1 : l.version);
        continue;
      }
      in_flight.erase(l.name);
      if (l.op == 'd') {
        live.erase(l.name);
      } else {
        live[l.name] = {l.version, l.record};
      }
    }
  }
};

// Every live record walked: a record whose change was committed equals its last committed
// version and is found by both keys; a record changed in flight holds one of the versions
// its changes began from or would leave. Then what the interrupted changes left is removed,
// so that the next trial starts from committed work only. Answers the disagreements found.
std::vector<std::string> Verify(StoreHandle h, const std::string& name, Committed& c) {
  std::vector<std::string> bad;
  std::vector<std::pair<int32_t, std::string>> records;
  std::string error;
  if (!ReadLiveRecords(name, records, error)) return {error};
  std::vector<KeyEntry> names, groups;
  if (!ReadKeyEntries(name, 1, names, error) || !ReadKeyEntries(name, 2, groups, error)) {
    return {error};
  }
  std::set<std::pair<std::string, int32_t>> name_entries, group_entries;
  for (const KeyEntry& e : names) name_entries.insert({e.key, e.record});
  for (const KeyEntry& e : groups) group_entries.insert({e.key, e.record});
  std::map<std::string, std::vector<int32_t>> seen;
  for (const auto& [n, bytes] : records) {
    std::string rec_name;
    int version = 0;
    if (!Decode(bytes, rec_name, version)) {
      bad.push_back("record " + std::to_string(n) + " is not a record the writers wrote");
      continue;
    }
    seen[rec_name].push_back(n);
    if (c.in_flight.count(rec_name) != 0) {
      if (c.in_flight[rec_name].count(version) == 0) {
        bad.push_back("record " + std::to_string(n) + " of " + rec_name + " holds version " +
                      std::to_string(version) + ", neither before nor after its changes");
      }
      continue;
    }
    auto it = c.live.find(rec_name);
    if (it == c.live.end()) {
      bad.push_back("record " + std::to_string(n) + " of " + rec_name + " is live, but deleted");
    } else if (it->second.second != n || it->second.first != version) {
      bad.push_back("record " + std::to_string(n) + " of " + rec_name + " holds version " +
                    std::to_string(version) + ", committed " + std::to_string(it->second.first));
    }
  }
  for (const auto& [rec_name, vr] : c.live) {
    if (c.in_flight.count(rec_name) != 0) continue;
    if (seen[rec_name] != std::vector<int32_t>{vr.second}) {
      bad.push_back(rec_name + " committed as record " + std::to_string(vr.second) +
                    " is not live there alone");
    }
    // The counter keeps the group it was made with.
    const int group = rec_name == "COUNTER" ? 0 : vr.first;
    if (name_entries.count({NameKey(rec_name), vr.second}) == 0 ||
        group_entries.count({GroupKey(group), vr.second}) == 0) {
      bad.push_back(rec_name + " (record " + std::to_string(vr.second) + ") lacks a key");
    }
  }
  // The interrupted changes are cleared away: records, and entries naming them.
  StoreLock(h);
  for (const auto& [rec_name, ignored] : c.in_flight) {
    for (const KeyEntry& e : names) {
      if (e.key == NameKey(rec_name)) DeleteKey(h, 1, e.record, e.key);
    }
    for (int32_t n : seen[rec_name]) {
      for (const KeyEntry& e : groups) {
        if (e.record == n) DeleteKey(h, 2, e.record, e.key);
      }
      DeleteRecord(h, n);
    }
    c.live.erase(rec_name);
  }
  StoreUnlock(h);
  if (!StoreStatus.ok) bad.push_back("clearing the interrupted changes: " +
                                     std::to_string(StoreStatus.error));
  c.in_flight.clear();
  return bad;
}

class CrashTest : public StoreTest {
 protected:
  void EightNodes(bool journaled, int trials, int& damaged, int& kills);
  void MakeStore(const std::string& name) {
    for (const char* ext : {".DAT", ".IX", ".DIA"}) std::filesystem::remove(Path(name) + ext);
    if (TheEngine().cache.head == nullptr) {
      ASSERT_GE(Cache(16), 8);
    }
    StoreHandle h = nullptr;
    Create(h, name, kLength, {{kNameLength, 0}, {kGroupLength, 1}});
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    StoreLock(h);
    int32_t counter = 0;
    AddRecord(h, counter, RecordOf("COUNTER", 0).data());
    AddKey(h, 1, counter, NameKey("COUNTER"));
    AddKey(h, 2, counter, GroupKey(0));
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    StoreClose(h);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
  }
};

// A journaled writer adding, putting and deleting records with their keys, unlocking and
// locking again between some of its changes, killed at a random moment in each trial. The
// next open replays what it left; the store passes check and every live record is what the
// writer last committed for it.
TEST_F(CrashTest, AKilledJournaledWriterLeavesWhatItCommitted) {
  const int trials = kSanitized ? 60 : 300;
  MakeStore("C");
  const std::string name = Path("C");
  Committed c;
  c.live["COUNTER"] = {0, 1};
  std::mt19937 rng(1414);
  int replays = 0;
  std::vector<std::string> disagreements;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(trial);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      BecomeNode(0, 12);
      StoreHandle h = nullptr;
      StoreOpenJournaled(h, name);
      if (!StoreStatus.ok) _exit(73);
      StoreLock(h);
      std::map<std::string, int32_t> named = Named(h);
      named.erase("COUNTER");
      std::mt19937 work{unsigned(trial)};
      for (int seq = 0;; ++seq) {
        if (!Change(h, work, named, "T" + std::to_string(trial) + "-" + std::to_string(seq),
                    fds[1], 0)) {
          _exit(74);
        }
        if (work() % 3 == 0) {
          StoreUnlock(h);
          StoreLock(h);
          if (!StoreStatus.ok) _exit(75);
        }
      }
    }
    close(fds[1]);
    Nap(long(200 + rng() % 8000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
    c.Apply(ReadLines(fds[0]));
    close(fds[0]);
    const std::string dia = Bytes(Path("C.DIA"));
    if (dia.size() > 1 && !EmptyJournal(dia)) ++replays;
    StoreHandle h = nullptr;
    StoreOpenJournaled(h, name);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    const CheckReport r = CheckStore(name);
    for (const std::string& p : r.problems) disagreements.push_back("check: " + p);
    for (const std::string& d : Verify(h, name, c)) disagreements.push_back(d);
    StoreClose(h);
    ASSERT_TRUE(StoreStatus.ok);
    ASSERT_TRUE(disagreements.empty()) << disagreements.front();
  }
  EXPECT_GT(replays, 0);
  RecordProperty("journals_replayed", replays);
  RecordProperty("records_live", int(c.live.size()));
}

// Eight nodes, each one process with its own node number: lock, read the counter, put it
// back one higher, add or change or delete a record with its keys, unlock. Now and then
// one to three of them are killed and started again on the same node numbers. No two
// committed increments may see the same counter (a node working from stale headers or
// pages would), and after each trial every record is what its writer committed. Without
// the journal a node killed under the lock leaves the ModifiedMark set: every node must be
// refused from then on (the damage is reported), never clear it.
void NodeMain(const std::string& name, int node, bool journaled, int fd, unsigned seed) {
  static volatile sig_atomic_t stop = 0;
  signal(SIGUSR1, [](int) { stop = 1; });
  BecomeNode(int16_t(node), 12);
  if (!StoreStatus.ok) _exit(71);
  StoreHandle h = nullptr;
  for (int i = 0; i < 20000; ++i) {
    if (journaled) {
      StoreOpenJournaled(h, name);
    } else {
      StoreOpen(h, name);
    }
    if (StoreStatus.ok || ErrorClass() != 2) break;
    Nap(200);
  }
  if (StoreStatus.error == kErrOpenRefused) _exit(40);  // the damage is reported
  if (!StoreStatus.ok) _exit(41);
  std::mt19937 rng(seed);
  for (int seq = 0; !stop; ++seq) {
    int tries = 0;
    for (StoreLock(h); !StoreStatus.ok && ErrorClass() == 2 && tries < 200000; ++tries) {
      Nap(100 + long(rng() % 300));
      StoreLock(h);
    }
    if (StoreStatus.error == kErrOpenRefused) _exit(40);
    if (!StoreStatus.ok) _exit(42);
    std::map<std::string, int32_t> named = Named(h);
    named.erase("COUNTER");
    const int32_t counter_record = 1;
    std::string bytes(size_t(kLength), '\0');
    GetRecord(h, counter_record, bytes.data());
    std::string counter_name;
    int counter = 0;
    if (!StoreStatus.ok || !Decode(bytes, counter_name, counter)) _exit(43);
    Line l{'b', 'i', "COUNTER", counter + 1, counter_record, node};
    Say(fd, l);
    PutRecord(h, counter_record, RecordOf("COUNTER", counter + 1).data());
    if (!StoreStatus.ok) _exit(44);
    l.kind = 'c';
    Say(fd, l);
    if (!Change(h, rng, named, "N" + std::to_string(seed) + "-" + std::to_string(seq), fd,
                node)) {
      std::fprintf(stderr, "node %d: a change failed with %u\n", node, StoreStatus.error);
      _exit(45);
    }
    StoreUnlock(h);
    if (!StoreStatus.ok) _exit(46);
  }
  StoreClose(h);
  _exit(StoreStatus.ok ? 0 : 47);
}

void CrashTest::EightNodes(bool journaled, int trials, int& damaged, int& kills) {
  constexpr int kNodes = 8;
  const std::string name = Path("M");
  std::mt19937 rng(journaled ? 88 : 89);
  Committed c;  // over all trials, since the store was made
  c.live["COUNTER"] = {0, 1};
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(trial);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pids[kNodes + 1] = {};
    unsigned starts = 0;
    auto start = [&](int node) {
      const unsigned seed = unsigned(trial * 32) + starts++;  // one per process: its names
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        NodeMain(name, node, journaled, fds[1], seed);
      }
      pids[node] = pid;
    };
    for (int node = 1; node <= kNodes; ++node) start(node);
    for (int round = 0; round < 4; ++round) {
      Nap(long(5000 + rng() % 30000));
      const int victims = 1 + int(rng() % 3);
      for (int v = 0; v < victims; ++v) {
        const int node = 1 + int(rng() % kNodes);
        kill(pids[node], SIGKILL);
        waitpid(pids[node], nullptr, 0);
        ++kills;
        start(node);  // the same node number again
      }
    }
    Nap(20000);
    for (int node = 1; node <= kNodes; ++node) kill(pids[node], SIGUSR1);
    close(fds[1]);
    std::vector<Line> lines = ReadLines(fds[0]);
    close(fds[0]);
    bool refused = false;
    for (int node = 1; node <= kNodes; ++node) {
      int status = 0;
      ASSERT_EQ(waitpid(pids[node], &status, 0), pids[node]);
      ASSERT_TRUE(WIFEXITED(status)) << "node " << node;
      const int code = WEXITSTATUS(status);
      if (code == 40) refused = true;
      ASSERT_TRUE(code == 0 || code == 40) << "node " << node << " ended with " << code;
    }
    // No two committed increments saw the same counter.
    std::set<int> increments;
    int last = 0;
    for (const Line& l : lines) {
      if (l.op != 'i' || l.kind != 'c') continue;
      ASSERT_TRUE(increments.insert(l.version).second)
          << "counter " << l.version << " committed twice (node " << l.node << ")";
      last = std::max(last, l.version);
    }
    std::string counter_bytes = Bytes(name + ".DAT").substr(size_t(kLength), size_t(kLength));
    std::string counter_name;
    int counter = 0;
    ASSERT_TRUE(Decode(counter_bytes, counter_name, counter));
    ASSERT_GE(counter, last);
    ASSERT_LE(counter, last + 1);  // one increment in flight when a node was killed
    const bool mark = Bytes(name + ".DAT")[20] != 0;
    if (!journaled && mark) {
      // A node died under the lock: every node after it was refused; none cleared the mark.
      ++damaged;
      ASSERT_TRUE(refused) << "the mark is set but no node was refused";
      MakeStore("M");
      c = Committed{};
      c.live["COUNTER"] = {0, 1};
      continue;
    }
    ASSERT_FALSE(mark);
    ASSERT_FALSE(refused);
    StoreHandle h = nullptr;
    StoreOpenJournaled(h, name);  // replays a journal a killed node left
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    const CheckReport r = CheckStore(name);
    ASSERT_TRUE(r.Clean()) << r.problems.front();
    c.Apply(lines);
    c.live["COUNTER"] = {counter, 1};
    const std::vector<std::string> bad = Verify(h, name, c);
    StoreClose(h);
    ASSERT_TRUE(StoreStatus.ok);
    ASSERT_TRUE(bad.empty()) << bad.front();
  }
}

// A single-user writer, whose appended and put records are held back and written many at
// a time, killed at a random moment: every whole slot of the data file holds a version of
// its own record (nothing lands in another record's slot, nothing is torn but the last
// slot), and a store left without its ModifiedMark passes check.
TEST_F(CrashTest, AKilledSingleUserWriterLeavesEverySlotItsOwnRecord) {
  constexpr int32_t kSlot = 64;
  const int trials = kSanitized ? 15 : 60;
  auto record = [](int32_t number, int version) {
    char text[32];
    std::snprintf(text, sizeof text, "R%08d v%06d", number, version);
    std::string r(size_t(kSlot), char('a' + number % 26));
    r.replace(0, std::string(text).size(), text);
    return r;
  };
  std::mt19937 rng(2718);
  int marked = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(trial);
    const std::string name = Path("H" + std::to_string(trial));
    StoreHandle h = nullptr;
    KeyDescriptor d[kMaxKeys] = {{8, 0}};
    StoreCreate(h, name, kSlot, 1, d);
    ASSERT_TRUE(StoreStatus.ok) << StoreStatus.error;
    StoreClose(h);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      BecomeNode(0, 64);
      StoreOpen(h, name);
      if (!StoreStatus.ok) _exit(73);
      StoreLock(h);
      std::mt19937 work{unsigned(trial)};
      for (int32_t i = 1;; ++i) {
        int32_t n = 0;
        AddRecord(h, n, record(i, 0).data());
        char key[16];
        std::snprintf(key, sizeof key, "%08d", i);
        AddKey(h, 1, n, std::string(key, 8));
        if (!StoreStatus.ok || n != i) _exit(74);
        const int32_t some = int32_t(1 + work() % uint32_t(i));
        PutRecord(h, some, record(some, int(work() % 1000000)).data());
        if (i % 700 == 0) {
          StoreUnlock(h);
          StoreLock(h);
        }
        if (!StoreStatus.ok) _exit(75);
      }
    }
    Nap(long(2000 + rng() % 60000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
    const std::string dat = Bytes(name + ".DAT");
    const size_t slots = dat.size() / kSlot;
    int wrong = 0;
    for (size_t n = 1; n < slots; ++n) {
      char expected[24];
      std::snprintf(expected, sizeof expected, "R%08d v", int(n));
      const std::string fill(kSlot - 17, char('a' + n % 26));
      wrong += dat.compare(n * kSlot, 11, expected) != 0 ||
               dat.compare(n * kSlot + 17, kSlot - 17, fill) != 0;
    }
    EXPECT_EQ(wrong, 0) << slots << " slots";
    if (dat.size() > 20 && dat[20] != 0) {
      ++marked;
    } else {
      EXPECT_TRUE(CheckStore(name).Clean());
    }
  }
  EXPECT_GT(marked, 0);  // the kills came in the middle of the work
}

TEST_F(CrashTest, EightNodesKilledAndRestartedKeepEveryCommittedChange) {
  const int trials = kSanitized ? 2 : 8;
  for (bool journaled : {true, false}) {
    SCOPED_TRACE(journaled ? "journaled" : "not journaled");
    MakeStore("M");
    int damaged = 0, kills = 0;
    EightNodes(journaled, trials, damaged, kills);
    if (HasFatalFailure()) return;
    EXPECT_GT(kills, 0);
    RecordProperty(journaled ? "journaled_kills" : "kills", kills);
    if (!journaled) RecordProperty("damage_reported", damaged);
  }
}

}  // namespace
}  // namespace quillon::store::testing
