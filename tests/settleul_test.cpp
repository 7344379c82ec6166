// SETTLEUL run as a process in a BBS made by the sysop tool: the caller's downloads counted
// on their records, in the activity log, the caller's totals and the board's counter, the
// transfer's work files erased, and the closing screen the caller and the sysop see.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/day_number.h"
#include "tests/harness.h"

namespace quillon::scenario {
namespace {

namespace fs = std::filesystem;
using platform::testing::WriteFile;

constexpr char kCaller[] = "JOHN DOE";

class SettleUlTest : public ::testing::Test {
 protected:
  void MakeBbs(std::vector<std::string> options = {}) {
    for (const char* f : {"--file", "ONE.ZIP,2,1000,First file", "--file",
                          "TWO.ZIP,2,2000,Second file"}) {
      options.push_back(f);
    }
    bbs_ = std::make_unique<Bbs>(options);
    ASSERT_TRUE(bbs_->ok()) << bbs_->error();
    ASSERT_TRUE(bbs().User(kCaller, before_)) << "the caller is in ALLUSERS";
    master_before_ = bbs().Master();
  }
  Bbs& bbs() { return *bbs_; }
  std::string Log() { return bbs() / "BIMODEM.LOG"; }
  std::string Area2(const std::string& name) { return bbs() / ("FILES/UTILS/" + name); }
  std::string Ep(const std::string& name) { return bbs().node() + "EP/" + name; }

  // Runs SETTLEUL with a caller on COM1 who stays until the program lets go of the line.
  Result RunWithCaller(Caller& caller) {
    caller.Wire(bbs());
    pid_t pid = bbs().Start("settleul", {Log()});
    EXPECT_TRUE(caller.Accept()) << "the program opened its port";
    caller.Drain();
    return bbs().Wait(pid);
  }

  void ExpectStoresClean() {
    EXPECT_EQ(bbs().CheckStore("ALLFILES"), "");
    EXPECT_EQ(bbs().CheckStore("ALLUSERS"), "");
  }

  std::unique_ptr<Bbs> bbs_;
  db::UserRecord before_;
  node::MasterInfoRecord master_before_;
};

TEST_F(SettleUlTest, TwoDownloadsAreAccountedEverywhere) {
  MakeBbs();
  WriteBiModemLog(Log(), {{'S', 'C', Area2("ONE.ZIP"), "", 1650},
                          {'S', 'C', Area2("TWO.ZIP"), "", 12345}});
  WriteFile(Ep("BIMODEM.001"), "path list");
  WriteFile(Ep("ULAREA.001"), std::string("\x02\x00", 2));
  Caller caller;
  Result r = RunWithCaller(caller);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();

  const uint16_t today = node::DayNumber(1993, 6, 1);
  for (const char* name : {"ONE.ZIP", "TWO.ZIP"}) {
    db::FileRecord f;
    ASSERT_TRUE(bbs().File(name, f)) << name;
    EXPECT_EQ(f.Downloads(), 1) << name;
    EXPECT_EQ(f.LastDate(), today) << name;
    EXPECT_NEAR(f.LastTime(), 10 * 3600 + 30 * 60, 120) << name;
  }
  db::UserRecord u;
  ASSERT_TRUE(bbs().User(kCaller, u));
  EXPECT_EQ(u.DownloadKbA(), before_.DownloadKbA() + 2);  // 3000 div 1024
  EXPECT_EQ(u.DownloadKbB(), before_.DownloadKbB() + 2);
  EXPECT_EQ(u.DownloadCountA(), before_.DownloadCountA() + 2);
  EXPECT_EQ(u.DownloadCountB(), before_.DownloadCountB() + 2);
  EXPECT_EQ(u.UploadCount(), before_.UploadCount());
  EXPECT_EQ(bbs().Master().DownloadCount(), master_before_.DownloadCount() + 2);
  EXPECT_EQ(bbs().Master().UploadCount(), master_before_.UploadCount());
  EXPECT_EQ(bbs().Master().FileCount(), master_before_.FileCount());

  EXPECT_EQ(bbs().Activity(),
            "      * File [ONE.ZIP] downloaded from (Area 2) via BiModem (CPS = 165)\r\n"
            "      * File [TWO.ZIP] downloaded from (Area 2) via BiModem (CPS = 1234)\r\n");
  // No DSZ.LOG: the other two are erased without a word.
  EXPECT_FALSE(fs::exists(Ep("BIMODEM.001")));
  EXPECT_FALSE(fs::exists(Ep("ULAREA.001")));
  EXPECT_EQ(r.Showing("ERROR"), nullptr);

  const std::string closing = std::string(kCaller) + " Database Has Been Adjusted For 2 Downloaded File(s) ";
  EXPECT_NE(caller.received().find("\x1b[18;23fQuillon 3.2 BiModem to WC! 3.xx File Conversion Complete! "
                                   "\x1b[20;23f" + closing),
            std::string::npos)
      << caller.received();
  const Screen* last = r.Showing("Conversion Complete!");
  ASSERT_NE(last, nullptr) << r.screen.Dump();
  EXPECT_EQ(last->Text(18, 23, 58), "Quillon 3.2 BiModem to WC! 3.xx File Conversion Complete! ");
  EXPECT_EQ(last->Attr(18, 23), 0x0E);
  // The line runs past column 80 onto the next row.
  EXPECT_EQ(last->Text(20, 23, 58) + last->Row(21) + " ", closing) << last->Dump();
  EXPECT_EQ(r.screen.Dump(), "") << "the caller's screen is cleared at the end";
  ExpectStoresClean();
}

// Files the log names but that are not what they seem: gone from disk, unknown to ALLFILES,
// a name that only packs to another file's key, a cancelled send, an upload.
TEST_F(SettleUlTest, RecordsThatAreNotPlainDownloads) {
  MakeBbs({"--file", "LONGFILENAME,2,500,Key twin"});
  WriteFile(Area2("STRAY.ZIP"), std::string(3000, 's'));          // on disk, not in ALLFILES
  WriteFile(Area2("LONGFILENAME.ZIP"), std::string(1100, 'l'));  // packs to LONGFILENAME's key
  WriteFile(bbs() / "FILES/UPLOADS/UP.ZIP", "u");
  fs::remove(Area2("TWO.ZIP"));                                  // in ALLFILES, gone from disk
  WriteBiModemLog(Log(), {{'S', 'C', Area2("TWO.ZIP"), "", 100},
                          {'S', 'C', Area2("STRAY.ZIP"), "", 200},
                          {'S', 'C', Area2("LONGFILENAME.ZIP"), "", 300},
                          {'S', 'A', Area2("ONE.ZIP"), "", 400},
                          {'R', 'C', bbs() / "FILES/UPLOADS/UP.ZIP", "an upload", 500}});
  WriteFile(Ep("DSZ.LOG"), "x");
  Caller caller;
  Result r = RunWithCaller(caller);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();

  db::FileRecord f;
  ASSERT_TRUE(bbs().File("TWO.ZIP", f));
  EXPECT_EQ(f.Downloads(), 0);  // not on disk: passed over
  ASSERT_TRUE(bbs().File("LONGFILENAME", f));
  EXPECT_EQ(f.Downloads(), 0);  // another file's record is not counted
  ASSERT_TRUE(bbs().File("ONE.ZIP", f));
  EXPECT_EQ(f.Downloads(), 1);  // the status is not looked at
  EXPECT_FALSE(bbs().File("STRAY.ZIP", f));
  EXPECT_FALSE(bbs().File("UP.ZIP", f));
  // The last name the database lacked is the one left on row 13.
  const Screen* shown = r.Showing("Doesn't exist in database");
  ASSERT_NE(shown, nullptr) << r.screen.Dump();
  EXPECT_EQ(shown->Row(13), "Error  LONGFILENAME.ZIP Doesn't exist in database");
  EXPECT_EQ(bbs().Activity(),
            "      * File [STRAY.ZIP] downloaded from (Area 0) via BiModem (CPS = 200)\r\n"
            "      * File [LONGFILENAME.ZIP] downloaded from (Area 0) via BiModem (CPS = 300)\r\n"
            "      * File [ONE.ZIP] downloaded from (Area 2) via BiModem (CPS = 400)\r\n");
  // Files missing from ALLFILES are still the caller's downloads: 3000 + 1100 + 1000 bytes.
  db::UserRecord u;
  ASSERT_TRUE(bbs().User(kCaller, u));
  EXPECT_EQ(u.DownloadKbA(), before_.DownloadKbA() + 4);
  EXPECT_EQ(u.DownloadCountA(), before_.DownloadCountA() + 3);
  EXPECT_EQ(bbs().Master().DownloadCount(), master_before_.DownloadCount() + 3);
  EXPECT_FALSE(fs::exists(Ep("DSZ.LOG")));
  EXPECT_TRUE(shown->Shows(std::string(kCaller) + " Database Has Been Adjusted For 3 Downloaded"));
  ExpectStoresClean();
}

// Sent records whose paths no DOS file can have (an ESC sequence, a line end that would
// forge an activity line) are refused on the local screen and not counted, though such a
// file is on disk; the walk goes on to the next record.
TEST_F(SettleUlTest, NamesWithControlCharactersAreNoDownloads) {
  MakeBbs();
  bbs().env()["QUILLON_LOG"] = bbs() / "node.log";
  WriteFile(Area2("\x1b[5mONE.ZIP"), std::string(5000, 'x'));
  WriteFile(Area2("ONE.ZIP\r\n*FAKE"), std::string(5000, 'y'));
  WriteBiModemLog(Log(), {{'S', 'C', "FILES/UTILS/\x1b[5mONE.ZIP", "", 100},
                          {'S', 'C', "FILES/UTILS/ONE.ZIP\r\n*FAKE", "", 200},
                          {'S', 'C', "FILES/UTILS/ONE.ZIP", "", 300}});
  Caller caller;
  Result r = RunWithCaller(caller);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();

  EXPECT_EQ(bbs().Activity(),
            "      * File [ONE.ZIP] downloaded from (Area 2) via BiModem (CPS = 300)\r\n");
  db::FileRecord f;
  ASSERT_TRUE(bbs().File("ONE.ZIP", f));
  EXPECT_EQ(f.Downloads(), 1);
  db::UserRecord u;
  ASSERT_TRUE(bbs().User(kCaller, u));
  EXPECT_EQ(u.DownloadCountA(), before_.DownloadCountA() + 1);
  EXPECT_EQ(u.DownloadKbA(), before_.DownloadKbA());  // ONE.ZIP's 1000 bytes alone
  EXPECT_EQ(bbs().Master().DownloadCount(), master_before_.DownloadCount() + 1);
  const std::string log = platform::testing::ReadFile(bbs() / "node.log");
  for (const char* refusal :
       {"Error  File: FILES/UTILS/\\x1B[5mONE.ZIP is not a valid file name",
        "Error  File: FILES/UTILS/ONE.ZIP\\x0D\\x0A*FAKE is not a valid file name"}) {
    EXPECT_NE(log.find(refusal), std::string::npos) << refusal << " not in\n" << log;
  }
  ExpectStoresClean();
}

TEST_F(SettleUlTest, AnUploadOnlyLogAccountsNothingAndRemindsTheCaller) {
  MakeBbs({"--local"});
  WriteFile(bbs() / "FILES/UPLOADS/UP.ZIP", "u");
  WriteBiModemLog(Log(), {{'R', 'C', bbs() / "FILES/UPLOADS/UP.ZIP", "an upload", 500}});
  WriteFile(bbs().node() + "QUILLON.SCR", "\x1b[2JColour closing file");
  Result r = bbs().Run("settleul", {Log()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  db::UserRecord u;
  ASSERT_TRUE(bbs().User(kCaller, u));
  EXPECT_EQ(u.bytes, before_.bytes);
  EXPECT_EQ(bbs().Master().bytes, master_before_.bytes);
  EXPECT_EQ(bbs().Activity(), "");
  // In local operation the cursor does not move: the texts follow the display file.
  const Screen* last = r.Showing("Colour closing file");
  ASSERT_NE(last, nullptr) << r.screen.Dump();
  EXPECT_EQ(last->Row(1),
            "Colour closing fileQuillon 3.2 BiModem to WC! 3.xx File Conversion Complete! Rem");
  EXPECT_EQ(last->Row(2), "ember JOHN DOE You Can D/L And U/L With BiModem");
  ExpectStoresClean();
}

TEST_F(SettleUlTest, WithoutAParameterTheBannerAndUsage) {
  MakeBbs();
  Result r = bbs().Run("settleul", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.screen.Row(4), "                                S E T T L E U L");
  EXPECT_EQ(r.screen.Attr(4, 33), 13);
  EXPECT_EQ(r.screen.Row(5), "  BiModem To WC! 3.xx File Conversion Utility");
  EXPECT_EQ(r.screen.Row(6), "      Quillon Version 3.2 - For the Wildcat! 3.xx (ONLY) BBS System.");
  EXPECT_EQ(r.screen.Attr(6, 7), 10);
  EXPECT_EQ(r.screen.Row(13), "Error You must pass this program 1 parameter.");
  EXPECT_EQ(r.screen.Attr(13, 1), 12);
  EXPECT_EQ(r.screen.Attr(13, 7), 14);
  EXPECT_EQ(r.screen.Row(14), "1):  Full path to the BIMODEM.LOG file.");
  EXPECT_EQ(r.screen.Attr(14, 6), 15);
  ExpectStoresClean();
}

TEST_F(SettleUlTest, AMissingOrEmptyLogStopsAtOnce) {
  MakeBbs({"--local"});
  WriteFile(Ep("ULAREA.001"), std::string("\x02\x00", 2));
  for (bool empty : {false, true}) {
    if (empty) WriteFile(Log(), std::string(235, 'x'));  // no whole record
    Result r = bbs().Run("settleul", {Log()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.screen.Row(20), "Error BIMODEM.LOG could not be located or was 0 bytes");
    EXPECT_EQ(r.screen.Attr(20, 1), 12);
    EXPECT_EQ(r.screen.Attr(20, 7), 15);
    EXPECT_TRUE(fs::exists(Ep("ULAREA.001")));  // nothing was settled, nothing erased
    EXPECT_EQ(bbs().Master().bytes, master_before_.bytes);
  }
  ExpectStoresClean();
}

}  // namespace
}  // namespace quillon::scenario
