// One program per node number: a program started on a node whose number another running
// program holds is turned away with a message naming the number and touches nothing; two
// SETTLEDL runs started at once with one node number leave clean stores whichever of them
// runs. And what a killed program leaves in the node directory (DOOR.SYS with the caller's
// password field, the scan's swap file) is gone before the next program on the node does
// anything else.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/node_guard.h"
#include "platform/dos.h"
#include "tests/harness.h"

namespace quillon::scenario {
namespace {

namespace fs = std::filesystem;
using platform::testing::WriteFile;

constexpr char kInUse[] = "Node 1 is in use by another program: this one ends.";

// `count` uploads of 2048 bytes named PREFIX0.ZIP, ... in a log at `log`.
std::vector<std::string> WriteUploads(Bbs& bbs, const std::string& log, const std::string& prefix,
                                      int count) {
  std::vector<LogEntry> entries;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = prefix + std::to_string(i) + ".ZIP";
    std::string path = bbs / ("FILES/UPLOADS/" + name);
    WriteFile(path, std::string(2048, 'x'));
    entries.push_back({'R', 'C', path, "From " + prefix, 900});
    names.push_back(name);
  }
  WriteBiModemLog(log, entries);
  return names;
}

TEST(NodeGuard, AProgramOnANodeInUseIsTurnedAwayAndTouchesNothing) {
  Bbs bbs({"--files", "0", "--nodes", "2", "--network"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  bbs.WriteUlArea(3);
  bbs.WriteUlArea(3, 2);
  WriteUploads(bbs, bbs / "BIMODEM.LOG", "A", 3);
  WriteFile(bbs / "QUILLON.NOD", "");
  const std::map<std::string, std::string> before = Snapshot(bbs / "");
  // This process plays the node-1 program that is still running.
  ASSERT_TRUE(node::TakeNodeLock(bbs.Host(bbs.home()), 1));

  for (const char* program : {"settledl", "settleul", "stagedl", "stageul", "pwlist"}) {
    SCOPED_TRACE(program);
    std::vector<std::string> args{bbs / "BIMODEM.LOG"};
    if (std::string(program).rfind("stage", 0) == 0) args = {bbs / "BIMODEM.CFG"};
    if (std::string(program) == "pwlist") args.clear();
    Result r = bbs.Run(program, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Screen* shown = r.Showing(kInUse);
    ASSERT_NE(shown, nullptr) << r.screen.Dump();
    EXPECT_TRUE(shown->Shows("Each node needs its own node number (WCNODEID).")) << shown->Dump();
    EXPECT_EQ(Snapshot(bbs / ""), before) << "the refused run changed a file";
  }

  // Another node number is not held: node 2 settles while node 1 is busy.
  Result r = bbs.Wait(bbs.StartWith(bbs.NodeEnv(2), "settledl", {bbs / "BIMODEM.LOG"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.Showing(kInUse), nullptr);
  EXPECT_EQ(bbs.Files().size(), 3u);
  node::ReleaseNodeLock();
  EXPECT_EQ(bbs.CheckStore("ALLFILES"), "");
}

TEST(NodeGuard, TwoRunsWithOneNodeNumberLeaveCleanStores) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bbs bbs({"--files", "0", "--nodes", "2", "--network"});
    ASSERT_TRUE(bbs.ok()) << bbs.error();
    bbs.WriteUlArea(3);
    const node::MasterInfoRecord master = bbs.Master();
    db::UserRecord caller_before;
    ASSERT_TRUE(bbs.User("JOHN DOE", caller_before));
    std::vector<std::string> names[2] = {WriteUploads(bbs, bbs / "L0", "A", 40),
                                         WriteUploads(bbs, bbs / "L1", "B", 40)};
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      pids[i] = bbs.StartWith(bbs.NodeEnv(1),  // both on node 1
                               "settledl", {bbs / ("L" + std::to_string(i))});
    }
    std::set<std::string> expected;
    int settled = 0;
    for (int i = 0; i < 2; ++i) {
      Result r = bbs.Wait(pids[i], 120);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // Refused at start, or it ran (alone: the other had ended or not yet begun).
      if (r.Showing(kInUse) != nullptr) continue;
      ++settled;
      expected.insert(names[i].begin(), names[i].end());
    }
    EXPECT_GE(settled, 1);
    std::set<std::string> stored;
    for (const db::FileRecord& f : bbs.Files()) stored.insert(f.FileName());
    EXPECT_EQ(stored, expected);
    db::UserRecord caller;
    ASSERT_TRUE(bbs.User("JOHN DOE", caller));
    EXPECT_EQ(caller.UploadCount(), caller_before.UploadCount() + expected.size());
    EXPECT_EQ(bbs.Master().FileCount(), master.FileCount() + expected.size());
    EXPECT_EQ(bbs.CheckStore("ALLFILES"), "");
    EXPECT_EQ(bbs.CheckStore("ALLUSERS"), "");
    if (::testing::Test::HasFailure()) break;
  }
}

// Network type 6 takes the store's station number from the machine name: two nodes of one
// host named alike get one station, however their node numbers differ. The store itself
// turns the second away, with the station named, before anything is changed.
TEST(NodeGuard, AStationInUseOnAStoreIsRefusedByTheStore) {
  Bbs bbs({"--files", "0", "--network-type", "6"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  bbs.WriteUlArea(3);
  WriteUploads(bbs, bbs / "BIMODEM.LOG", "S", 2);
  bbs.env()["QUILLON_MACHINE_NAME"] = "BBS1";  // station 2
  db::UserRecord before;
  ASSERT_TRUE(bbs.User("JOHN DOE", before));
  // This process plays the other program of station 2 with ALLFILES open: its presence
  // byte, far beyond the node slots of the shared-access file.
  if (!fs::exists(bbs / "ALLFILES.DIA")) WriteFile(bbs / "ALLFILES.DIA", std::string(1, '\0'));
  platform::dos::Handle dia = platform::dos::kNoHandle;
  ASSERT_EQ(platform::dos::Open(bbs / "ALLFILES.DIA",
                                platform::dos::kReadWrite | platform::dos::kDenyNone, dia),
            platform::dos::kOk);
  ASSERT_EQ(platform::dos::Lock(dia, 0x40000000u + 2, 1), platform::dos::kOk);
  Result r = bbs.Run("settledl", {bbs / "BIMODEM.LOG"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Screen* shown = r.Showing("Station 2 has it open in another program");
  ASSERT_NE(shown, nullptr) << r.screen.Dump();
  EXPECT_TRUE(shown->Shows("Unable to open file database  10358")) << shown->Dump();
  EXPECT_EQ(bbs.Files().size(), 0u);
  db::UserRecord after;
  ASSERT_TRUE(bbs.User("JOHN DOE", after));
  EXPECT_EQ(after.bytes, before.bytes);

  platform::dos::Close(dia);
  r = bbs.Run("settledl", {bbs / "BIMODEM.LOG"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(bbs.Files().size(), 2u);
  EXPECT_EQ(bbs.CheckStore("ALLFILES"), "");
}

// A program killed on the node left DOOR.SYS and the swap file: each program that starts on
// the node removes them first, also one that ends at once for want of its parameter's file.
TEST(NodeGuard, WhatAKilledProgramLeftIsRemovedFirst) {
  Bbs bbs({"--files", "0"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  const std::string node = bbs.Host(bbs.node());
  // A real kill: SETTLEDL dies with DOOR.SYS written (at its first kept step).
  bbs.WriteUlArea(3);
  WriteUploads(bbs, bbs / "BIMODEM.LOG", "K", 1);
  bbs.env()["QUILLON_TEST_KILL_AT"] = "saved:1";
  EXPECT_EQ(bbs.Run("settledl", {bbs / "BIMODEM.LOG"}).exit_code, 128 + 9);
  bbs.env()["QUILLON_TEST_KILL_AT"] = "";
  ASSERT_TRUE(fs::exists(node + "DOOR.SYS"));
  EXPECT_EQ(bbs.Run("stageul", {bbs / "MISSING.CFG"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(node + "DOOR.SYS"));
  for (const char* program : {"settledl", "settleul", "stagedl", "stageul"}) {
    SCOPED_TRACE(program);
    WriteFile(node + "DOOR.SYS", "COM1:\r\n...\r\nSECRET\r\n");
    WriteFile(node + "SETTLEDL.$$$", std::string(4096, 'h'));
    // No log and no BiModem.Cfg: each ends early, after the node is claimed.
    Result r = bbs.Run(program, {bbs / "MISSING.LOG"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(node + "DOOR.SYS"));
    EXPECT_FALSE(fs::exists(node + "SETTLEDL.$$$"));
  }
}

}  // namespace
}  // namespace quillon::scenario
