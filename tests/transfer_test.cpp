// The transfer stand-in: what it copies and logs for a caller, read back as the settlement
// programs read the log, and bad input refused with nothing copied and no log written.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/bimodem_config.h"
#include "common/bimodem_log.h"
#include "tests/harness.h"

namespace quillon::scenario {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh board with a configuration, a path list and two files to send. A failed
// ASSERT in SetUp keeps the test body from running on a half-made board.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bbs_.ok()) << bbs_.error();
    node::BiModemConfig cfg;
    cfg.SetDirectories(bbs_.home() + "FILES/UPLOADS/");
    cfg_ = bbs_ / "BIMODEM.CFG";
    // The configuration is written as its raw bytes, through a string built from the whole array,
    // so zero bytes within it are kept.
    platform::testing::WriteFile(cfg_, std::string(cfg.bytes.begin(), cfg.bytes.end()));
    // This is the path list that --get searches: one directory per line, each ending in CR LF. The
    // tests rely on UTILS being the second entry.
    platform::testing::WriteFile(bbs_.node() + "EP/BIMODEM.001",
                                 bbs_.home() + "FILES/GENERAL/\r\n" + bbs_.home() + "FILES/UTILS/\r\n");
    platform::testing::WriteFile(bbs_ / "GAME.ZIP", std::string(3000, 'g'));
    platform::testing::WriteFile(bbs_ / "LATE.ZIP", "late");
    log_ = bbs_.node() + "BIMODEM.LOG";
  }
  // Reads the log anew at each call, so it has to follow the run whose records are wanted.
  std::vector<node::BiModemLogRecord> Log() const { return ReadBiModemLog(log_); }
  Bbs bbs_;
  std::string cfg_, log_;
};

TEST_F(TransferTest, TheCallersFilesAndTheRequestedOnesAreLoggedAsTheSettlementReadsThem) {
  // --password, --desc and --cancelled belong to the --send before them, so GAME.ZIP has the
  // password and description and LATE.ZIP is the cancelled one.
  Result r = bbs_.Run("quillon", {"transfer", "--send", bbs_ / "GAME.ZIP", "--password", "pw",
                                  "--desc", "A game", "--send", bbs_ / "LATE.ZIP", "--cancelled",
                                  "--rate", "12345", "--get", "tools.zip", "--get", "NOSUCH.ZIP",
                                  cfg_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A requested file that is found nowhere is reported on standard error, but the exit code stays
  // 0 and the other transfers go through.
  EXPECT_NE(r.err.find("NOSUCH.ZIP is in no listed directory"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(bbs_ / "FILES/UPLOADS/GAME.ZIP"), std::string(3000, 'g'));
  EXPECT_EQ(ReadFile(bbs_ / "FILES/UPLOADS/ABORT/LATE.ZIP"), "late");
  // The sysop is shown where each file is on this machine.
  EXPECT_NE(r.out.find("aborted  " + bbs_.home() + "FILES/UPLOADS/ABORT/LATE.ZIP\n"),
            std::string::npos)
      << r.out;

  std::vector<node::BiModemLogRecord> log = Log();
  // Four files were named, yet three records are expected, in the order of the command line:
  // NOSUCH.ZIP leaves none.
  ASSERT_EQ(log.size(), 3u);
  node::LogPath game = node::SplitLogPath(log[0]);
  EXPECT_TRUE(log[0].Received());
  EXPECT_TRUE(log[0].Completed());
  EXPECT_EQ(game.path, bbs_.home() + "FILES/UPLOADS/GAME.ZIP");
  EXPECT_EQ(game.extra, "pw");
  EXPECT_EQ(node::LogDescription(log[0]), "A game");
  EXPECT_EQ(node::GetFileFacts(game.path).size, 3000);
  EXPECT_TRUE(log[1].Received());
  EXPECT_FALSE(log[1].Completed());  // cancelled: status A
  EXPECT_EQ(log[1].Status(), 'A');
  EXPECT_TRUE(log[2].Sent());
  // The request was for tools.zip in lower case; the log holds the name in capitals, with the
  // second listed directory, where it was found.
  EXPECT_EQ(node::SplitLogPath(log[2]).path, bbs_.home() + "FILES/UTILS/TOOLS.ZIP");
  // The rate is given in tenths, so 12345 means 1234.5, and the text drops the fraction.
  EXPECT_EQ(node::RateText(log[2]), "1234");
}

TEST_F(TransferTest, TheHelpSaysWhatTheRateFieldHolds) {
  Result r = bbs_.Run("quillon", {"transfer", "--help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("in tenths of a\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("--rate CPS"), std::string::npos) << r.out;
}

// A command line it cannot follow is refused with its reason, exit 2 (a script it cannot
// read: 1), before anything is read or written.
TEST_F(TransferTest, CommandLineRefusalsSayWhy) {
  // The first step of the script is valid and the second is not. As GAME.ZIP must not be copied,
  // the whole script has to be read before its first step is carried out.
  platform::testing::WriteFile(bbs_ / "BAD.SCRIPT",
                               "send " + (bbs_ / "GAME.ZIP") + "\nfly away\n");
  const std::string script = bbs_ / "BAD.SCRIPT";
  // Some entries turn on how arguments are consumed: in `--log cfg_` the path is taken as the
  // value of --log, so the configuration counts as missing.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
    bool no_node_path = false;
  } cases[] = {
      {{"--send"}, 2, "--send needs a value"},
      {{"--log", cfg_}, 2, "BIMODEM.CFG missing"},
      {{cfg_, cfg_}, 2, "one BIMODEM.CFG only"},
      {{"--node", "256", cfg_}, 2, "--node must be 1 to 255: 256"},
      {{"--node", "1x", cfg_}, 2, "--node must be 1 to 255: 1x"},
      {{"--protocol", "kermit", cfg_}, 2, "--protocol knows zmodem only: kermit"},
      {{"--protocol", "zmodem", "--wait", "0", cfg_}, 2, "--wait must be 1 to 3600 seconds: 0"},
      {{"--wait", "", cfg_}, 2, "--wait must be 1 to 3600 seconds: "},
      {{"--desc", "words", cfg_}, 2, "'desc' comes after a 'send'"},
      {{"--rate", "40000", cfg_}, 2, "rate must be 0 to 32767: 40000"},
      {{"--frobnicate", cfg_}, 2, "unknown option '--frobnicate'"},
      {{"--protocol", "zmodem", "--send", bbs_ / "GAME.ZIP", cfg_}, 2,
       "with --protocol zmodem the caller sends on the line"},
      {{"--verbose", cfg_}, 2,
       "--line, --wait, --verbose and --get-listed are for --protocol zmodem"},
      {{"--get-listed", cfg_}, 2,
       "--line, --wait, --verbose and --get-listed are for --protocol zmodem"},
      {{"--script", script, cfg_}, 1, script + " line 2: unknown step 'fly'"},
      {{"--script", bbs_ / "ADIR", cfg_}, 1,
       "cannot read script " + (bbs_ / "ADIR") + ": it is a directory"},
      {{cfg_}, 2, "no node directory: set NODEPATH or --node-path", true},
  };
  fs::create_directories(bbs_ / "ADIR");
  for (const Case& c : cases) {
    std::vector<std::string> args{"transfer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string node_path = bbs_.env()["NODEPATH"];
    // An empty NODEPATH has to be treated like one that is not set. The old value is put back
    // right after the run, since the cases share one board.
    if (c.no_node_path) bbs_.env()["NODEPATH"] = "";
    Result r = bbs_.Run("quillon", args);
    bbs_.env()["NODEPATH"] = node_path;
    EXPECT_EQ(r.exit_code, c.code) << c.says << "\n" << r.err;
    EXPECT_NE(r.err.find("quillon transfer: " + c.says), std::string::npos) << r.err;
    // Checked after each case and not once at the end, so that the first case to write a log is
    // the one named.
    EXPECT_FALSE(fs::exists(log_)) << c.says;
    EXPECT_FALSE(fs::exists(bbs_ / "FILES/UPLOADS/GAME.ZIP")) << c.says;
  }
}

TEST_F(TransferTest, BadInputCopiesNothingAndWritesNoLog) {
  fs::create_directories(bbs_ / "ADIR");
  platform::testing::WriteFile(bbs_ / "longfilename.zip", "x");
  platform::testing::WriteFile(bbs_ / "SHORT.CFG", "short");
  // The entries that send start with GAME.ZIP, which is fine by itself, and the fault comes after
  // it or in the configuration. A check made file by file while copying would leave GAME.ZIP
  // behind and fail the test.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"no configuration", {"--send", bbs_ / "GAME.ZIP", bbs_ / "NONE.CFG"}, "NONE.CFG"},
      {"a short configuration", {"--send", bbs_ / "GAME.ZIP", bbs_ / "SHORT.CFG"}, "not a BiModem"},
      {"a missing file", {"--send", bbs_ / "GAME.ZIP", "--send", bbs_ / "GONE.ZIP", cfg_}, "GONE.ZIP"},
      {"a directory to send", {"--send", bbs_ / "GAME.ZIP", "--send", bbs_ / "ADIR", cfg_}, "not a plain file"},
      {"a name that is no DOS name", {"--send", bbs_ / "GAME.ZIP", "--send", bbs_ / "longfilename.zip", cfg_}, "not a DOS file name"},
      {"a description past 80", {"--send", bbs_ / "GAME.ZIP", "--desc", std::string(81, 'd'), cfg_}, "longer than 80"},
      {"a password with a comma", {"--send", bbs_ / "GAME.ZIP", "--password", "a,b", cfg_}, "blanks or commas"},
      {"one name twice", {"--send", bbs_ / "GAME.ZIP", "--send", bbs_ / "ADIR/game.zip", cfg_}, "twice"},
      {"a file already received", {"--send", bbs_ / "GAME.ZIP", "--send", bbs_ / "NEWS.TXT", cfg_}, "is there already"},
  };
  // Differs from GAME.ZIP in directory and in case alone. DOS names ignore case, so both would end
  // up as the same file in the upload directory.
  platform::testing::WriteFile(bbs_ / "ADIR/game.zip", "other");
  platform::testing::WriteFile(bbs_ / "NEWS.TXT", "a caller's news");
  // The upload directory already holds a NEWS.TXT. Its contents are kept here to show after each
  // case that the caller's file of that name has not replaced it.
  const std::string news = ReadFile(bbs_ / "FILES/UPLOADS/NEWS.TXT");
  for (const Case& c : cases) {
    std::vector<std::string> args{"transfer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = bbs_.Run("quillon", args);
    // Bad input gives 1, unlike the refused command lines of the test above, which give 2.
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_FALSE(fs::exists(log_)) << c.what;
    EXPECT_FALSE(fs::exists(bbs_ / "FILES/UPLOADS/GAME.ZIP")) << c.what;
    EXPECT_EQ(ReadFile(bbs_ / "FILES/UPLOADS/NEWS.TXT"), news) << c.what;  // the sample's own
  }
  // Asking for files needs the path list STAGEDL or STAGEUL writes.
  fs::remove(bbs_.node() + "EP/BIMODEM.001");
  Result r = bbs_.Run("quillon", {"transfer", "--send", bbs_ / "GAME.ZIP", "--get", "TOOLS.ZIP", cfg_});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("path list"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_FALSE(fs::exists(bbs_ / "FILES/UPLOADS/GAME.ZIP"));
}

}  // namespace
}  // namespace quillon::scenario
