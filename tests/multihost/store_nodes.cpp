// Nodes sharing one store, for the runs across hosts (scripts/nfs-rig): each node takes the
// write lock, adds 1 to a counter, adds a record with two keys or deletes one it added,
// and unlocks. Every node logs each operation before it starts ("T") and once its unlock
// came back ("C"), so that `verify` can tell what was committed, even of nodes killed
// in the middle.
//
//   store_nodes init DIR [--journaled]
//   store_nodes run DIR --nodes FIRST-LAST --ops N --logs LOGDIR [--type 2|6] [--journaled]
//               [--kills K] [--start-at EPOCH-SECONDS] [--retry-wait FIRST:MOST]
//   store_nodes verify DIR --logs LOGDIR [--kills K]
//   store_nodes direct DIR write|read
//
// `run` forks one process per node and prints "ops N seconds S" (from the common start to
// the last node's end). With --kills it kills K nodes at random moments (SIGKILL) and
// starts each again, which goes on where its log ends. `verify` exits 0 when every
// committed increment is counted once, every committed record is there under both keys and
// no deleted record is back; an operation a kill cut off may have happened or not.
// `direct write` writes a file in DIR past the host's cache at odd offsets, of odd lengths,
// from odd buffer addresses, and reads it back; `direct read` (on another host) reads it
// past the cache and through it: the same bytes and length everywhere, or exit 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/heap.h"
#include "store/store.h"

namespace {

namespace qs = quillon::store;

constexpr int kRecordLength = 48;
constexpr int kKeyLength = 10;
const char* const kCounterKey = "COUNTER";

struct Options {
  std::string dir, logs;
  int first = 1, last = 1, ops = 100, type = 2, kills = 0;
  bool journaled = false;
  double start_at = 0;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "store_nodes: %s\n", what.c_str());
  std::exit(2);
}

[[noreturn]] void DieStore(const std::string& what) {
  Die(what + ": error " + std::to_string(qs::StoreStatus.error));
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Nap(long micros) {
  timespec t{micros / 1000000, (micros % 1000000) * 1000};
  nanosleep(&t, nullptr);
}

std::string StoreName(const Options& o) { return o.dir + "/NODES"; }
std::string Key1(int node, int seq) {
  char k[16];
  std::snprintf(k, sizeof k, "A%03d%06d", node, seq);
  return k;
}
std::string Key2(int node, int seq) {
  char k[16];
  std::snprintf(k, sizeof k, "B%06d%03d", seq, node);
  return k;
}
std::string Contents(int node, int seq) { return "record of node " + Key1(node, seq); }

void Engine(int type, int node) {
  quillon::platform::heap::Reset(size_t(16) << 20);
  qs::StoreEngineStart();
  if (type != 0) {
    qs::SetNetworkType(uint8_t(type));
    if (type == 2) qs::SetNodeNumber(int16_t(node));
    // Type 6 takes the node number from the digits that end the machine name, plus 1.
    if (type == 6) setenv("QUILLON_MACHINE_NAME", ("RIG" + std::to_string(node - 1)).c_str(), 1);
  }
  qs::StoreInit(type != 0);
  if (!qs::StoreStatus.ok) DieStore("StoreInit");
  if (qs::AllocPageBuffer(int32_t(quillon::platform::heap::MemAvail() / 2)) < 8) Die("cache");
}

// How long a node waits between tries of a lock another node holds: from `first_wait`
// microseconds, doubling to `most_wait` (--retry-wait FIRST:MOST).
long first_wait = 50, most_wait = 4000;

// Retries what fails for a passing reason (a lock held by another node), as callers do,
// waiting longer after each try (up to 4 ms by default): on a network every try is a round
// trip to the server, and nodes that keep asking slow the holder down.
template <typename F>
bool Retried(F op) {
  static std::mt19937 jitter{uint32_t(getpid())};
  long wait = first_wait;
  for (int i = 0; i < 200000; ++i) {
    op();
    if (qs::StoreStatus.ok) return true;
    if (qs::ErrorClass() != 2) return false;
    if (i < 2) continue;
    Nap(wait / 2 + long(jitter() % uint32_t(wait)));
    wait = std::min(wait * 2, most_wait);
  }
  return false;
}

void Open(const Options& o, qs::StoreHandle& h) {
  if (!Retried([&] {
        if (o.journaled) {
          qs::StoreOpenJournaled(h, StoreName(o));
        } else {
          qs::StoreOpen(h, StoreName(o));
        }
      })) {
    DieStore("open");
  }
}

int Init(const Options& o) {
  Engine(0, 0);
  qs::KeyDescriptor d[qs::kMaxKeys] = {};
  d[0] = {kKeyLength, 0};
  d[1] = {kKeyLength, 0};
  qs::StoreHandle h = nullptr;
  qs::StoreCreate(h, StoreName(o), kRecordLength, 2, d);
  if (!qs::StoreStatus.ok) DieStore("create");
  qs::StoreLock(h);
  std::string rec(kRecordLength, '\0');
  rec.replace(0, std::strlen(kCounterKey), kCounterKey);
  int32_t r = 0;
  qs::AddRecord(h, r, rec.data());
  if (qs::StoreStatus.ok) qs::AddKey(h, 1, r, kCounterKey);
  if (qs::StoreStatus.ok) qs::StoreUnlock(h);
  if (qs::StoreStatus.ok) qs::StoreClose(h);
  if (!qs::StoreStatus.ok) DieStore("counter record");
  return 0;
}

// One node's log, as far as it got.
struct NodeLog {
  int next_seq = 0;
  std::set<int> live;       // own committed adds not deleted since
  std::set<int> in_doubt;   // records an operation cut off may have added or deleted
};

struct Entry {
  char kind;  // 'T' tried, 'C' committed
  int seq;
  char op;    // 'A' add, 'D' delete
  int target;
};

std::vector<Entry> ReadLog(const std::string& path) {
  std::vector<Entry> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Entry e{};
    if (std::sscanf(line.c_str(), "%c %d %c %d", &e.kind, &e.seq, &e.op, &e.target) == 4) {
      out.push_back(e);
    }
  }
  return out;
}

std::string LogPath(const Options& o, int node) {
  return o.logs + "/node" + std::to_string(node) + ".log";
}

// What a node's log says: committed operations, and at most one cut off at its end (or
// before each restart).
struct Outcome {
  int committed = 0, cut_off = 0;
  std::map<std::string, int> present;  // key1 -> seq of records that must be there
  std::set<std::string> absent;        // key1 of records that must not be there
  std::set<std::string> either;        // key1 of records a cut-off operation touched
};

void Replay(const std::vector<Entry>& log, int node, Outcome& out, NodeLog* state) {
  const Entry* tried = nullptr;
  auto settle_cut_off = [&] {
    if (tried == nullptr) return;
    out.cut_off += 1;
    out.either.insert(Key1(node, tried->target));
    out.present.erase(Key1(node, tried->target));
    out.absent.erase(Key1(node, tried->target));
    if (state != nullptr) {
      state->live.erase(tried->target);
      state->in_doubt.insert(tried->target);
    }
    tried = nullptr;
  };
  for (const Entry& e : log) {
    if (state != nullptr) state->next_seq = std::max(state->next_seq, e.seq + 1);
    if (e.kind == 'T') {
      settle_cut_off();
      tried = &e;
      continue;
    }
    if (tried == nullptr || tried->seq != e.seq) continue;
    tried = nullptr;
    out.committed += 1;
    const std::string k = Key1(node, e.target);
    if (e.op == 'A') {
      out.present[k] = e.target;
      if (state != nullptr) state->live.insert(e.target);
    } else {
      out.present.erase(k);
      out.absent.insert(k);
      if (state != nullptr) state->live.erase(e.target);
    }
  }
  settle_cut_off();
}

void AppendLog(int fd, char kind, int seq, char op, int target) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%c %d %c %d\n", kind, seq, op, target);
  if (write(fd, line, size_t(n)) != n) Die("log write");
}

// One node: goes on from where its log ends until it holds `ops` tried operations.
int Node(const Options& o, int node) {
  Outcome ignored;
  NodeLog state;
  Replay(ReadLog(LogPath(o, node)), node, ignored, &state);
  const int fd = open(LogPath(o, node).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) Die("log open");
  Engine(o.type, node);
  qs::StoreHandle h = nullptr;
  Open(o, h);
  std::mt19937 rng(uint32_t(node) * 7919u + uint32_t(state.next_seq));
  std::string rec(kRecordLength, '\0');
  for (int seq = state.next_seq; seq < o.ops; ++seq) {
    const bool remove = !state.live.empty() && rng() % 3 == 0;
    int target = seq;
    if (remove) {
      auto it = state.live.begin();
      std::advance(it, long(rng() % state.live.size()));
      target = *it;
    }
    AppendLog(fd, 'T', seq, remove ? 'D' : 'A', target);
    if (!Retried([&] { qs::StoreLock(h); })) DieStore("lock");
    int32_t r = 0;
    qs::FindKey(h, 1, r, kCounterKey);
    if (!qs::StoreStatus.ok) DieStore("counter key");
    qs::GetRecord(h, r, rec.data());
    if (!qs::StoreStatus.ok) DieStore("counter read");
    uint32_t count;
    std::memcpy(&count, &rec[16], 4);
    ++count;
    std::memcpy(&rec[16], &count, 4);
    qs::PutRecord(h, r, rec.data());
    if (!qs::StoreStatus.ok) DieStore("counter write");
    qs::StoreBeginUnit(h);
    if (remove) {
      int32_t victim = 0;
      qs::FindKey(h, 1, victim, Key1(node, target));
      if (!qs::StoreStatus.ok) DieStore("find " + Key1(node, target) + " to delete");
      qs::DeleteKey(h, 1, victim, Key1(node, target));
      if (qs::StoreStatus.ok) qs::DeleteKey(h, 2, victim, Key2(node, target));
      if (qs::StoreStatus.ok) qs::DeleteRecord(h, victim);
      if (!qs::StoreStatus.ok) DieStore("delete " + Key1(node, target));
    } else {
      std::string added(kRecordLength, '\0');
      const std::string text = Contents(node, seq);
      added.replace(0, text.size(), text);
      int32_t n = 0;
      qs::AddRecord(h, n, added.data());
      if (qs::StoreStatus.ok) qs::AddKey(h, 1, n, Key1(node, seq));
      if (qs::StoreStatus.ok) qs::AddKey(h, 2, n, Key2(node, seq));
      if (!qs::StoreStatus.ok) DieStore("add " + Key1(node, seq));
    }
    qs::StoreEndUnit(h);
    if (!qs::StoreStatus.ok) DieStore("end of unit");
    qs::StoreUnlock(h);
    if (!qs::StoreStatus.ok) DieStore("unlock");
    AppendLog(fd, 'C', seq, remove ? 'D' : 'A', target);
    if (remove) {
      state.live.erase(target);
    } else {
      state.live.insert(seq);
    }
  }
  qs::StoreClose(h);
  if (!qs::StoreStatus.ok) DieStore("close");
  close(fd);
  return 0;
}

pid_t StartNode(const Options& o, int node) {
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    std::fflush(nullptr);
    _exit(Node(o, node));
  }
  return pid;
}

int Run(const Options& o) {
  while (o.start_at > 0 && Now() < o.start_at) Nap(2000);
  const double t0 = Now();
  std::map<pid_t, int> running;
  for (int n = o.first; n <= o.last; ++n) running[StartNode(o, n)] = n;
  std::mt19937 rng(uint32_t(o.first) * 131u + uint32_t(getpid()));
  int kills = 0, failed = 0;
  while (!running.empty()) {
    if (kills < o.kills) {
      Nap(1000000 + long(rng() % 3000000));  // spread over the run, past the nodes' start
      int status = 0;
      pid_t done;
      while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        running.erase(done);
      }
      if (running.empty()) break;
      auto it = running.begin();
      std::advance(it, long(rng() % running.size()));
      const int node = it->second;
      kill(it->first, SIGKILL);
      waitpid(it->first, &status, 0);
      running.erase(it);
      ++kills;
      running[StartNode(o, node)] = node;
      continue;
    }
    int status = 0;
    const pid_t done = waitpid(-1, &status, 0);
    if (done < 0) break;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "store_nodes: node %d failed\n", running[done]);
      ++failed;
    }
    running.erase(done);
  }
  const double seconds = Now() - t0;
  std::printf("ops %d seconds %.3f kills %d\n", (o.last - o.first + 1) * o.ops, seconds, kills);
  return failed == 0 ? 0 : 1;
}

int Verify(const Options& o) {
  Outcome all;
  int nodes = 0;
  for (int node = 1; node <= 250; ++node) {
    std::vector<Entry> log = ReadLog(LogPath(o, node));
    if (log.empty()) continue;
    ++nodes;
    Replay(log, node, all, nullptr);
  }
  if (nodes == 0) Die("no node logs in " + o.logs);
  Engine(0, 0);
  qs::StoreHandle h = nullptr;
  Open(o, h);
  int faults = 0;
  auto fault = [&](const std::string& what) {
    if (++faults <= 20) std::printf("FAULT: %s\n", what.c_str());
  };
  std::string rec(kRecordLength, '\0');
  int32_t r = 0;
  qs::FindKey(h, 1, r, kCounterKey);
  if (qs::StoreStatus.ok) qs::GetRecord(h, r, rec.data());
  if (!qs::StoreStatus.ok) DieStore("counter");
  uint32_t count;
  std::memcpy(&count, &rec[16], 4);
  if (count < uint32_t(all.committed) || count > uint32_t(all.committed + all.cut_off)) {
    fault("counter " + std::to_string(count) + ", committed increments " +
          std::to_string(all.committed) + " (+" + std::to_string(all.cut_off) + " cut off): " +
          std::to_string(int64_t(all.committed) - count) + " lost");
  }
  int missing = 0, back = 0;
  for (const auto& [k1, seq] : all.present) {
    const int node = std::atoi(k1.substr(1, 3).c_str());
    int32_t a = 0, b = 0;
    qs::FindKey(h, 1, a, k1);
    const bool found1 = qs::StoreStatus.ok;
    qs::FindKey(h, 2, b, Key2(node, seq));
    const bool found2 = qs::StoreStatus.ok;
    if (!found1 || !found2 || a != b) {
      ++missing;
      fault("committed record " + k1 + (found1 ? "" : " not under key 1") +
            (found2 ? "" : " not under key 2") + (found1 && found2 && a != b ? " keys differ" : ""));
      continue;
    }
    qs::GetRecord(h, a, rec.data());
    if (!qs::StoreStatus.ok || rec.compare(0, Contents(node, seq).size(), Contents(node, seq)) != 0) {
      ++missing;
      fault("record " + k1 + " holds something else");
    }
  }
  for (const std::string& k1 : all.absent) {
    int32_t a = 0;
    qs::FindKey(h, 1, a, k1);
    if (qs::StoreStatus.ok) {
      ++back;
      fault("deleted record " + k1 + " is back");
    }
  }
  const int32_t used = qs::UsedRecords(h);
  const int32_t least = 1 + int32_t(all.present.size());
  if (used < least || used > least + int32_t(all.either.size())) {
    fault("store holds " + std::to_string(used) + " records, " + std::to_string(least) +
          " expected (+" + std::to_string(all.either.size()) + " in doubt)");
  }
  qs::StoreClose(h);
  std::printf("verify: %d nodes, %d committed, %d cut off, counter %u, %d records missing, "
              "%d deleted back, %d faults\n",
              nodes, all.committed, all.cut_off, count, missing, back, faults);
  return faults == 0 ? 0 : 1;
}

// Offsets, lengths and buffer offsets that no block size divides, up to a transfer's most.
struct Transfer {
  uint32_t at;
  uint16_t length;
  uint32_t from;  // into the buffer
};
constexpr Transfer kTransfers[] = {{0, 1, 1}, {1, 3, 3}, {511, 2, 5}, {4095, 4099, 7},
                                   {9001, 48, 511}, {13, 13, 4097}, {20000, 65535, 3}};

uint8_t Pattern(uint32_t at) { return uint8_t((at * 7 + at / 251) ^ 0x5A); }

// What the file holds after every transfer, and its length.
std::vector<uint8_t> DirectImage() {
  std::vector<uint8_t> image;
  for (const Transfer& t : kTransfers) {
    if (image.size() < t.at + t.length) image.resize(t.at + t.length, 0);
    for (uint32_t i = 0; i < t.length; ++i) image[t.at + i] = Pattern(t.at + i);
  }
  return image;
}

// Reads the whole file through `h` into a buffer at an odd address and compares.
bool SameAsImage(quillon::platform::dos::Handle h, const std::vector<uint8_t>& image,
                 const char* how) {
  namespace dos = quillon::platform::dos;
  uint32_t length = 0;
  if (dos::FileLength(h, length) != dos::kOk || length != image.size()) {
    std::printf("direct: %s length %u, %zu written\n", how, length, image.size());
    return false;
  }
  std::vector<uint8_t> buffer(image.size() + 16);
  for (uint32_t at = 0; at < image.size();) {
    const uint16_t piece = uint16_t(std::min<size_t>(65535 - 8, image.size() - at));
    uint16_t got = 0;
    if (dos::ReadAt(h, at, buffer.data() + 1 + at, piece, got) != dos::kOk || got != piece) {
      std::printf("direct: %s read at %u failed (%s)\n", how, at,
                  dos::LastHostError().Text().c_str());
      return false;
    }
    at += piece;
  }
  if (std::memcmp(buffer.data() + 1, image.data(), image.size()) != 0) {
    std::printf("direct: %s read other bytes than were written\n", how);
    return false;
  }
  return true;
}

int Direct(const std::string& dir, const std::string& phase) {
  namespace dos = quillon::platform::dos;
  const std::string path = dir + "/DIRECT.TST";
  const std::vector<uint8_t> image = DirectImage();
  dos::Handle h = dos::kNoHandle;
  if (phase == "write") {
    if (dos::Create(path, 0, h) != dos::kOk) Die("create " + path);
    if (!dos::TransferPastCache(h)) Die("no direct transfers on " + dir);
    std::vector<uint8_t> buffer(65535 + 8192);
    for (const Transfer& t : kTransfers) {
      for (uint32_t i = 0; i < t.length; ++i) buffer[t.from + i] = Pattern(t.at + i);
      uint16_t put = 0;
      if (dos::WriteAt(h, t.at, buffer.data() + t.from, t.length, put) != dos::kOk ||
          put != t.length) {
        Die("direct write of " + std::to_string(t.length) + " at " + std::to_string(t.at) +
            ": " + dos::LastHostError().Text());
      }
    }
    const bool same = SameAsImage(h, image, "past the cache, same handle");
    dos::Close(h);
    return same ? 0 : 1;
  }
  if (phase != "read") Die("direct write|read");
  bool same = true;
  for (const bool past : {true, false}) {
    if (dos::Open(path, dos::kReadWrite | dos::kDenyNone, h) != dos::kOk) Die("open " + path);
    if (past && !dos::TransferPastCache(h)) Die("no direct transfers on " + dir);
    same = SameAsImage(h, image, past ? "past the cache" : "through the cache") && same;
    dos::Close(h);
  }
  return same ? 0 : 1;
}

Options Parse(int argc, char** argv, int from) {
  Options o;
  if (from >= argc) Die("no store directory");
  o.dir = argv[from++];
  for (int i = from; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--journaled") {
      o.journaled = true;
    } else if (a == "--nodes") {
      const std::string v = value();
      if (std::sscanf(v.c_str(), "%d-%d", &o.first, &o.last) != 2) o.last = o.first = std::atoi(v.c_str());
    } else if (a == "--ops") {
      o.ops = std::atoi(value().c_str());
    } else if (a == "--type") {
      o.type = std::atoi(value().c_str());
    } else if (a == "--kills") {
      o.kills = std::atoi(value().c_str());
    } else if (a == "--logs") {
      o.logs = value();
    } else if (a == "--retry-wait") {
      if (std::sscanf(value().c_str(), "%ld:%ld", &first_wait, &most_wait) != 2 || first_wait < 1 ||
          most_wait < first_wait) {
        Die("--retry-wait FIRST:MOST microseconds");
      }
    } else if (a == "--start-at") {
      o.start_at = std::atof(value().c_str());
    } else {
      Die("unknown option " + a);
    }
  }
  if (o.first < 1 || o.last > 250 || o.first > o.last) Die("nodes 1 to 250");
  if (o.type != 2 && o.type != 6) Die("network type 2 or 6");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: store_nodes init|run|verify DIR ...");
  const std::string cmd = argv[1];
  if (cmd == "direct" && argc == 4) return Direct(argv[2], argv[3]);
  const Options o = Parse(argc, argv, 2);
  if (cmd == "init") return Init(o);
  if (o.logs.empty()) Die("--logs LOGDIR");
  if (cmd == "run") return Run(o);
  if (cmd == "verify") return Verify(o);
  Die("unknown command " + cmd);
}
