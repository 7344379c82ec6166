// STAGEDL run as a process in a BBS made by the sysop tool: the banner, the upload-area
// dialogue over the caller's line and at the local keyboard, the UlArea file, the path list
// with FILES.LST's extra directories, and BiModem.Cfg.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file_db.h"
#include "tests/harness.h"
#include "tests/staging_fixture.h"

namespace quillon::scenario {
namespace {

namespace fs = std::filesystem;
using namespace staging;
using platform::testing::WriteFile;

const std::string kPrompt = " Save Upload's To Which Area (\"?\" For Choices)? ";
const std::string kConfigArg = "C:\\BIMODEM.CFG";

// A BBS on drive C with `areas` areas and the caller's level (NORMAL) uploading to
// `upload`; BiModem.Cfg holds the pattern with a start-up wait of 60 seconds.
struct StageDl {
  StageDl(std::vector<std::string> options, const std::vector<uint16_t>& upload,
          const std::vector<uint16_t>& download = {1, 2, 3})
      : bbs([&] {
          options.insert(options.begin(), {"--dos", "C"});
          return options;
        }()) {
    EXPECT_TRUE(bbs.ok()) << bbs.error();
    EXPECT_TRUE(SetAreaSets(bbs, "NORMAL", upload, download));
    config_before = ConfigPattern(60);
    WriteFile(bbs / "BIMODEM.CFG", config_before);
  }
  std::string Ep(const std::string& name) const { return bbs.Host(bbs.node()) + "EP/" + name; }
  std::string UlArea() const { return ReadFile(Ep("ULAREA.001")); }
  std::string PathList() const { return ReadFile(Ep("BIMODEM.001")); }
  node::BiModemConfig Config() const { return ReadConfig(bbs / "BIMODEM.CFG"); }

  Bbs bbs;
  std::string config_before;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(StageDl, BannerWithoutParameterTouchesNothing) {
  ExpectBannerTouchingNothing("stagedl", "     S T A G E D L ", "   Quillon Version 3.2     ",
                              " Syntax: STAGEDL [drive:][\\path\\]BiModem.Cfg");
}

// The whole dialogue as the caller meets it on the line: "?" lists areas 1, 3 and 4, the
// answers 2, 5, 6, 0 and abc are asked again, 3 is taken.
TEST(StageDl, AreaDialogueOverTheCallersLine) {
  StageDl s({"--areas", "5"}, {1, 3, 4});
  const std::vector<std::string> names = {"Main Files", "Sounds", "Games", "New Uploads", "Art"};
  for (uint16_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(SetArea(s.bbs, n, names[n - 1], {"C:\\AREA" + std::to_string(n) + "\\"}));
  }
  Caller caller;
  caller.Wire(s.bbs);
  pid_t pid = s.bbs.Start("stagedl", {kConfigArg});
  ASSERT_TRUE(caller.Accept());

  const std::string yellow = "\x1b[1;33;40m", cyan = "\x1b[36;40m";
  const std::string question = yellow + "\n\r" + kPrompt + cyan;
  ASSERT_TRUE(caller.WaitFor("\x1b[1;37;40m\x07\n\r Since You Can Upload While Downloading With "
                             "BiModem \n\r" + question));
  caller.Send("?\r");
  // The answer is echoed, the line ended, then the listing: odd areas padded to 37.
  const std::string listing = " 1)-Main Files" + Blanks(37 - 14) + " 3)-Games" + Blanks(37 - 9) +
                              " 4)-New Uploads\n\r";
  ASSERT_TRUE(caller.WaitFor("?\n\r" + yellow + listing + question)) << caller.received();
  // An area number outside the set passes the first check and gets the colour of the
  // judgement before the question comes again; 6, 0 and abc are asked again at once.
  const std::pair<std::string, bool> refused[] = {
      {"2", true}, {"5", true}, {"6", false}, {"0", false}, {"abc", false}};
  for (const auto& [answer, numbered_area] : refused) {
    caller.Send(answer + "\r");
    ASSERT_TRUE(caller.WaitFor(answer + "\n\r" + (numbered_area ? yellow : "") + question))
        << answer;
  }
  caller.Send("3\r");
  ASSERT_TRUE(caller.WaitFor("3\n\r" + yellow + "\n\r Quillon reports you have 60 seconds to "
                             "start BiModem on your computer!  \n\r"));
  caller.Drain(2000);
  Result r = s.bbs.Wait(pid);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  EXPECT_EQ(Count(caller.received(), kPrompt), 7u);
  EXPECT_EQ(s.UlArea(), std::string("\x03\x00", 2));
  EXPECT_EQ(s.Config().UploadDirectory(), "C:\\AREA3\\" + Blanks(71));

  // The sysop's screen mirrors the dialogue (the listing wraps at column 80).
  ASSERT_TRUE(r.screen.ok);
  EXPECT_EQ(r.screen.Row(2), " Since You Can Upload While Downloading With BiModem");
  EXPECT_EQ(r.screen.Row(4), kPrompt + "?");
  EXPECT_EQ(r.screen.Text(5, 1, 80), (listing.substr(0, 80)));
  EXPECT_EQ(r.screen.Attr(4, 2), 0x0E);   // the question in yellow
  EXPECT_EQ(r.screen.Attr(4, 49), 0x0B);  // cyan, still bold from the yellow
  EXPECT_TRUE(r.screen.Shows(" Quillon reports you have 60 seconds to start BiModem on your "
                             "computer!"));
}

// Answers typed at the local keyboard; each case ends with the area it must come to.
TEST(StageDl, AnswersAtTheLocalKeyboard) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<uint16_t> upload;
    std::string keys;
    uint16_t area;
    size_t questions;
    bool stray_bit = false;  // area 1000's bit set where a read past the sets would find it
  } cases[] = {
      {"a leading blank", {"--areas", "4"}, {4}, " 4\r", 4, 1},
      {"a trailing blank", {"--areas", "4"}, {4}, "4 \r", 4, 1},
      {"hexadecimal", {"--areas", "10"}, {4, 10}, "$A\r", 10, 1},
      {"areas outside the set are asked again", {"--areas", "4"}, {2}, "1\r3\r4\r2\r", 2, 4},
      // Numbers whose low 16 bits would name area 3 are not area 3; an area whose bit lies
      // past the level's sets (1000) or past its record (2480) is not in the set.
      {"beyond the sets",
       {"--areas", "4", "--highest-area", "2500"},
       {3, 4},
       "65539\r-65533\r1000\r2480\r4\r",
       4,
       5,
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = c.options;
    options.push_back("--local");
    StageDl s(options, c.upload);
    if (c.stray_bit) {
      ASSERT_TRUE(EditRecordFile<node::SecLevelRecord>(
          s.bbs / "SECLEVEL.DAT", [](size_t, node::SecLevelRecord& record) {
            if (record.Name() == "NORMAL") record.bytes[283 + 1000 / 8] |= 1;
          }));
    }
    Result r = s.bbs.Run("stagedl", {kConfigArg}, c.keys);
    EXPECT_EQ(r.exit_code, 0) << c.what << r.err << r.screen.Dump();
    const std::string area_bytes = {static_cast<char>(c.area), static_cast<char>(c.area >> 8)};
    EXPECT_EQ(s.UlArea(), area_bytes) << c.what;
    size_t questions = 0;
    for (int row = 1; row <= 25; ++row) questions += r.screen.Row(row).starts_with(kPrompt);
    EXPECT_EQ(questions, c.questions) << c.what << r.screen.Dump();
  }
}

TEST(StageDl, Area300IsJudgedByItsOwnBit) {
  StageDl s({"--areas", "300", "--local"}, {});
  // Area 300: byte 283 + 37, bit 4, set by hand.
  ASSERT_TRUE(EditRecordFile<node::SecLevelRecord>(
      s.bbs / "SECLEVEL.DAT", [](size_t, node::SecLevelRecord& record) {
        if (record.Name() == "NORMAL") record.bytes[320] = 0x10;
      }));
  ASSERT_TRUE(SetArea(s.bbs, 300, "", {"C:\\A300\\"}));
  Result r = s.bbs.Run("stagedl", {kConfigArg}, "299\r301\r300\r");
  EXPECT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  EXPECT_EQ(s.UlArea(), std::string("\x2C\x01", 2));
  EXPECT_EQ(s.Config().UploadDirectory(), "C:\\A300\\" + Blanks(72));
}

// A caller who may upload nowhere is asked nothing; the caller's files would go to the
// node's work directory, and area 0 makes SETTLEDL refuse them.
TEST(StageDl, NoUploadAreaAsksNothing) {
  StageDl s({"--local"}, {});
  Result r = s.bbs.Run("stagedl", {kConfigArg}, "1\r");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.screen.Shows("Save Upload's")) << r.screen.Dump();
  EXPECT_EQ(s.UlArea(), std::string("\0\0", 2));
  EXPECT_EQ(s.Config().UploadDirectory(), "C:\\NODE1\\EP\\" + Blanks(68));
  EXPECT_EQ(s.Config().AbortDirectory(), "C:\\NODE1\\EP\\ABORT\\" + Blanks(62));
}

TEST(StageDl, LostCarrierEndsTheQuestion) {
  StageDl s({}, {1});
  Caller caller;
  caller.Wire(s.bbs);
  pid_t pid = s.bbs.Start("stagedl", {kConfigArg});
  ASSERT_TRUE(caller.Accept());
  ASSERT_TRUE(caller.WaitFor(kPrompt));
  // An answer of an area the caller may upload to, but the line drops before its CR: it is
  // not taken.
  caller.Send("1");
  caller.HangUp();
  Result r = s.bbs.Wait(pid, 30);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  EXPECT_EQ(s.UlArea(), std::string("\0\0", 2));
  EXPECT_FALSE(s.PathList().empty());
  EXPECT_EQ(s.Config().UploadDirectory(), "C:\\NODE1\\EP\\" + Blanks(68));
}

// Download set {2}: area 2's directory, the node's TEMP directory and the second directory;
// a third directory of one character is left out. FILES.LST then adds the ExtraPath of each
// listed file found in ALLFILES.
TEST(StageDl, PathListAndListedFiles) {
  StageDl s({"--areas", "3", "--local", "--file", "FOO.ZIP,2"}, {1}, {2});
  ASSERT_TRUE(SetArea(s.bbs, 2, "", {"C:\\F2\\", "D:\\CD\\", "X"}));
  const std::string area_lines = "C:\\F2\\\r\nC:\\NODE1\\TEMP\\\r\nD:\\CD\\\r\n";

  Result r = s.bbs.Run("stagedl", {kConfigArg}, "1\r");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(s.PathList(), area_lines);  // no FILES.LST

  std::string failed = s.bbs.EditStoreRecords("ALLFILES", [](int32_t, std::string& bytes) {
    db::FileRecord file;
    const size_t n = std::min(bytes.size(), db::FileRecord::kFixedLength);
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(n), file.bytes.begin());
    if (file.FileName() != "FOO.ZIP") return;
    ASSERT_TRUE(file.SetExtraPath("E:\\OLD\\"));
    std::copy(file.bytes.begin(), file.bytes.begin() + static_cast<long>(n), bytes.begin());
  });
  ASSERT_EQ(failed, "");
  // Blanks and control characters around a name are dropped; a known file without an
  // ExtraPath gives an empty line; a name not in ALLFILES gives nothing.
  WriteFile(s.Ep("FILES.LST"), "  foo.zip \t\r\nNOTHERE.ZIP\r\nREADME.TXT\r\n\r\n");
  r = s.bbs.Run("stagedl", {kConfigArg}, "1\r");
  EXPECT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  EXPECT_EQ(s.PathList(), area_lines + "E:\\OLD\\\r\n\r\n");
  EXPECT_EQ(s.bbs.CheckStore("ALLFILES"), "");
}

// Links left at the UlArea file and the path list (one to a sysop's file, one dangling): each
// is replaced by the file STAGEDL writes, and what it pointed to is never written or made.
TEST(StageDl, LinksAtTheNodeFilesAreReplacedNeverFollowed) {
  StageDl s({"--areas", "3", "--local", "--file", "FOO.ZIP,2"}, {1}, {2});
  ASSERT_TRUE(SetArea(s.bbs, 2, "", {"C:\\F2\\"}));
  WriteFile(s.bbs / "USERS.BAK", "the sysop's backup");
  fs::permissions(s.bbs / "USERS.BAK", fs::perms(0644));
  fs::create_directories(s.Ep(""));
  fs::create_symlink(s.bbs / "USERS.BAK", s.Ep("ULAREA.001"));
  fs::create_symlink(s.bbs / "NEW.BAK", s.Ep("BIMODEM.001"));
  WriteFile(s.Ep("FILES.LST"), "FOO.ZIP\r\n");

  Result r = s.bbs.Run("stagedl", {kConfigArg}, "1\r");
  EXPECT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  for (const char* name : {"ULAREA.001", "BIMODEM.001"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.Ep(name)))) << name;
  }
  EXPECT_EQ(s.UlArea(), std::string("\x01\x00", 2));
  EXPECT_EQ(s.PathList(), "C:\\F2\\\r\nC:\\NODE1\\TEMP\\\r\n\r\n");
  EXPECT_EQ(ReadFile(s.bbs / "USERS.BAK"), "the sysop's backup");
  EXPECT_EQ(fs::status(s.bbs / "USERS.BAK").permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(s.bbs / "NEW.BAK"));
}

// The fields against their worked examples, every other byte as it was.
TEST(StageDl, BiModemConfigFields) {
  struct Case {
    uint16_t minutes;
    uint8_t minute_byte, hour_byte;
  } cases[] = {{135, 15, 2}, {59, 59, 0}};
  for (const Case& c : cases) {
    StageDl s({"--local", "--caller", "ANN LEE", "--user",
               "ANN LEE,NORMAL," + std::to_string(c.minutes), "--size-kb", "1500",
               "--fixed-speed", "10"},
              {1});
    ASSERT_TRUE(SetArea(s.bbs, 1, "", {"C:\\FILES\\NEW\\"}));
    s.bbs.env()["WCPORTID"] = "2";
    Result r = s.bbs.Run("stagedl", {kConfigArg}, "1\r");
    EXPECT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
    const std::string after = ReadFile(s.bbs / "BIMODEM.CFG");
    EXPECT_TRUE(OnlyStagingFieldsChanged(s.config_before, after));
    node::BiModemConfig config = s.Config();
    const std::string time = {0, 0, static_cast<char>(c.minute_byte), static_cast<char>(c.hour_byte)};
    EXPECT_EQ(after.substr(0, 4), time) << c.minutes;
    EXPECT_EQ(config.ByteLimit(), 1536000);
    EXPECT_EQ(config.PortSpeed(), 57600);
    EXPECT_EQ(config.PortNumber(), 2);
    EXPECT_EQ(config.UploadDirectory(), "C:\\FILES\\NEW\\" + Blanks(67));
    EXPECT_EQ(config.AbortDirectory(), "C:\\FILES\\NEW\\ABORT\\" + Blanks(61));
    EXPECT_TRUE(r.screen.Shows(" Quillon reports you have 60 seconds to start BiModem on your "
                               "computer!"))
        << r.screen.Dump();
  }
}

// A record shorter than 655 bytes: reported on the local screen, the file left as it was,
// the wait still told (0: nothing was read).
TEST(StageDl, ShortBiModemConfigIsLeftAlone) {
  StageDl s({"--local"}, {1});
  const std::string short_config = ConfigPattern(60).substr(0, 600);
  WriteFile(s.bbs / "BIMODEM.CFG", short_config);
  Result r = s.bbs.Run("stagedl", {kConfigArg}, "1\r");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(s.bbs / "BIMODEM.CFG"), short_config);
  EXPECT_TRUE(r.screen.Shows("Bad Open BiConfig:  100")) << r.screen.Dump();
  EXPECT_TRUE(r.screen.Shows(" Quillon reports you have 0 seconds to start BiModem on your "
                             "computer!"))
      << r.screen.Dump();
  EXPECT_EQ(s.UlArea(), std::string("\x01\x00", 2));
}

// A BiModem.Cfg that is missing, a directory where the file belongs, or a read-only file
// (the sysop's wish that it not be changed, whoever runs the program): the fatal error, after
// the UlArea file and the path list were written.
TEST(StageDl, MissingBiModemConfigEndsAfterTheNodeFiles) {
  enum Kind { kMissing, kDirectory, kReadOnly };
  for (Kind kind : {kMissing, kDirectory, kReadOnly}) {
    SCOPED_TRACE(kind);
    const bool directory = kind == kDirectory;
    StageDl s({"--local"}, {1});
    if (kind == kReadOnly) {
      fs::permissions(s.bbs / "BIMODEM.CFG", fs::perms::owner_read | fs::perms::group_read |
                                                 fs::perms::others_read);
    } else {
      fs::remove(s.bbs / "BIMODEM.CFG");
    }
    if (directory) fs::create_directory(s.bbs / "BIMODEM.CFG");
    Result r = s.bbs.Run("stagedl", {kConfigArg}, "1\r");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.screen.ok);
    EXPECT_EQ(r.screen.Text(20, 1, 5), "Error") << r.screen.Dump();
    EXPECT_EQ(r.screen.Attr(20, 1), 12);
    EXPECT_EQ(r.screen.Text(20, 7, 32), "BiModem.Cfg could not be located");
    EXPECT_EQ(r.screen.Attr(20, 7), 15);
    EXPECT_EQ(s.UlArea(), std::string("\x01\x00", 2));
    EXPECT_FALSE(s.PathList().empty());
    EXPECT_EQ(fs::is_directory(s.bbs / "BIMODEM.CFG"), directory);
    if (kind == kReadOnly) {
      EXPECT_EQ(ReadFile(s.bbs / "BIMODEM.CFG"), s.config_before);
    }
  }
}

// The store layer's fatal errors in each staging program's own words.
TEST(Staging, StoreFailuresInEachProgramsWording) {
  struct Case {
    const char* program;
    const char* what;
    std::string message;  // row 20 from column 7, the store's error number cut off
  } cases[] = {
      {"stagedl", "network type 8", "Error initializing filer  "},
      {"stageul", "network type 8", "ERROR initializing filer  "},
      {"stagedl", "a damaged ALLUSERS", "Unable To open user database  "},
      {"stageul", "a damaged ALLUSERS", "Unable To open user database  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ", " + c.what);
    Bbs bbs({"--local"});
    ASSERT_TRUE(bbs.ok()) << bbs.error();
    WriteFile(bbs / "BIMODEM.CFG", ConfigPattern(60));
    const std::string what = c.what;
    if (what == "network type 8") {
      ASSERT_TRUE(EditRecordFile<node::MakeWildConfig>(
          bbs / "MAKEWILD.DAT",
          [](size_t, node::MakeWildConfig& config) { config.SetNetwork(8); }));
    } else {
      WriteFile(bbs / "ALLUSERS.DAT", "not a store");
    }
    Result r = bbs.Run(c.program, {bbs / "BIMODEM.CFG"}, "1\r");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.screen.ok);
    EXPECT_EQ(r.screen.Text(20, 1, 6), "Error ") << r.screen.Dump();
    EXPECT_EQ(r.screen.Text(20, 7, static_cast<int>(c.message.size())), c.message)
        << r.screen.Dump();
    EXPECT_EQ(ReadFile(bbs / "BIMODEM.CFG"), ConfigPattern(60));
  }
}

}  // namespace
}  // namespace quillon::scenario
