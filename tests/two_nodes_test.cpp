// Two nodes settling at the same moment against one ALLFILES and one ALLUSERS in shared mode:
// different callers, some files in both logs, the stores' shared-access files missing at the
// start so that both nodes may make them at once. Every record and counter must come out as
// if the runs had taken turns.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace quillon::scenario {
namespace {

namespace fs = std::filesystem;
using platform::testing::WriteFile;

constexpr int kRounds = 6;
constexpr int kOwn = 8;     // files only one node's caller sent
constexpr int kShared = 6;  // files both callers sent
constexpr int kTotal = 2 * kOwn + kShared;
const char* const kCallers[] = {"", "JOHN DOE", "JANE ROE"};

// Node 2's caller JANE ROE (the BBS is made with shared databases: network type 2, the
// node number as station number).
void MakeSharedBbs(Bbs& bbs) {
  const std::string config = platform::testing::ReadFile(bbs / "MAKEWILD.DAT");
  ASSERT_GT(config.size(), 380u);
  ASSERT_EQ(config[380], 2);
  node::NodeInfoRecord second = bbs.NodeRecord(2);
  ASSERT_TRUE(second.SetCallerName(kCallers[2]));
  bbs.SetNodeRecord(2, second);
}

TEST(TwoNodes, SettlingAtOnceLosesNothing) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bbs bbs({"--files", "0", "--nodes", "2", "--user", "JANE ROE", "--network"});
    ASSERT_TRUE(bbs.ok()) << bbs.error();
    MakeSharedBbs(bbs);
    const node::MasterInfoRecord master = bbs.Master();
    db::UserRecord before[3];
    for (int n = 1; n <= 2; ++n) ASSERT_TRUE(bbs.User(kCallers[n], before[n]));

    // Each node's log: its own files and the shared ones, each 2048 bytes.
    std::vector<std::string> own[3];
    std::vector<std::string> shared;
    for (int i = 0; i < kShared; ++i) shared.push_back("BOTH" + std::to_string(i) + ".ZIP");
    std::vector<LogEntry> log[3];
    for (int n = 1; n <= 2; ++n) {
      for (int i = 0; i < kOwn; ++i) own[n].push_back("N" + std::to_string(n) + "F" + std::to_string(i) + ".ZIP");
      std::vector<std::string> names = own[n];
      // The shared files come in a different order on each node.
      for (size_t i = 0; i < shared.size(); ++i) {
        names.insert(names.begin() + static_cast<long>(2 * i + (n - 1)),
                     shared[n == 1 ? i : shared.size() - 1 - i]);
      }
      for (const std::string& name : names) {
        std::string path = bbs / ("FILES/UPLOADS/" + name);
        WriteFile(path, std::string(2048, 'x'));
        log[n].push_back({'R', 'C', path, "Sent from node " + std::to_string(n), 900});
      }
      WriteBiModemLog(bbs / ("BIMODEM." + std::to_string(n)), log[n]);
      bbs.WriteUlArea(3, n);
    }
    // The shared-access files are made by whichever node comes first.
    for (const char* dia : {"ALLFILES.DIA", "ALLUSERS.DIA"}) fs::remove(bbs / dia);

    pid_t pids[3];
    for (int n = 1; n <= 2; ++n) {
      std::map<std::string, std::string> env = bbs.NodeEnv(n);
      // Real waits: a lock retry must give the other node time, as on a real network.
      env["QUILLON_DELAY"] = "";
      pids[n] = bbs.StartWith(env, "settledl", {bbs / ("BIMODEM." + std::to_string(n))});
    }
    Result results[3];
    for (int n = 1; n <= 2; ++n) {
      results[n] = bbs.Wait(pids[n], 120);
      ASSERT_EQ(results[n].exit_code, 0) << "node " << n << ": " << results[n].err;
    }
    // What each node showed, for a failure.
    std::string shown;
    for (int n = 1; n <= 2; ++n) {
      shown += "node " + std::to_string(n) + ":\n";
      for (const Screen& screen : results[n].screens) shown += screen.Dump() + "--\n";
    }
    SCOPED_TRACE(shown);

    // Every file once, added by one of the nodes.
    std::map<std::string, db::FileRecord> files;
    for (const db::FileRecord& f : bbs.Files()) {
      EXPECT_TRUE(files.emplace(f.FileName(), f).second) << "twice: " << f.FileName();
    }
    EXPECT_EQ(files.size(), size_t{kTotal});
    int added_by[3] = {0, 0, 0};
    for (int n = 1; n <= 2; ++n) {
      for (const std::string& name : own[n]) {
        ASSERT_EQ(files.count(name), 1u) << name;
        EXPECT_EQ(files[name].Uploader(), kCallers[n]) << name;
        EXPECT_EQ(files[name].Description(), "Sent from node " + std::to_string(n)) << name;
        ++added_by[n];
      }
    }
    for (const std::string& name : shared) {
      ASSERT_EQ(files.count(name), 1u) << name;
      const db::FileRecord& f = files[name];
      int n = f.Uploader() == kCallers[1] ? 1 : 2;
      EXPECT_EQ(f.Uploader(), kCallers[n]) << name;
      EXPECT_EQ(f.Description(), "Sent from node " + std::to_string(n)) << name;
      EXPECT_EQ(f.Area(), 3);
      ++added_by[n];
    }
    EXPECT_EQ(added_by[1] + added_by[2], kTotal);

    // Each caller is credited with what their node added; the board with all of it.
    for (int n = 1; n <= 2; ++n) {
      db::UserRecord u;
      ASSERT_TRUE(bbs.User(kCallers[n], u));
      EXPECT_EQ(u.UploadCount(), before[n].UploadCount() + added_by[n]) << kCallers[n];
      EXPECT_EQ(u.UploadKb(), before[n].UploadKb() + 2 * added_by[n]) << kCallers[n];
      // Both upload lines for every file of the node's log, refused ones included.
      std::string activity = bbs.Activity(n);
      size_t lines = 0;
      for (size_t at = activity.find("UPLOADED via BiModem"); at != std::string::npos;
           at = activity.find("UPLOADED via BiModem", at + 1)) {
        ++lines;
      }
      EXPECT_EQ(lines, log[n].size()) << "node " << n;
    }
    EXPECT_EQ(bbs.Master().UploadCount(), master.UploadCount() + kTotal);
    EXPECT_EQ(bbs.Master().FileCount(), master.FileCount() + kTotal);
    EXPECT_EQ(bbs.CheckStore("ALLFILES"), "");
    EXPECT_EQ(bbs.CheckStore("ALLUSERS"), "");
    for (int n = 1; n <= 2; ++n) EXPECT_FALSE(fs::exists(bbs.NodeDir(n) + "DOOR.SYS"));
    for (const char* dia : {"ALLFILES.DIA", "ALLUSERS.DIA"}) EXPECT_TRUE(fs::exists(bbs / dia));
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace quillon::scenario
