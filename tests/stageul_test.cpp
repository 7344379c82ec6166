// STAGEUL run as a process in a BBS made by the sysop tool: the banner, the node's EP
// directory as upload and abort directory, the path list, an earlier UlArea file left alone,
// and what the caller and the sysop see.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/staging_fixture.h"

namespace quillon::scenario {
namespace {

namespace fs = std::filesystem;
using namespace staging;
using platform::testing::WriteFile;

const std::string kConfigArg = "C:\\BIMODEM.CFG";
const std::string kWaitLine =
    "Quillon reports you have 60 seconds to start BiModem on your computer!  ";

Bbs DosBbs(std::vector<std::string> options) {
  options.insert(options.begin(), {"--dos", "C"});
  return Bbs(options);
}

TEST(StageUl, BannerWithoutParameterTouchesNothing) {
  ExpectBannerTouchingNothing("stageul", "      S T A G E U L ", "    Quillon Version 3.2  ",
                              " Syntax: STAGEUL [drive:][\\path\\]BiModem.Cfg");
}

// The node's EP directory for both directory fields; the path list is the area part of
// STAGEDL's for the same caller; a UlArea file of an earlier STAGEDL run stays as it was.
TEST(StageUl, NodeDirectoriesAndTheUlAreaFileLeftAlone) {
  Bbs bbs = DosBbs({"--local", "--file", "FOO.ZIP,2"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  ASSERT_TRUE(SetAreaSets(bbs, "NORMAL", {1}, {1, 3}));
  ASSERT_TRUE(SetArea(bbs, 1, "", {"C:\\F1\\", "", "", ""}));
  ASSERT_TRUE(SetArea(bbs, 3, "", {"C:\\F3\\", "D:\\CD3\\", "", ""}));
  const std::string before = ConfigPattern(60);
  WriteFile(bbs / "BIMODEM.CFG", before);
  const std::string ep = bbs.Host(bbs.node()) + "EP/";
  WriteFile(ep + "ULAREA.001", std::string("\x07\x00", 2));
  // STAGEUL does not look at FILES.LST.
  WriteFile(ep + "FILES.LST", "FOO.ZIP\r\n");

  Result r = bbs.Run("stageul", {kConfigArg});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  EXPECT_EQ(ReadFile(ep + "ULAREA.001"), std::string("\x07\x00", 2));
  const std::string after = ReadFile(bbs / "BIMODEM.CFG");
  EXPECT_TRUE(OnlyStagingFieldsChanged(before, after));
  node::BiModemConfig config = ReadConfig(bbs / "BIMODEM.CFG");
  EXPECT_EQ(config.UploadDirectory(), "C:\\NODE1\\EP\\" + Blanks(68));
  EXPECT_EQ(config.AbortDirectory(), "C:\\NODE1\\EP\\ABORT\\" + Blanks(62));
  EXPECT_EQ(config.TimeLimitByte(2), 0);  // the caller's 60 minutes: one hour
  EXPECT_EQ(config.TimeLimitByte(3), 1);
  EXPECT_EQ(config.ByteLimit(), 2048 * 1024);
  EXPECT_EQ(config.PortSpeed(), 14400);
  const std::string list = ReadFile(ep + "BIMODEM.001");
  EXPECT_EQ(list, "C:\\F1\\\r\nC:\\NODE1\\TEMP\\\r\nC:\\F3\\\r\nC:\\NODE1\\TEMP\\\r\nD:\\CD3\\\r\n");

  // The same caller through STAGEDL with no FILES.LST: the same list.
  fs::remove(ep + "FILES.LST");
  r = bbs.Run("stagedl", {kConfigArg}, "1\r");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(ep + "BIMODEM.001"), list);

  // The sysop's screen: the wait in yellow on the cleared screen.
  r = bbs.Run("stageul", {kConfigArg});
  ASSERT_TRUE(r.screen.ok);
  EXPECT_EQ(r.screen.Row(1), kWaitLine.substr(0, kWaitLine.size() - 2));
  EXPECT_EQ(r.screen.Attr(1, 1), 0x0E);
  EXPECT_EQ(r.screen.Row(2), "");
}

// A node path whose EP directory has 80 characters or more: the upload field holds the first
// 80, the abort field the first 74 and "ABORT\".
TEST(StageUl, LongNodePaths) {
  for (size_t length : {80u, 86u}) {
    Bbs bbs = DosBbs({"--local"});
    ASSERT_TRUE(bbs.ok()) << bbs.error();
    // "C:\" + name + "\EP\" is `length` characters.
    const std::string name(length - 7, 'N');
    fs::create_directories(bbs / (name + "/EP"));
    const std::string node_path = "C:\\" + name + "\\";
    bbs.env()["NODEPATH"] = node_path;
    WriteFile(bbs / "BIMODEM.CFG", ConfigPattern(60));
    Result r = bbs.Run("stageul", {kConfigArg});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
    const std::string ep = node_path + "EP\\";
    ASSERT_EQ(ep.size(), length);
    node::BiModemConfig config = ReadConfig(bbs / "BIMODEM.CFG");
    EXPECT_EQ(config.UploadDirectory(), ep.substr(0, 80)) << length;
    EXPECT_EQ(config.AbortDirectory(), ep.substr(0, 74) + "ABORT\\") << length;
    EXPECT_TRUE(fs::exists(bbs / (name + "/EP/BIMODEM.001")));
  }
}

// What the caller receives: the clear, then the wait in yellow without a leading blank.
TEST(StageUl, TheCallersBytes) {
  Bbs bbs = DosBbs({});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  WriteFile(bbs / "BIMODEM.CFG", ConfigPattern(60));
  Caller caller;
  caller.Wire(bbs);
  pid_t pid = bbs.Start("stageul", {kConfigArg});
  ASSERT_TRUE(caller.Accept());
  caller.Drain(5000);
  Result r = bbs.Wait(pid);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(caller.received(), "\x1b[2J\x1b[1;33;40m" + kWaitLine + "\n\r");
}

}  // namespace
}  // namespace quillon::scenario
