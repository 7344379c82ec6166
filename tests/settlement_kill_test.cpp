// SETTLEDL and SETTLEUL killed (SIGKILL) part-way, at chosen points between their durable
// steps and at random moments, then run again on the same BIMODEM.LOG until one run ends:
// the file records, the caller's record, the node and master records and the activity log
// must be what one run that was not interrupted leaves, and both stores clean.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace quillon::scenario {
namespace {

namespace fs = std::filesystem;
using platform::testing::WriteFile;

constexpr int kFiles = 50;
constexpr int kKilled = 128 + SIGKILL;
constexpr char kCaller[] = "JOHN DOE";
const fs::file_time_type kStamp = fs::file_time_type::clock::now();

// What a settlement leaves, with the times a run stamps on file records left out.
struct Outcome {
  std::map<std::string, std::string> files;
  std::string user, node, master, activity;

  bool operator==(const Outcome&) const = default;
};

std::string Bytes(const auto& record) { return std::string(record.bytes.begin(), record.bytes.end()); }

Outcome Read(Bbs& bbs) {
  Outcome o;
  for (db::FileRecord f : bbs.Files()) {
    f.SetLastDate(0);
    f.SetLastTime(0);
    o.files[f.FileName()] = Bytes(f);
  }
  db::UserRecord u;
  EXPECT_TRUE(bbs.User(kCaller, u));
  o.user = Bytes(u);
  o.node = Bytes(bbs.NodeRecord(1));
  o.master = Bytes(bbs.Master());
  o.activity = bbs.Activity();
  return o;
}

std::string Describe(const Outcome& want, const Outcome& got) {
  std::string d;
  if (want.files.size() != got.files.size()) {
    d += "files " + std::to_string(got.files.size()) + " instead of " + std::to_string(want.files.size()) + "; ";
  }
  for (const auto& [name, bytes] : want.files) {
    auto it = got.files.find(name);
    if (it == got.files.end()) d += name + " missing; ";
    else if (it->second != bytes) {
      size_t at = 0;
      while (at < bytes.size() && bytes[at] == it->second[at]) ++at;
      d += name + " differs at " + std::to_string(at) + "; ";
    }
  }
  if (want.user != got.user) d += "caller's record differs; ";
  if (want.node != got.node) d += "node record differs; ";
  if (want.master != got.master) d += "master record differs; ";
  if (want.activity != got.activity) {
    size_t at = 0;
    while (at < want.activity.size() && at < got.activity.size() && want.activity[at] == got.activity[at]) ++at;
    d += "activity log differs from byte " + std::to_string(at) + ": " + got.activity.substr(at, 200);
  }
  return d;
}

// A BBS with the log of one settlement: SETTLEDL with kFiles uploads, SETTLEUL with kFiles
// downloads (and the transfer's work files), both with one record that does not count.
class Settlement {
 public:
  explicit Settlement(const std::string& program) : program_(program) {
    std::vector<std::string> options{"--files", "0"};
    const bool downloads = program == "settleul";
    if (downloads) {
      for (int i = 0; i < kFiles; ++i) {
        options.push_back("--file");
        options.push_back(Name(i) + ",2," + std::to_string(1000 + 37 * i) + ",File " + std::to_string(i));
      }
    }
    bbs_ = std::make_unique<Bbs>(options);
    if (!bbs_->ok()) return;
    std::vector<LogEntry> log;
    for (int i = 0; i < kFiles; ++i) {
      if (downloads) {
        log.push_back({'S', 'C', *bbs_ / ("FILES/UTILS/" + Name(i)), "", int16_t(900 + i)});
      } else {
        std::string path = *bbs_ / ("FILES/UPLOADS/" + Name(i));
        WriteFile(path, std::string(1500 + 97 * i, 'u'));
        // Dated alike in every installation: the records carry the date.
        fs::last_write_time(path, fs::file_time_type::clock::now() -
                                      std::chrono::hours(24 * 30 + i) -
                                      (fs::file_time_type::clock::now() - kStamp));
        log.push_back({'R', 'C', path, "Upload number " + std::to_string(i), 900});
      }
      if (i == 7) log.push_back({'R', 'A', *bbs_ / "FILES/UPLOADS/GONE.ZIP", "Cancelled", 0});
    }
    WriteBiModemLog(*bbs_ / "BIMODEM.LOG", log);
    bbs_->WriteUlArea(3);
    for (const char* f : {"EP/BIMODEM.001", "EP/DSZ.LOG"}) WriteFile(bbs_->Host(bbs_->node()) + f, "x");
  }
  static std::string Name(int i) { return "FILE" + std::to_string(i) + ".ZIP"; }
  Bbs& bbs() { return *bbs_; }
  bool ok() const { return bbs_ && bbs_->ok(); }

  Result Run(const std::string& kill_at = "") {
    bbs_->env()["QUILLON_TEST_KILL_AT"] = kill_at;
    return bbs_->Run(program_, {*bbs_ / "BIMODEM.LOG"});
  }
  pid_t Start() {
    bbs_->env()["QUILLON_TEST_KILL_AT"] = "";
    return bbs_->Start(program_, {*bbs_ / "BIMODEM.LOG"});
  }

  // Runs again until a run ends by itself; false when none does in a few tries. A run that
  // finds a store left marked by the kill refuses it, naming the repair, which the sysop
  // then makes.
  bool Finish() {
    for (int i = 0; i < 4; ++i) {
      if (Ended(Run())) return true;
    }
    return false;
  }
  // Whether the run ended by itself; one that refused a store left marked has the store
  // repaired and did not end.
  bool Ended(const Result& r) {
    if (r.exit_code != 0) return false;
    const Screen* refused = r.Showing("Repair it with: quillon store rebuild ");
    if (refused == nullptr) {
      finished_ = r;
      return true;
    }
    ++repairs_;
    for (const char* name : {"ALLFILES", "ALLUSERS"}) {
      if (refused->Shows(name)) {
        EXPECT_EQ(bbs_->RebuildStore(name), "");
      }
    }
    return false;
  }
  int repairs() const { return repairs_; }
  // The settlement's state file is there.
  bool Kept() {
    const std::string node = bbs_->Host(bbs_->node());
    return fs::exists(node + "SETTLEDL.JNL") || fs::exists(node + "SETTLEUL.JNL");
  }
  const Result& finished() const { return finished_; }

  void ExpectAsClean(const Outcome& clean) {
    Outcome got = Read(*bbs_);
    EXPECT_TRUE(got == clean) << Describe(clean, got);
    EXPECT_EQ(bbs_->CheckStore("ALLFILES"), "");
    EXPECT_EQ(bbs_->CheckStore("ALLUSERS"), "");
    const std::string node = bbs_->Host(bbs_->node());
    for (const char* left : {"SETTLEDL.JNL", "SETTLEUL.JNL", "DOOR.SYS", "EP/BIMODEM.001"}) {
      if (program_ == "settledl" && std::string(left) == "EP/BIMODEM.001") continue;
      EXPECT_FALSE(fs::exists(node + left)) << left;
    }
  }

 private:
  std::string program_;
  std::unique_ptr<Bbs> bbs_;
  Result finished_;
  int repairs_ = 0;
};

class SettlementKill : public ::testing::TestWithParam<const char*> {
 protected:
  // One run that is not interrupted, and how long it took.
  void SetUp() override {
    Settlement clean(GetParam());
    ASSERT_TRUE(clean.ok()) << clean.bbs().error();
    auto start = std::chrono::steady_clock::now();
    Result r = clean.Run();
    run_time_ = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    clean_ = Read(clean.bbs());
    ASSERT_GT(clean_.files.size(), 0u);
    closing_ = r.screen.Row(20);
  }
  Outcome clean_;
  std::string closing_;
  std::chrono::steady_clock::duration run_time_{};
};

// Every kind of point, early, in the middle and at the end of the walk, and the steps after
// it, each killed once; then the run goes to its end.
TEST_P(SettlementKill, KilledAtChosenPointsEndsAsOneRun) {
  const bool dl = std::string(GetParam()) == "settledl";
  std::vector<std::string> points{"saved:1", "intent:1", "logged:1", "intent:8", "intent:9",
                                  "logged:9", "saved:60", "intent:50", "logged:50", "totals:1",
                                  "master:1", dl ? "node:1" : "erased:1", dl ? "added:20" : "counted:20"};
  for (int n : {1, 2, 3}) points.push_back("saved:-" + std::to_string(n));
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    Settlement s(GetParam());
    ASSERT_TRUE(s.ok());
    std::string at = point;
    if (size_t minus = point.find(":-"); minus != std::string::npos) {
      // Counted from the end (-1 the last): a clean run saves its state three times per
      // upload (two per download, two for the cancelled upload) and once per step after
      // the walk (its intent; the step's end rides on the next save).
      const int saves = dl ? 3 * kFiles + 2 + 3 : 2 * kFiles + 2;
      at = "saved:" + std::to_string(saves + 1 - std::stoi(point.substr(minus + 2)));
    }
    Result killed = s.Run(at);
    EXPECT_EQ(killed.exit_code, kKilled) << "not reached: " << at;
    ASSERT_TRUE(s.Finish());
    // Killed while it held a database's write lock in the middle of a change: the store
    // was left marked, refused by the next run with the repair named, and rebuilt.
    if (point == "totals:1" || point == "added:20" || point == "counted:20") {
      EXPECT_GT(s.repairs(), 0);
    }
    s.ExpectAsClean(clean_);
    EXPECT_EQ(s.finished().screen.Row(20), closing_);
    if (HasFailure()) break;
  }
}

// Killed at random moments, up to three times, before the run that ends.
TEST_P(SettlementKill, KilledAtRandomEndsAsOneRun) {
  std::mt19937 random(20270102);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(run_time_).count();
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Settlement s(GetParam());
    ASSERT_TRUE(s.ok());
    bool ended = false;  // a run that finished before its kill: the settlement is complete
    for (int kill = 0; kill < 1 + trial % 3 && !ended; ++kill) {
      pid_t pid = s.Start();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (span + 1)));
      ::kill(pid, SIGKILL);
      ended = s.Ended(s.bbs().Wait(pid));
      // Killed after the settlement was complete, right before its end: nothing is left to
      // do, and a run started now would settle the log once more (as after any run).
      ended = ended || (!s.Kept() && Read(s.bbs()) == clean_);
    }
    if (!ended) {
      ASSERT_TRUE(s.Finish());
    }
    s.ExpectAsClean(clean_);
    if (HasFailure()) break;
  }
}

// The caller described and keyworded an upload, then the node lost power: the run that
// finishes the settlement (with nobody on the line) stores what the caller typed, not the
// text for a caller who is gone.
TEST(SettlementKillCaller, WhatTheCallerTypedIsKeptForTheRerun) {
  Bbs bbs({"--files", "0"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  bbs.WriteUlArea(3);
  WriteFile(bbs / "FILES/UPLOADS/TOOL.ZIP", std::string(1500, 't'));
  WriteFile(bbs / "FILES/UPLOADS/MORE.ZIP", std::string(2500, 'm'));
  WriteBiModemLog(bbs / "BIMODEM.LOG", {{'R', 'C', bbs / "FILES/UPLOADS/TOOL.ZIP", "", 900},
                                       {'R', 'C', bbs / "FILES/UPLOADS/MORE.ZIP", "More", 900}});
  {
    Caller caller;
    caller.Wire(bbs);
    // Killed right after the answers for TOOL.ZIP are kept.
    bbs.env()["QUILLON_TEST_KILL_AT"] = "saved:1";
    pid_t pid = bbs.Start("settledl", {bbs / "BIMODEM.LOG"});
    ASSERT_TRUE(caller.Accept());
    for (auto [prompt, reply] : std::vector<std::pair<std::string, std::string>>{
             {"TOOL.ZIP    : ", "A handy tool\r"}, {"(Y/N)? ", "y\r"},
             {"KeyWord # 1: ", "utility\r"}, {"KeyWord # 2: ", "\r"}}) {
      ASSERT_TRUE(caller.WaitFor(prompt)) << caller.received();
      caller.Send(reply);
    }
    caller.Drain(5000);
    EXPECT_EQ(bbs.Wait(pid).exit_code, kKilled);
  }
  bbs.env()["QUILLON_UART"] = "";
  bbs.env()["QUILLON_TEST_KILL_AT"] = "";
  Result r = bbs.Run("settledl", {bbs / "BIMODEM.LOG"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  db::FileRecord tool, more;
  ASSERT_TRUE(bbs.File("TOOL.ZIP", tool));
  EXPECT_EQ(tool.Description(), "A handy tool");
  EXPECT_EQ(tool.Keyword(1), "UTILITY");
  ASSERT_TRUE(bbs.File("MORE.ZIP", more));
  EXPECT_EQ(more.Description(), "More");
  db::UserRecord u;
  ASSERT_TRUE(bbs.User(kCaller, u));
  EXPECT_EQ(bbs.Master().UploadCount(), 2);
  EXPECT_EQ(bbs.CheckStore("ALLFILES"), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, SettlementKill, ::testing::Values("settledl", "settleul"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace quillon::scenario
