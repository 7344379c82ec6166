// SETTLEDL run as a process in a BBS made by the sysop tool: the caller's uploads added to
// ALLFILES in the area of the UlArea file, the refusals, the activity log, the upload-time
// credit in ALLUSERS and NODEINFO.DAT, the board's counters, DOOR.SYS for the scan and gone
// on every way out, and what the caller and the sysop see.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/day_number.h"
#include "tests/harness.h"

namespace quillon::scenario {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// This name has to be the caller in the node record as well as a user in ALLUSERS, since the
// credit is looked up by it and new files carry it as their uploader.
constexpr char kCaller[] = "JOHN DOE";
// Area 3 is also the highest area of the test board, which is why 4 serves as the first invalid
// number further down.
constexpr uint16_t kUploadArea = 3;  // "New Uploads"

// A line of the caller's script: wait for `prompt`, then type `reply`.
struct Exchange {
  std::string prompt, reply;
};

// Each test builds a board with MakeBbs, which keeps copies of the user, master and node records,
// then runs the program and compares the new records with those copies. Expected values are
// therefore written as differences, and a test that changes a record itself must allow for that.
class SettleDlTest : public ::testing::Test {
 protected:
  // No sample files: ALLFILES starts empty.
  void MakeBbs(std::vector<std::string> options = {}, uint16_t ul_area = kUploadArea) {
    // The fixed options go in front, so whatever a test passes comes after them on the list.
    options.insert(options.begin(), {"--files", "0"});
    // A new board replaces the one before, so a test can call this once for each case in a loop
    // and start from fresh stores. The snapshots below are taken again each time and belong to the
    // newest board.
    bbs_ = std::make_unique<Bbs>(options);
    ASSERT_TRUE(bbs_->ok()) << bbs_->error();
    ASSERT_TRUE(bbs().User(kCaller, user_before_));
    master_before_ = bbs().Master();
    node_before_ = bbs().NodeRecord(1);
    files_before_ = bbs().Files().size();
    bbs().WriteUlArea(ul_area);
  }
  Bbs& bbs() { return *bbs_; }
  std::string Log() { return bbs() / "BIMODEM.LOG"; }
  std::string Upload(const std::string& name) { return bbs() / ("FILES/UPLOADS/" + name); }
  // The node directory's name already ends in a separator, so the file name is simply appended.
  std::string Node(const std::string& name) { return bbs().node() + name; }

  // No caller: the node has no UART, so the port cannot be opened (as when it is lost) and
  // the run settles without asking anyone. With --local, `keyboard` is the sysop's typing.
  Result RunAlone(const std::string& keyboard = "") { return bbs().Run("settledl", {Log()}, keyboard); }

  // A caller on COM1 who answers each prompt in turn, then stays until the program lets go.
  Result RunRemote(Caller& caller, const std::vector<Exchange>& script) {
    // The board must know the caller's line before the program starts, and the caller can be
    // accepted only once the program has opened its port. Hence the order Wire, Start, Accept.
    caller.Wire(bbs());
    pid_t pid = bbs().Start("settledl", {Log()});
    EXPECT_TRUE(caller.Accept()) << "the program opened its port";
    for (const Exchange& e : script) {
      // A missing prompt is recorded with what did arrive, but the script goes on, so the run can
      // still end and be waited for.
      EXPECT_TRUE(caller.WaitFor(e.prompt)) << "no prompt " << e.prompt << " in "
                                            << caller.received();
      caller.Send(e.reply);
    }
    // The caller keeps reading until the program closes the line, and only then is the process
    // collected. Output after the last reply thus still lands in received().
    caller.Drain();
    return bbs().Wait(pid);
  }

  // Called at the end of nearly every scenario, whatever its outcome: both stores must pass their
  // check, for which an empty answer means no complaint, and the drop file must be gone from the
  // node directory.
  void ExpectStoresClean() {
    EXPECT_EQ(bbs().CheckStore("ALLFILES"), "");
    EXPECT_EQ(bbs().CheckStore("ALLUSERS"), "");
    EXPECT_FALSE(fs::exists(Node("DOOR.SYS")));
  }

  // The record is read anew on each call, so tests see what the program stored and not the copy in
  // user_before_.
  db::UserRecord User() {
    db::UserRecord u;
    EXPECT_TRUE(bbs().User(kCaller, u));
    return u;
  }

  std::unique_ptr<Bbs> bbs_;
  db::UserRecord user_before_;
  node::MasterInfoRecord master_before_;
  node::NodeInfoRecord node_before_;
  size_t files_before_ = 0;
};

// --- The walk -----------------------------------------------------------------------------

TEST_F(SettleDlTest, ReadmeTwiceAddsItOnceAndLogsBoth) {
  MakeBbs();
  WriteFile(Upload("readme.txt"), std::string(2048, 'r'));
  // Both records name the same file under the same lower-case name. The first is added as
  // README.TXT, the second is refused as a duplicate, and the first description must survive.
  WriteBiModemLog(Log(), {{'R', 'C', Upload("readme.txt"), "Read me first", 900},
                          {'R', 'C', Upload("readme.txt"), "Read me again", 900}});
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();

  db::FileRecord f;
  ASSERT_TRUE(bbs().File("README.TXT", f));
  EXPECT_EQ(f.FileName(), "README.TXT");
  EXPECT_EQ(f.Size(), 2048);
  EXPECT_EQ(f.Description(), "Read me first");
  EXPECT_EQ(f.Uploader(), kCaller);
  EXPECT_EQ(f.Area(), kUploadArea);
  EXPECT_EQ(f.Flags(), 0);
  EXPECT_EQ(f.Downloads(), 0);
  EXPECT_EQ(f.AttachLength(), 0);
  EXPECT_EQ(f.Password(), "");
  EXPECT_EQ(f.LastDate(), node::DayNumber(1993, 6, 1));
  for (int slot = 1; slot <= 6; ++slot) EXPECT_EQ(f.Keyword(slot), "");
  EXPECT_EQ(bbs().Files().size(), files_before_ + 1);

  // The refusal is looked for among the screens of the run, because later output may have changed
  // the final one.
  const Screen* shown = r.Showing("already exists");
  ASSERT_NE(shown, nullptr) << r.screen.Dump();
  EXPECT_EQ(shown->Row(12), "* ERROR * File: README.TXT   already exists, add can not be completed!!");
  EXPECT_EQ(shown->Attr(12, 1), 12);
  // The columns follow the parts of the line: "* ERROR * " fills 1 to 10, "File: " 11 to 16, the
  // name padded to twelve cells 17 to 28, and the rest starts at 29.
  EXPECT_EQ(shown->Attr(12, 11), 11);
  EXPECT_EQ(shown->Attr(12, 17), 15);
  EXPECT_EQ(shown->Attr(12, 29), 10);
  // The log takes both uploads, the refused one too, whereas the counters below rise by one. A
  // duplicate earns the caller nothing.
  EXPECT_EQ(bbs().Activity(),
            "      * File [README.TXT] UPLOADED via BiModem into New Uploads\r\n"
            "      - Desc: Read me first\r\n"
            "      * File [README.TXT] UPLOADED via BiModem into New Uploads\r\n"
            "      - Desc: Read me again\r\n");
  // One upload of 2 KB at 14400 bps with factor 1: no minutes (2048 div 43200 is 0).
  db::UserRecord u = User();
  EXPECT_EQ(u.UploadCount(), user_before_.UploadCount() + 1);
  EXPECT_EQ(u.UploadKb(), user_before_.UploadKb() + 2);
  EXPECT_EQ(u.MinutesLeft(), user_before_.MinutesLeft());
  EXPECT_EQ(bbs().Master().FileCount(), master_before_.FileCount() + 1);
  EXPECT_EQ(bbs().Master().UploadCount(), master_before_.UploadCount() + 1);
  EXPECT_EQ(bbs().Master().DownloadCount(), master_before_.DownloadCount());
  EXPECT_TRUE(fs::exists(bbs().node() + "EP/ULAREA.001"));  // SETTLEUL erases it
  ASSERT_NE(r.Showing("Conversion Complete!"), nullptr);
  EXPECT_TRUE(r.Showing("Conversion Complete!")->Shows("JOHN DOE Was Granted 0 Minutes For 1 UpLoad(s)"));
  ExpectStoresClean();
}

TEST_F(SettleDlTest, CancelledAndSentRecordsChangeNothingButTheLog) {
  MakeBbs();
  WriteFile(Upload("GAME.ZIP"), "half");
  WriteFile(Upload("SENT.ZIP"), "sent");
  // Of the three records, the received one with A and the sent one with D each give a cancellation
  // line, and the log calls both an upload. The sent record with C gives none.
  WriteBiModemLog(Log(), {{'R', 'A', Upload("GAME.ZIP"), "A game", 900},
                          {'S', 'D', Upload("SENT.ZIP"), "", 900},
                          {'S', 'C', Upload("SENT.ZIP"), "", 900}});
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  EXPECT_EQ(bbs().Activity(),
            "      * Upload cancelled by caller for file: GAME.ZIP\r\n"
            "      * Upload cancelled by caller for file: SENT.ZIP\r\n");
  EXPECT_EQ(bbs().Files().size(), files_before_);
  // Comparing the raw bytes covers every field of the record at once, so a counter changed by
  // mistake shows up even if no accessor is tested for it.
  EXPECT_EQ(User().bytes, user_before_.bytes);
  EXPECT_EQ(bbs().Master().bytes, master_before_.bytes);
  EXPECT_EQ(bbs().NodeRecord(1).bytes, node_before_.bytes);  // written back unchanged
  const Screen* last = r.Showing("Conversion Complete!");
  ASSERT_NE(last, nullptr) << r.screen.Dump();
  EXPECT_TRUE(last->Shows("Remember JOHN DOE You Can U/L And D/L With BiModem"));
  ExpectStoresClean();
}

TEST_F(SettleDlTest, AnSOnlyLogRemindsTheCaller) {
  MakeBbs();
  WriteFile(Upload("SENT.ZIP"), "sent");
  // With a completed send as the sole record, no line goes to the activity log and the closing
  // screen has the reminder in place of a grant.
  WriteBiModemLog(Log(), {{'S', 'C', Upload("SENT.ZIP"), "", 900}});
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(bbs().Activity(), "");
  EXPECT_EQ(bbs().Master().bytes, master_before_.bytes);
  ASSERT_NE(r.Showing("Remember JOHN DOE You Can U/L And D/L With BiModem"), nullptr)
      << r.screen.Dump();
  ExpectStoresClean();
}

TEST_F(SettleDlTest, AMissingFileIsCountedWithNoBytes) {
  MakeBbs();
  // The upload is logged as complete but never written to disk. It adds one to the upload counters
  // and 0 KB, with no ALLFILES record and no activity line.
  WriteBiModemLog(Log(), {{'R', 'C', Upload("GONE.ZIP"), "Not here", 900}});
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Screen* shown = r.Showing("does not exist");
  ASSERT_NE(shown, nullptr) << r.screen.Dump();
  EXPECT_EQ(shown->Row(12), "Error  File: " + Upload("GONE.ZIP") + " does not exist");
  EXPECT_EQ(shown->Attr(12, 1), 12);
  EXPECT_EQ(shown->Attr(12, 8), 15);
  EXPECT_EQ(bbs().Files().size(), files_before_);
  EXPECT_EQ(bbs().Activity(), "");
  db::UserRecord u = User();
  EXPECT_EQ(u.UploadCount(), user_before_.UploadCount() + 1);
  EXPECT_EQ(u.UploadKb(), user_before_.UploadKb());
  EXPECT_EQ(bbs().Master().UploadCount(), master_before_.UploadCount() + 1);
  EXPECT_TRUE(shown->Shows("JOHN DOE Was Granted 0 Minutes For 1 UpLoad(s)"));
  ExpectStoresClean();
}

TEST_F(SettleDlTest, AnInvalidUlAreaRefusesEveryFileButCountsIt) {
  // Valid areas run from 1 to 3, so 0 and 4 are the nearest values on either side.
  for (uint16_t area : {uint16_t{0}, uint16_t{4}}) {  // the highest area is 3
    MakeBbs({}, area);
    WriteFile(Upload("ONE.ZIP"), std::string(3000, '1'));
    WriteBiModemLog(Log(), {{'R', 'C', Upload("ONE.ZIP"), "One", 900}});
    Result r = RunAlone();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Screen* shown = r.Showing("UlArea file area assignment not valid");
    ASSERT_NE(shown, nullptr) << r.screen.Dump();
    EXPECT_EQ(shown->Row(12), "Error  UlArea file area assignment not valid");
    EXPECT_EQ(shown->Row(13), Upload("ONE.ZIP") + " Will not be added to database");
    EXPECT_EQ(shown->Attr(13, 1), 15);
    EXPECT_EQ(bbs().Files().size(), files_before_) << area;
    EXPECT_EQ(bbs().Activity(), "");
    db::UserRecord u = User();
    EXPECT_EQ(u.UploadCount(), user_before_.UploadCount() + 1);
    // 3000 bytes count as 2 KB, since 3000 div 1024 drops the remainder. Unlike a duplicate, a
    // file refused for its area still earns the caller its count and its kilobytes.
    EXPECT_EQ(u.UploadKb(), user_before_.UploadKb() + 2);
    ExpectStoresClean();
  }
}

TEST_F(SettleDlTest, TheUlAreaFileMissingOrTooShortStopsBeforeAnything) {
  MakeBbs();
  WriteFile(Upload("ONE.ZIP"), "1");
  WriteBiModemLog(Log(), {{'R', 'C', Upload("ONE.ZIP"), "One", 900}});
  // A null pointer stands for no file, the empty string for a file of no bytes, and the last entry
  // for one byte where a 16-bit area is expected. That byte is 3, a valid area, so its length
  // alone must cause the refusal.
  for (const char* contents : {static_cast<const char*>(nullptr), "", "\x03"}) {
    std::string path = bbs().node() + "EP/ULAREA.001";
    // The file is removed before each round, because MakeBbs wrote a good one and the null case
    // must find none.
    fs::remove(path);
    if (contents != nullptr) WriteFile(path, contents);
    Result r = RunAlone();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.screen.Row(8), "      ERROR ULAREA.001does not exist in this directory");
    EXPECT_EQ(r.screen.Attr(8, 7), 15);
    EXPECT_EQ(bbs().Files().size(), files_before_);
    // All three runs share one board and one log. Unchanged records after each show that the
    // program stopped before settling the upload that waits there.
    EXPECT_EQ(bbs().NodeRecord(1).bytes, node_before_.bytes);
    ExpectStoresClean();
  }
}

TEST_F(SettleDlTest, LoggedDescriptionsOfSixtyAndSixtyOneCharacters) {
  MakeBbs();
  const std::string sixty = "Sixty characters of text that fit the field exactly, yes sir";
  const std::string sixty_one = "Sixty-one characters of text where the last word cannot stays";
  const std::string no_blank(80, 'x');
  // The lengths are asserted because the cases turn on one character: 60 still fits and 61 does
  // not, so an edit to either text must not shift the boundary unnoticed.
  ASSERT_EQ(sixty.size(), 60u);
  ASSERT_EQ(sixty_one.size(), 61u);
  WriteFile(Upload("A.ZIP"), "a");
  WriteFile(Upload("B.ZIP"), "b");
  WriteFile(Upload("C.ZIP"), "c");
  WriteBiModemLog(Log(), {{'R', 'C', Upload("A.ZIP"), sixty, 900},
                          {'R', 'C', Upload("B.ZIP"), sixty_one, 900},
                          {'R', 'C', Upload("C.ZIP"), no_blank, 900}});
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  db::FileRecord f;
  ASSERT_TRUE(bbs().File("A.ZIP", f));
  EXPECT_EQ(f.Description(), sixty);
  ASSERT_TRUE(bbs().File("B.ZIP", f));
  // Text that is too long is cut back at its last blank: without " stays" the 61 characters become
  // 55. The 80 characters without a blank offer no place to cut, and only the first one is left.
  EXPECT_EQ(f.Description(), "Sixty-one characters of text where the last word cannot");
  ASSERT_TRUE(bbs().File("C.ZIP", f));
  EXPECT_EQ(f.Description(), "x");
  // The activity log gets the shortened text as well, not the one from the transfer log.
  EXPECT_NE(bbs().Activity().find("      - Desc: Sixty-one characters of text where the last word cannot\r\n"),
            std::string::npos);
  ExpectStoresClean();
}

// A description file left in the start directory: erased from the node directory before the
// walk (always tried, so its absence there is reported), then not readable for the upload.
TEST_F(SettleDlTest, AStrayDescriptionFileInTheStartDirectory) {
  MakeBbs();
  // This file lies in the board's home directory, while the program erases description files from
  // the node directory, so it must outlive the run and must not be attached to ONE.ZIP.
  WriteFile(bbs() / "STRAY.DIZ", "not for this upload\r\n");
  WriteFile(Upload("ONE.ZIP"), "1");
  WriteBiModemLog(Log(), {{'R', 'C', Upload("ONE.ZIP"), "One", 900}});
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The erase message, the read message and the closing line all use row 20, each written
  // over the one before: the read message shows up to column 22.
  const Screen* shown = r.Showing("Conversion Complete!");
  ASSERT_NE(shown, nullptr) << r.screen.Dump();
  // "STRAY.DIZ" and "File Not Foun" make 9 + 13 = 22 cells. The closing line starts at column 23
  // and covers the final "d".
  EXPECT_EQ(shown->Text(20, 1, 22), "STRAY.DIZFile Not Foun");
  db::FileRecord f;
  ASSERT_TRUE(bbs().File("ONE.ZIP", f));
  EXPECT_EQ(f.AttachLength(), 0);
  EXPECT_TRUE(fs::exists(bbs() / "STRAY.DIZ"));  // not the node directory's: left alone
  ExpectStoresClean();
}

TEST_F(SettleDlTest, ACallerMissingFromAllUsersGetsNoCredit) {
  MakeBbs({"--speed", "2400", "--credit-factor", "2"});
  node::NodeInfoRecord n = bbs().NodeRecord(1);
  // The node record now names a caller whom ALLUSERS does not have. The file is still added, with
  // this name as uploader, but there is no user record to credit.
  ASSERT_TRUE(n.SetCallerName("NOBODY KNOWN"));
  bbs().SetNodeRecord(1, n);
  WriteFile(Upload("BIG.ZIP"), std::string(102400, 'b'));
  WriteBiModemLog(Log(), {{'R', 'C', Upload("BIG.ZIP"), "Big", 900}});
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Screen* last = r.Showing("Conversion Complete!");
  ASSERT_NE(last, nullptr) << r.screen.Dump();
  EXPECT_EQ(last->Text(15, 23, 24), "No Such User In DataBase");
  EXPECT_EQ(last->Attr(15, 23), 15);
  // The closing line reports 0 minutes although the node record gains 28 * 60 = 1680 seconds, so
  // the message follows the user record's credit and not the node's.
  EXPECT_TRUE(last->Shows("NOBODY KNOWN Was Granted 0 Minutes For 1 UpLoad(s)"));
  db::FileRecord f;
  ASSERT_TRUE(bbs().File("BIG.ZIP", f));
  EXPECT_EQ(f.Uploader(), "NOBODY KNOWN");
  EXPECT_EQ(User().bytes, user_before_.bytes);
  // The node record still gets the time: its credit does not depend on ALLUSERS.
  EXPECT_EQ(bbs().NodeRecord(1).LogonTime(), n.LogonTime() + 1680);
  ExpectStoresClean();
}

// --- The credit ---------------------------------------------------------------------------

struct CreditCase {
  // Logon times are seconds since midnight, and the credit moves them forward. A sum of 86400 or
  // more wraps to the next day, and days_later says by how much the date must follow.
  int logon_time;
  int want_time;
  int days_later;
};

TEST_F(SettleDlTest, UploadCreditInMinutesAndTheNodeRecord) {
  // The credit is 1680 seconds. 36000 becomes 37680 on the same day; 86000 becomes 87680, which is
  // 1280 a day later; and 84720 reaches exactly 86400, which must be stored as 0 of the next day.
  for (const CreditCase& c : {CreditCase{36000, 37680, 0}, CreditCase{86000, 1280, 1},
                              CreditCase{84720, 0, 1}}) {
    MakeBbs({"--speed", "2400", "--credit-factor", "2", "--logon-time",
             std::to_string(c.logon_time)});
    WriteFile(Upload("BIG.ZIP"), std::string(102400, 'b'));
    WriteBiModemLog(Log(), {{'R', 'C', Upload("BIG.ZIP"), "A big one", 900}});
    Result r = RunAlone();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    db::UserRecord u = User();
    // At 2400 bps the divisor is 7200, by the same rule that gives 43200 at 14400 bps. 102400 /
    // 7200 is a little over 14, and factor 2 makes that 28 whole minutes.
    EXPECT_EQ(u.MinutesLeft(), user_before_.MinutesLeft() + 28) << c.logon_time;
    EXPECT_EQ(u.UploadKb(), user_before_.UploadKb() + 100);
    EXPECT_EQ(u.UploadCount(), user_before_.UploadCount() + 1);
    node::NodeInfoRecord n = bbs().NodeRecord(1);
    EXPECT_EQ(n.LogonTime(), c.want_time) << c.logon_time;
    EXPECT_EQ(n.LogonDate(), node_before_.LogonDate() + c.days_later) << c.logon_time;
    // Nothing else of the record changed.
    n.SetLogonTime(node_before_.LogonTime());
    n.SetLogonDate(node_before_.LogonDate());
    // With the two logon fields set back, the whole record must equal the earlier copy byte for
    // byte, so a stray write anywhere else in it fails here.
    EXPECT_EQ(n.bytes, node_before_.bytes);
    const Screen* last = r.Showing("Conversion Complete!");
    ASSERT_NE(last, nullptr) << r.screen.Dump();
    EXPECT_EQ(last->Text(20, 23, 48), "JOHN DOE Was Granted 28 Minutes For 1 UpLoad(s) ");
    ExpectStoresClean();
  }
}

// --- The scan -----------------------------------------------------------------------------

TEST_F(SettleDlTest, AFailedScanDropsTheExtraFieldAndCountsAsRefused) {
  MakeBbs({"--speed", "2400", "--credit-factor", "2"});
  // The sysop's scan fails BAD.ZIP, gives GOOD.ZIP a long description, and notes what the
  // drop file looked like while it ran.
  WriteFile(bbs() / "SCANFILE.BAT",
            "cp DOOR.SYS door.seen; stat -c %a DOOR.SYS > door.mode\n"
            "case \"$1\" in\n"
            "  *BAD.ZIP) echo bad > SCANFILE.BAD ;;\n"
            "  *GOOD.ZIP) printf 'Line one\\r\\nLine two\\r\\n' > FILE_ID.DIZ ;;\n"
            "esac\n");
  // The scan is a batch file, so the run needs the project's own command interpreter. The search
  // path below starts with the board's directory, where the batch file lies, and then has the
  // system directories for cp and stat.
  bbs().env()["COMSPEC"] = Program("quillon-command");
  bbs().env()["PATH"] = bbs().home() + ":/usr/bin:/bin";
  WriteFile(Upload("BAD.ZIP"), std::string(51200, 'b'));
  WriteFile(Upload("GOOD.ZIP"), std::string(51200, 'g'));
  // The text after the comma in the logged path is the extra field. For GOOD.ZIP it becomes the
  // password in capitals and sets flag 8; for BAD.ZIP it must vanish, leaving flag 128 alone.
  WriteBiModemLog(Log(), {{'R', 'C', Upload("BAD.ZIP") + ",secret", "A bad one", 900},
                          {'R', 'C', Upload("GOOD.ZIP") + ",secret", "A good one", 900}});
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();

  db::FileRecord f;
  ASSERT_TRUE(bbs().File("BAD.ZIP", f));
  EXPECT_EQ(f.Flags(), 128);
  EXPECT_EQ(f.Password(), "");
  EXPECT_EQ(f.AttachLength(), 0);
  ASSERT_TRUE(bbs().File("GOOD.ZIP", f));
  EXPECT_EQ(f.Flags(), 8);
  EXPECT_EQ(f.Password(), "SECRET");
  // The description file's CR LF pairs are stored as a single CR each.
  EXPECT_EQ(f.Attach(), "Line one\rLine two\r");
  EXPECT_FALSE(fs::exists(Node("SCANFILE.BAD")));
  EXPECT_FALSE(fs::exists(Node("FILE_ID.DIZ")));
  // 100 KB received, 50 KB of them refused; the minutes come from all 100.
  db::UserRecord u = User();
  EXPECT_EQ(u.UploadKb(), user_before_.UploadKb() + 50);
  // The caller's count is two received less one refused, but the master record below counts both
  // uploads and both files, since the failed one is in ALLFILES too.
  EXPECT_EQ(u.UploadCount(), user_before_.UploadCount() + 1);
  EXPECT_EQ(u.MinutesLeft(), user_before_.MinutesLeft() + 28);
  EXPECT_EQ(bbs().Master().UploadCount(), master_before_.UploadCount() + 2);
  EXPECT_EQ(bbs().Master().FileCount(), master_before_.FileCount() + 2);
  // DOOR.SYS was there for the scan, the owner's only, and is gone now.
  std::string door = ReadFile(Node("door.seen"));
  // rfind with start position 0 can match only at the beginning, so this checks the first lines of
  // the drop file and leaves the rest open. The copy was made by the scan, as the file itself no
  // longer exists.
  EXPECT_EQ(door.rfind("COM1:\r\n2400\r\n8\r\n1\r\n2400\r\nY\r\nY\r\nY\r\nY\r\nJOHN DOE\r\n", 0), 0u)
      << door;
  EXPECT_EQ(ReadFile(Node("door.mode")), "600\n");
  // One node alone: nothing it does around the scan makes it wait for a lock.
  EXPECT_EQ(r.Showing("Lock retry"), nullptr) << r.Showing("Lock retry")->Dump();
  ExpectStoresClean();
}

// Links an attacker with a shell account could leave in the node directory: at DOOR.SYS and
// the swap file (both with the caller's secrets) and at SCANFILE.BAD. Each is removed and a
// new file made in its place, so the sysop's files they point to are never written,
// narrowed or erased; the scan sees a real DOOR.SYS and judges each upload by what it writes
// itself.
TEST_F(SettleDlTest, LinksInTheNodeDirectoryAreReplacedNeverFollowed) {
  MakeBbs();
  WriteFile(bbs() / "SCANFILE.BAT",
            "cp DOOR.SYS door.seen\n"
            "stat -c '%F %a %h' DOOR.SYS > door.kind\n"
            "stat -c '%F %a %h' 'SETTLEDL.$$$' > swap.kind\n"
            "case \"$1\" in *BAD.ZIP) echo bad > SCANFILE.BAD ;; esac\n");
  bbs().env()["COMSPEC"] = Program("quillon-command");
  bbs().env()["PATH"] = bbs().home() + ":/usr/bin:/bin";
  const std::vector<std::string> places = {"DOOR.SYS", "SETTLEDL.$$$", "SCANFILE.BAD"};
  for (const std::string& place : places) {
    const std::string target = bbs() / ("SYSOP-" + place);
    WriteFile(target, "the sysop's own " + place);
    fs::permissions(target, fs::perms(0644));
    fs::create_symlink(target, Node(place));
  }
  WriteFile(Upload("BAD.ZIP"), std::string(1024, 'b'));
  WriteFile(Upload("GOOD.ZIP"), std::string(1024, 'g'));
  WriteBiModemLog(Log(), {{'R', 'C', Upload("BAD.ZIP"), "A bad one", 900},
                          {'R', 'C', Upload("GOOD.ZIP"), "A good one", 900}});
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();

  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    const std::string target = bbs() / ("SYSOP-" + place);
    EXPECT_EQ(ReadFile(target), "the sysop's own " + place);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Node(place))));
  }
  EXPECT_EQ(ReadFile(Node("door.kind")), "regular file 600 1\n");
  EXPECT_EQ(ReadFile(Node("swap.kind")), "regular file 600 1\n");
  EXPECT_EQ(ReadFile(Node("door.seen")).rfind("COM1:\r\n", 0), 0u);
  db::FileRecord f;
  ASSERT_TRUE(bbs().File("BAD.ZIP", f));
  EXPECT_EQ(f.Flags(), db::FileRecord::kScanRejected);
  ASSERT_TRUE(bbs().File("GOOD.ZIP", f));
  EXPECT_EQ(f.Flags(), 0);
  ExpectStoresClean();
}

// --- Names and descriptions from the log ---------------------------------------------------

bool HasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// A caller's crafted log: an ESC sequence in a name, a line end in a name (a forged activity
// line), a cancelled upload so named, and a path that climbs out of its directory to
// MAKEWILD.DAT. None is an upload: each is refused with a message on the local screen, none
// is asked for, added, logged or counted, and the walk goes on. Control characters in a
// description and a password are dropped before they are stored or logged.
TEST_F(SettleDlTest, ControlCharactersAndClimbingPathsNeverReachTheDatabaseOrTheLog) {
  MakeBbs();
  bbs().env()["QUILLON_LOG"] = bbs() / "node.log";
  const std::string up = "FILES/UPLOADS/";  // from the current directory, HOMEPATH
  WriteFile(Upload("\x1b[2JX.ZIP"), "on disk all the same");
  WriteFile(Upload("GOOD.ZIP"), std::string(2048, 'g'));
  WriteFile(Upload("LAST.ZIP"), std::string(1024, 'l'));
  WriteBiModemLog(Log(), {{'R', 'C', up + "\x1b[2JX.ZIP", "Clears the screen", 900},
                          {'R', 'C', up + "A.ZIP\r\n*FAKE.ZIP", "Forges a line", 900},
                          {'R', 'A', up + "C\x07.ZIP", "", 900},
                          {'R', 'C', up + "../../MAKEWILD.DAT", "Climbs", 900},
                          {'R', 'C', up + "GOOD.ZIP",
                           "Good\x1b]0;owned\x07 one\r\n      * File [FAKE.ZIP]\x1b", 900},
                          {'R', 'C', up + "LAST.ZIP,pw\x1b\x07", "Last \x7f\x7fone", 900}});
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();

  const std::vector<db::FileRecord> files = bbs().Files();
  ASSERT_EQ(files.size(), files_before_ + 2);
  for (const db::FileRecord& f : files) {
    std::string text = f.FileName() + f.Description() + f.Password() + f.Uploader();
    for (int slot = 1; slot <= db::FileRecord::kKeywordSlots; ++slot) text += f.Keyword(slot);
    EXPECT_FALSE(HasControl(text)) << f.FileName();
  }
  db::FileRecord f;
  ASSERT_TRUE(bbs().File("GOOD.ZIP", f));
  EXPECT_EQ(f.Description(), "Good]0;owned one      * File [FAKE.ZIP]");
  ASSERT_TRUE(bbs().File("LAST.ZIP", f));
  EXPECT_EQ(f.Description(), "Last one");
  EXPECT_EQ(f.Password(), "PW");
  EXPECT_EQ(f.Flags(), db::FileRecord::kHasPassword);
  EXPECT_FALSE(bbs().File("MAKEWILD.DAT", f));

  // Two lines for each file added, and nothing else.
  EXPECT_EQ(bbs().Activity(),
            "      * File [GOOD.ZIP] UPLOADED via BiModem into New Uploads\r\n"
            "      - Desc: Good]0;owned one      * File [FAKE.ZIP]\r\n"
            "      * File [LAST.ZIP] UPLOADED via BiModem into New Uploads\r\n"
            "      - Desc: Last one\r\n");
  const std::string log = ReadFile(bbs() / "node.log");
  for (const char* refusal :
       {"Error  File: FILES/UPLOADS/\\x1B[2JX.ZIP is not a valid file name",
        "FILES/UPLOADS/\\x1B[2JX.ZIP Will not be added to database",
        "Error  File: FILES/UPLOADS/A.ZIP\\x0D\\x0A*FAKE.ZIP is not a valid file name",
        "Error  File: FILES/UPLOADS/C\\x07.ZIP is not a valid file name",
        "Error  File: FILES/UPLOADS/../../MAKEWILD.DAT climbs out of its directory",
        "FILES/UPLOADS/../../MAKEWILD.DAT Will not be added to database"}) {
    EXPECT_NE(log.find(refusal), std::string::npos) << refusal << " not in\n" << log;
  }
  // Only the two files added count as uploads.
  db::UserRecord u = User();
  EXPECT_EQ(u.UploadCount(), user_before_.UploadCount() + 2);
  EXPECT_EQ(u.UploadKb(), user_before_.UploadKb() + 3);
  EXPECT_EQ(bbs().Master().UploadCount(), master_before_.UploadCount() + 2);
  ExpectStoresClean();
}

// --- The caller ---------------------------------------------------------------------------

TEST_F(SettleDlTest, TheCallerDescribesAndKeywordsAnUpload) {
  MakeBbs();
  WriteFile(Upload("TOOL.ZIP"), std::string(1500, 't'));
  // The logged description is empty, which is what makes the program ask the caller for one.
  WriteBiModemLog(Log(), {{'R', 'C', Upload("TOOL.ZIP"), "", 900}});
  Caller caller;
  // The second entry waits for a colour sequence and not for the prompt text. The last one sends
  // an empty keyword, which ends the questions before all six slots are used.
  Result r = RunRemote(caller, {{"TOOL.ZIP    : ", "\r"},  // an empty line asks again
                                {"\x1b[36;40m", "A handy tool\r"},
                                {"(Y/N)? ", "y\r"},
                                {"KeyWord # 1: ", "utility\r"},
                                {"KeyWord # 2: ", "averylongkeyword\r"},
                                {"KeyWord # 3: ", "\r"}});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  db::FileRecord f;
  ASSERT_TRUE(bbs().File("TOOL.ZIP", f));
  EXPECT_EQ(f.Description(), "A handy tool");
  EXPECT_EQ(f.Keyword(1), "UTILITY");
  // Keywords are put in capitals and cut to ten characters, so the sixteen typed here lose their
  // last six.
  EXPECT_EQ(f.Keyword(2), "AVERYLONGK");
  EXPECT_EQ(f.Keyword(3), "");
  EXPECT_NE(caller.received().find("\x07"), std::string::npos);
  EXPECT_NE(caller.received().find("Conversion Complete!"), std::string::npos);
  ExpectStoresClean();
}

TEST_F(SettleDlTest, LocalOperationTakesTheSysopsKeys) {
  MakeBbs({"--local"});
  WriteFile(Upload("LOCAL.ZIP"), "l");
  WriteBiModemLog(Log(), {{'R', 'C', Upload("LOCAL.ZIP"), "", 900}});
  // The first line answers the description prompt and the "N" declines the keywords, so the run
  // needs no further typing.
  Result r = RunAlone("Typed at the node\nN\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  db::FileRecord f;
  ASSERT_TRUE(bbs().File("LOCAL.ZIP", f));
  EXPECT_EQ(f.Description(), "Typed at the node");
  ExpectStoresClean();
}

// However the caller goes (hangs up at a prompt, the BBS sends SIGHUP), the node is not
// held: the upload is settled without the caller and the program ends with 0.
TEST_F(SettleDlTest, ACallerWhoGoesAtAPromptLeavesTheAccountingDone) {
  struct Case {
    const char* logged_description;
    std::vector<Exchange> before;  // answered before the caller goes
    const char* last_prompt;       // the caller goes here
    bool sighup;                   // the BBS says so, else the line drops
    const char* description;       // stored
  };
  const Case cases[] = {
      {"", {}, "LEFT.ZIP    : ", false, "Description Not Available By JOHN DOE"},
      {"", {}, "LEFT.ZIP    : ", true, "Description Not Available By JOHN DOE"},
      {"Logged", {}, "(Y/N)? ", false, "Logged"},
      {"Logged", {{"(Y/N)? ", "Y\r"}}, "KeyWord # 1: ", true, "Logged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.last_prompt) + (c.sighup ? " SIGHUP" : " hang-up"));
    MakeBbs();
    WriteFile(Upload("LEFT.ZIP"), std::string(4096, 'l'));
    WriteBiModemLog(Log(), {{'R', 'C', Upload("LEFT.ZIP"), c.logged_description, 900}});
    Caller caller;
    caller.Wire(bbs());
    pid_t pid = bbs().Start("settledl", {Log()});
    ASSERT_TRUE(caller.Accept());
    for (const Exchange& e : c.before) {
      ASSERT_TRUE(caller.WaitFor(e.prompt));
      caller.Send(e.reply);
    }
    // Waiting for the prompt makes sure that the program is asking when the caller goes. Leaving
    // earlier would test a different moment.
    ASSERT_TRUE(caller.WaitFor(c.last_prompt));
    if (c.sighup) {
      ::kill(pid, SIGHUP);
      // On SIGHUP the caller stays connected and goes on reading, so it is the signal and not a
      // dropped line that has to end the prompt.
      caller.Drain(3000);
    } else {
      caller.HangUp();
    }
    Result r = bbs().Wait(pid, 30);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
    db::FileRecord f;
    ASSERT_TRUE(bbs().File("LEFT.ZIP", f));
    // A logged description is kept when the caller goes later. Without one, a stock text with the
    // caller's name is stored in its place.
    EXPECT_EQ(f.Description(), c.description);
    // Even the case that answered "Y" and was then at the first keyword must end with all six
    // slots empty.
    for (int slot = 1; slot <= 6; ++slot) EXPECT_EQ(f.Keyword(slot), "");
    EXPECT_EQ(User().UploadCount(), user_before_.UploadCount() + 1);
    EXPECT_EQ(User().UploadKb(), user_before_.UploadKb() + 4);
    EXPECT_EQ(bbs().Master().UploadCount(), master_before_.UploadCount() + 1);
    EXPECT_NE(bbs().Activity().find("[LEFT.ZIP] UPLOADED"), std::string::npos);
    ExpectStoresClean();
  }
}

// --- Ways out -----------------------------------------------------------------------------

TEST_F(SettleDlTest, DoorSysIsGoneAfterAFatalErrorAndAfterSigterm) {
  MakeBbs();
  WriteFile(Upload("ONE.ZIP"), "1");
  WriteBiModemLog(Log(), {{'R', 'C', Upload("ONE.ZIP"), "One", 900}});
  // FILEAREA.DAT missing: the first upload line ends the program after DOOR.SYS was written.
  fs::rename(bbs() / "FILEAREA.DAT", bbs() / "FILEAREA.OLD");
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This fatal error still ends with exit code 0, so the message on row 20 is what proves that the
  // run stopped at the missing file.
  EXPECT_EQ(r.screen.Row(20), "Error Open_FileFile Failed - FileArea.Dat could not be located  0");
  EXPECT_FALSE(fs::exists(Node("DOOR.SYS")));
  // The file goes back before the second half, or that run would stop at the same error and never
  // reach the caller's prompt.
  fs::rename(bbs() / "FILEAREA.OLD", bbs() / "FILEAREA.DAT");

  // SIGTERM while the caller is asked: the program ends through its exit chain.
  WriteBiModemLog(Log(), {{'R', 'C', Upload("ONE.ZIP"), "", 900}});
  Caller caller;
  caller.Wire(bbs());
  pid_t pid = bbs().Start("settledl", {Log()});
  ASSERT_TRUE(caller.Accept());
  ASSERT_TRUE(caller.WaitFor("ONE.ZIP     : "));
  // Seeing the drop file while the program waits gives the later check its meaning: its absence
  // then comes from the way out and not from a file that was never written.
  EXPECT_TRUE(fs::exists(Node("DOOR.SYS")));
  ::kill(pid, SIGTERM);
  r = bbs().Wait(pid, 30);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(Node("DOOR.SYS")));
  EXPECT_EQ(bbs().CheckStore("ALLFILES"), "");
  EXPECT_EQ(bbs().CheckStore("ALLUSERS"), "");
}

TEST_F(SettleDlTest, WithoutAParameterTheBannerAndUsage) {
  MakeBbs();
  // No argument is passed here, unlike in RunAlone, which supplies the log's path. The board is
  // complete, so the missing parameter is the one reason to stop.
  Result r = bbs().Run("settledl", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.screen.Row(4), "                                S E T T L E D L");
  EXPECT_EQ(r.screen.Attr(4, 33), 13);
  EXPECT_EQ(r.screen.Row(5), "  BiModem To WC! 3.xx File Conversion Utility");
  EXPECT_EQ(r.screen.Attr(5, 3), 15);
  EXPECT_EQ(r.screen.Row(6), "       Quillon Version 3.2 - For the Wildcat! 3.xx (ONLY) BBS System.");
  EXPECT_EQ(r.screen.Row(13), "Error  You must pass this program 1 parameter.");
  EXPECT_EQ(r.screen.Attr(13, 8), 14);
  EXPECT_EQ(r.screen.Row(14), "1): Full path to the BIMODEM.LOG file.");
  EXPECT_EQ(r.screen.Attr(14, 5), 15);
  ExpectStoresClean();
}

TEST_F(SettleDlTest, AMissingLogIsFatal) {
  MakeBbs();
  // MakeBbs writes no transfer log and this test adds none, so the path handed to the program
  // leads nowhere. The node record must not be touched before that is noticed.
  Result r = RunAlone();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.screen.Row(20), "Error BIMODEM.LOG could not be located or is 0 bytes  0");
  EXPECT_EQ(bbs().NodeRecord(1).bytes, node_before_.bytes);
  ExpectStoresClean();
}

}  // namespace
}  // namespace quillon::scenario
