// The BiModem.Cfg that `quillon makebbs` and `quillon bimodemcfg write` make: STAGEDL takes
// it as BiModem's own and rewrites it for the caller, and `quillon transfer` moves the
// caller's files by what it then says.
#include <gtest/gtest.h>

#include "common/bimodem_config.h"
#include "tests/harness.h"
#include "tests/staging_fixture.h"

namespace quillon::scenario {
namespace {

TEST(BiModemCfg, MakeBbsWritesOneThatStageDlAcceptsAndTransferReadsBack) {
  Bbs bbs({"--local"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  const std::string cfg = bbs / "BIMODEM/BIMODEM.CFG";
  const std::string made = ReadFile(cfg);
  ASSERT_EQ(made.size(), node::BiModemConfig::kSize);
  node::BiModemConfig record = staging::ReadConfig(cfg);
  EXPECT_EQ(record.UploadDirectory(), staging::Blanks(0) + bbs.home() + "FILES/UPLOADS/" +
                                          staging::Blanks(80 - bbs.home().size() - 14));
  EXPECT_EQ(record.StartWait(), 60);
  EXPECT_EQ(record.PortNumber(), 1);

  Result shown = bbs.Run("quillon", {"bimodemcfg", "show", cfg});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("upload directory  " + bbs.home() + "FILES/UPLOADS/\n"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("start wait        60 seconds\n"), std::string::npos) << shown.out;

  // The caller sends into area 2 this time: STAGEDL reads the record whole, says the wait
  // and writes the area's directory.
  const std::string log = bbs / "QUILLON.LOG";
  bbs.env()["QUILLON_LOG"] = log;
  Result staged = bbs.Run("stagedl", {cfg}, "2\r");
  ASSERT_EQ(staged.exit_code, 0) << staged.err;
  EXPECT_NE(staged.Showing("Quillon reports you have 60 seconds to start BiModem"), nullptr)
      << staged.screen.Dump();
  EXPECT_EQ(ReadFile(log), "") << "STAGEDL reported a fault";
  const std::string rewritten = ReadFile(cfg);
  EXPECT_TRUE(staging::OnlyStagingFieldsChanged(made, rewritten));
  EXPECT_EQ(staging::ReadConfig(cfg).UploadDirectory().substr(0, bbs.home().size() + 12),
            bbs.home() + "FILES/UTILS/");

  platform::testing::WriteFile(bbs / "GAME.ZIP", "a game");
  platform::testing::WriteFile(bbs / "LATE.ZIP", "late");
  Result moved = bbs.Run("quillon", {"transfer", "--send", bbs / "GAME.ZIP", "--send",
                                     bbs / "LATE.ZIP", "--cancelled", "--get", "README.TXT", cfg});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(ReadFile(bbs / "FILES/UTILS/GAME.ZIP"), "a game");
  EXPECT_EQ(ReadFile(bbs / "FILES/UTILS/ABORT/LATE.ZIP"), "late");
  EXPECT_FALSE(ReadFile(bbs.Host(bbs.node()) + "BIMODEM.LOG").empty());
}

// Under --dos the record holds DOS paths, as Wildcat!'s files do, and the programs find the
// directories through the drive mapping.
TEST(BiModemCfg, DosPathsUnderADriveMapping) {
  Bbs bbs({"--local", "--dos", "C"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  const std::string cfg = bbs / "BIMODEM/BIMODEM.CFG";
  EXPECT_EQ(staging::ReadConfig(cfg).UploadDirectory().substr(0, 17), "C:\\FILES\\UPLOADS\\");
  Result staged = bbs.Run("stagedl", {"C:\\BIMODEM\\BIMODEM.CFG"}, "3\r");
  ASSERT_EQ(staged.exit_code, 0) << staged.err;
  EXPECT_NE(staged.Showing("Quillon reports you have 60 seconds"), nullptr)
      << staged.screen.Dump();
  platform::testing::WriteFile(bbs / "GAME.ZIP", "a game");
  Result moved = bbs.Run("quillon", {"transfer", "--send", bbs / "GAME.ZIP",
                                     "C:\\BIMODEM\\BIMODEM.CFG"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(ReadFile(bbs / "FILES/UPLOADS/GAME.ZIP"), "a game");
}

// A second makebbs over the same directory leaves a sysop's BiModem.Cfg alone, and
// `bimodemcfg write --update` changes only the programs' fields of it.
TEST(BiModemCfg, AnExistingOneKeepsBiModemsOwnBytes) {
  Bbs bbs({"--local", "--no-databases"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  const std::string cfg = bbs / "BIMODEM/BIMODEM.CFG";
  const std::string own = staging::ConfigPattern(45);
  platform::testing::WriteFile(cfg, own);
  Result again = bbs.Run("quillon", {"makebbs", "--no-databases", bbs.Host(bbs.home())});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("BIMODEM.CFG exists already"), std::string::npos) << again.err;
  EXPECT_EQ(ReadFile(cfg), own);

  Result refused = bbs.Run("quillon", {"bimodemcfg", "write", bbs.home()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(ReadFile(cfg), own);
  Result updated = bbs.Run("quillon", {"bimodemcfg", "write", "--update", "--upload",
                                       bbs.home() + "FILES/GENERAL/", bbs.home()});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  const std::string after = ReadFile(cfg);
  EXPECT_TRUE(staging::OnlyStagingFieldsChanged(own, after.substr(0, 375) + own.substr(375, 2) +
                                                         after.substr(377)));
  node::BiModemConfig record = staging::ReadConfig(cfg);
  EXPECT_EQ(record.StartWait(), 60);
  EXPECT_EQ(record.AbortDirectory().substr(0, bbs.home().size() + 20),
            bbs.home() + "FILES/GENERAL/ABORT\\");
}

}  // namespace
}  // namespace quillon::scenario
