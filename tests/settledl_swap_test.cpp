// The heap SETTLEDL swaps out for the sysop's scan holds what the run uses: with a large
// ALLFILES the swap file stays small, as the caches take only what the stores' pages and
// records need.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace quillon::scenario {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

TEST(SettleDlSwap, TheSwapFileHoldsWhatTheRunUses) {
  // 20,000 files: their index alone (about 14 MB of pages) would fill half of the default
  // heap's page cache, and their records (6 MB) the record cache.
  Bbs bbs({"--files", "20000"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  bbs.WriteUlArea(3);
  WriteFile(bbs / "SCANFILE.BAT", "stat -c %s SETTLEDL.\\$\\$\\$ >> swap.sizes\n");
  bbs.env()["COMSPEC"] = Program("quillon-command");
  bbs.env()["PATH"] = bbs.home() + ":/usr/bin:/bin";
  bbs.env()["QUILLON_HEAP"] = "";  // the default heap
  std::vector<LogEntry> log;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "UP" + std::to_string(i) + ".ZIP";
    WriteFile(bbs / ("FILES/UPLOADS/" + name), std::string(4096, 'u'));
    log.push_back({'R', 'C', bbs / ("FILES/UPLOADS/" + name), "Upload " + std::to_string(i), 900});
  }
  WriteBiModemLog(bbs / "BIMODEM.LOG", log);
  Result r = bbs.Run("settledl", {bbs / "BIMODEM.LOG"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  std::istringstream sizes(ReadFile(bbs.NodeDir(1) + "swap.sizes"));
  int scans = 0;
  for (long size; sizes >> size; ++scans) {
    EXPECT_GT(size, 0);
    EXPECT_LT(size, 2L << 20) << "scan " << scans;
  }
  EXPECT_EQ(scans, 5);
  EXPECT_EQ(bbs.Files().size(), 20005u);
}

}  // namespace
}  // namespace quillon::scenario
