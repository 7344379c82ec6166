// Tests of BIMODEM.LOG: the opening check, the walk, every field derivation and the lookup
// of the moved file on disk.
#include "common/bimodem_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <random>

#include "common/day_number.h"
#include "common/messages.h"
#include "common/node_testing.h"
#include "platform/clock.h"
#include "platform/screen.h"
#include "platform/testing.h"
#include "store/status.h"

namespace quillon::node {
namespace {

using platform::testing::TempDir;
using platform::testing::WriteFile;
using testing::ScreenProbe;
using ::testing::ExitedWithCode;

// Feeds hand-built log records, random damaged ones and real files on disk to the BiModem log
// functions and compares what comes back. The field functions are tested on records filled in
// memory, without any file. The fixture further down writes logs and sample files into a temporary
// directory, for the record walk, for the end of the program on an unusable log and for the lookup
// of moved files. Expectations mostly stand in tables, and a failing row is named by its label or
// by its input.
BiModemLogRecord PathRecord(std::string_view text, char fill) {
  BiModemLogRecord r;
  r.SetPathField(text, fill);
  return r;
}

// `field` is the text put into the record and `fill` the character that pads the rest; `path`,
// `extra` and `name` are the results expected from them.
struct SplitCase {
  const char* what;
  std::string field;
  char fill;
  std::string path, extra, name;
};

// The path field holds 79 characters, so a long entry loses its tail: 70 letters and a comma leave
// room for 8 more, and ABCDEFGHIJ comes back as ABCDEFGH.
TEST(BiModemLog, SplitLogPathAndFileNameOfPath) {
  const SplitCase cases[] = {
      {"path and NULs", "C:\\BIMODEM\\UP\\GAME.ZIP", '\0', "C:\\BIMODEM\\UP\\GAME.ZIP", "",
       "GAME.ZIP"},
      {"path, comma, word, blanks", "C:\\UP\\SECRET.ARC,SWORDFISH", ' ', "C:\\UP\\SECRET.ARC",
       "SWORDFISH", "SECRET.ARC"},
      {"extra ends at a NUL", "C:\\UP\\X.ZIP,PW", '\0', "C:\\UP\\X.ZIP", "PW", "X.ZIP"},
      {"extra keeps a second comma", "C:\\UP\\X.ZIP,A,B", ' ', "C:\\UP\\X.ZIP", "A,B", "X.ZIP"},
      {"extra stops at a blank", "C:\\UP\\X.ZIP,PW MORE", ' ', "C:\\UP\\X.ZIP", "PW", "X.ZIP"},
      {"empty extra", "C:\\UP\\X.ZIP,", ' ', "C:\\UP\\X.ZIP", "", "X.ZIP"},
      {"path ends at a blank", "C:\\UP\\A B.ZIP", ' ', "C:\\UP\\A", "", "A"},
      {"leading comma stays in the path", ",C:\\UP\\X.ZIP", '\0', ",C:\\UP\\X.ZIP", "", "X.ZIP"},
      {"drive without directory", "D:NOTES.TXT", '\0', "D:NOTES.TXT", "", "NOTES.TXT"},
      {"bare name", "README", ' ', "README", "", "README"},
      {"host path", "/srv/bbs/UP/GAME.ZIP", '\0', "/srv/bbs/UP/GAME.ZIP", "", "GAME.ZIP"},
      {"directory only", "C:\\UP\\", '\0', "C:\\UP\\", "", ""},
      {"79 characters, no end", std::string(75, 'P') + ".ZIP", '\0',
       std::string(75, 'P') + ".ZIP", "", std::string(75, 'P') + ".ZIP"},
      {"extra to the end of the field", std::string(70, 'P') + ",ABCDEFGHIJ", '\0',
       std::string(70, 'P'), "ABCDEFGH", std::string(70, 'P')},
  };
  for (const SplitCase& c : cases) {
    LogPath split = SplitLogPath(PathRecord(c.field, c.fill));
    EXPECT_EQ(split.path, c.path) << c.what;
    EXPECT_EQ(split.extra, c.extra) << c.what;
    // The name is taken from the split path, not from the raw field, so the word after the comma
    // cannot become part of it.
    EXPECT_EQ(FileNameOfPath(split.path), c.name) << c.what;
  }
}

// A path climbs only when a whole component is two dots, with backslash, slash and the drive colon
// all ending a component; hence ..X.ZIP passes and C:..\X.ZIP does not. A path with both faults
// reports the control character.
TEST(BiModemLog, CheckLogPath) {
  const struct {
    std::string path;
    LogPathFault fault;
  } cases[] = {
      {"C:\\UP\\GAME.ZIP", LogPathFault::kNone},
      {"/srv/bbs/UP/GAME.ZIP", LogPathFault::kNone},
      {"D:NOTES.TXT", LogPathFault::kNone},
      {"C:\\UP\\...\\X.ZIP", LogPathFault::kNone},  // a name of three dots climbs nowhere
      {"C:\\UP\\..X.ZIP", LogPathFault::kNone},
      {"C:\\UP\\.\\X.ZIP", LogPathFault::kNone},
      {"\xE9T\xC9.ZIP", LogPathFault::kNone},  // code page 437 letters are letters
      {"C:\\UP\\..\\..\\MAKEWILD.DAT", LogPathFault::kClimbs},
      {"..\\ALLUSERS.DAT", LogPathFault::kClimbs},
      {"C:..\\X.ZIP", LogPathFault::kClimbs},
      {"/srv/bbs/UP/../ALLUSERS.DAT", LogPathFault::kClimbs},
      {"C:\\UP\\SUB\\..", LogPathFault::kClimbs},
      {"C:\\UP\\\x1b[2JX.ZIP", LogPathFault::kControlCharacter},
      {"C:\\UP\\A.ZIP\r\nFAKE", LogPathFault::kControlCharacter},
      {"C:\\UP\\BELL\x07.ZIP", LogPathFault::kControlCharacter},
      {"C:\\UP\\DEL\x7f.ZIP", LogPathFault::kControlCharacter},
      {"C:\\UP\\..\\\x1b", LogPathFault::kControlCharacter},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckLogPath(c.path), c.fault) << c.path;
}

// The first character is not tested as an end mark, so even a field of nothing but NULs gives a
// path of one NUL. The damaged-record test below relies on this when it asks for at least one
// character.
TEST(BiModemLog, FirstCharacterAlwaysBelongsToThePath) {
  EXPECT_EQ(SplitLogPath(PathRecord("", '\0')).path, std::string(1, '\0'));
  EXPECT_EQ(SplitLogPath(PathRecord(" X", ' ')).path, " X");
}

// The directory is removed before the cut: the second path has 93 characters, of which 90 are name
// and 80 remain. Cutting first would leave only 77.
TEST(BiModemLog, FileNameIsCutToEightyCharacters) {
  EXPECT_EQ(FileNameOfPath(std::string(100, 'N')), std::string(80, 'N'));
  EXPECT_EQ(FileNameOfPath("C:\\" + std::string(90, 'N')), std::string(80, 'N'));
}

struct DescriptionCase {
  const char* what;
  std::string text;
  char fill;
  std::string expected;
};

// Blanks and NULs are trimmed from the end in any mixture, while those in front of the last other
// character stay. Strings with an inner NUL are built with an explicit length, as the literal
// alone would end at the NUL.
TEST(BiModemLog, LogDescription) {
  const DescriptionCase cases[] = {
      {"80 blanks", "", ' ', ""},
      {"80 NULs", "", '\0', ""},
      {"nine characters then NULs", "Good game", '\0', "Good game"},
      {"text then blanks", "A fine utility", ' ', "A fine utility"},
      {"leading blanks kept", "  indented", ' ', "  indented"},
      {"inner NUL kept", std::string("AB\0CD", 5), '\0', std::string("AB\0CD", 5)},
      {"mixed fill after the text", std::string("XY \0 \0", 6), ' ', "XY"},
      {"all 80 used", std::string(80, 'D'), ' ', std::string(80, 'D')},
      {"longer text cut to 80", std::string(90, 'E'), ' ', std::string(80, 'E')},
  };
  for (const DescriptionCase& c : cases) {
    BiModemLogRecord r;
    r.SetDescriptionField(c.text, c.fill);
    EXPECT_EQ(LogDescription(r), c.expected) << c.what;
  }
}

// The expected texts are the decimal number cut to three characters up to 9998 and to four from
// 9999 on. The minus sign counts as a character, so -1234 gives -12.
TEST(BiModemLog, RateText) {
  const std::pair<int16_t, const char*> cases[] = {
      {1650, "165"}, {12345, "1234"}, {987, "987"}, {9998, "999"}, {9999, "9999"},
      {32767, "3276"}, {0, "0"},     {5, "5"},     {-5, "-5"},    {-1234, "-12"},
      {-32768, "-32"},
  };
  for (const auto& [rate, text] : cases) {
    BiModemLogRecord r;
    r.SetRate(rate);
    EXPECT_EQ(r.Rate(), rate);
    EXPECT_EQ(RateText(r), text) << rate;
  }
}

// Bytes are set directly here, because a setter and a getter sharing the same wrong offset would
// still agree with each other.
TEST(BiModemLog, RecordFieldsAtTheirOffsets) {
  BiModemLogRecord r;
  r.bytes[8] = 'R';
  r.bytes[9] = 'C';
  r.bytes[88] = 'D';
  r.bytes[89] = 'x';
  r.bytes[169] = 0x72;  // 1650 = 0x0672
  r.bytes[170] = 0x06;
  EXPECT_TRUE(r.Received());
  EXPECT_FALSE(r.Sent());
  EXPECT_FALSE(r.Completed());
  EXPECT_EQ(r.PathField().front(), 'C');
  EXPECT_EQ(r.DescriptionField().front(), 'x');
  EXPECT_EQ(r.Rate(), 1650);
  // Only E is accepted as completed here; D above and A are both refused.
  r.bytes[88] = 'A';
  EXPECT_FALSE(r.Completed());
  r.bytes[88] = 'E';
  EXPECT_TRUE(r.Completed());
  r.bytes[8] = 'S';
  EXPECT_TRUE(r.Sent());
}

TEST(BiModemLog, DamagedRecordsGiveBoundedValues) {
  // The fixed seed gives the same 2000 records on every run, so a failure can be repeated.
  std::mt19937 random(20260101);
  for (int i = 0; i < 2000; ++i) {
    BiModemLogRecord r;
    // Bytes biased towards the characters that end fields.
    for (uint8_t& b : r.bytes) {
      // NUL, blank, comma and backslash get one draw in eight apiece; the other half of the draws
      // give a byte of any value.
      uint32_t pick = random() % 8;
      b = pick == 0 ? 0 : pick == 1 ? ' ' : pick == 2 ? ',' : pick == 3 ? '\\' : static_cast<uint8_t>(random());
    }
    LogPath split = SplitLogPath(r);
    ASSERT_GE(split.path.size(), 1u);
    ASSERT_LE(split.path.size() + split.extra.size(), BiModemLogRecord::kPathWidth);
    // The length 2 is needed to make the NUL part of the searched set.
    ASSERT_EQ(split.extra.find_first_of(std::string_view(" \0", 2)), std::string::npos);
    ASSERT_LE(FileNameOfPath(split.path).size(), split.path.size());
    std::string description = LogDescription(r);
    ASSERT_LE(description.size(), BiModemLogRecord::kDescriptionWidth);
    if (!description.empty()) {
      ASSERT_NE(description.back(), ' ');
      ASSERT_NE(description.back(), '\0');
    }
    ASSERT_LE(RateText(r).size(), 4u);
  }
}

class BiModemLogFileTest : public ::testing::Test {
 protected:
  // This state lives outside the fixture, so it is set again for each test instead of being
  // carried over from the one before.
  void SetUp() override {
    platform::screen::ForgetScreenState();
    platform::clock::SetVirtualDelays(true);
    store::ClearStatus();
  }

  // Writes `records` whole records and then `extra_bytes` bytes of x as a broken tail. The index
  // in the file name lets the walk check the order, and Log(0, n) gives a log without one whole
  // record.
  std::string Log(size_t records, size_t extra_bytes = 0) {
    std::string bytes;
    for (size_t i = 0; i < records; ++i) {
      BiModemLogRecord r;
      r.SetDirection(i % 2 == 0 ? 'R' : 'S');
      r.SetPathField("C:\\UP\\FILE" + std::to_string(i) + ".ZIP");
      bytes.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    }
    bytes.append(extra_bytes, 'x');
    std::string path = dir_ / "BIMODEM.LOG";
    WriteFile(path, bytes);
    return path;
  }

  TempDir dir_;
};

// The second number of a pair is the length of the broken tail, which must neither be returned as
// a record nor hide the whole ones before it.
TEST_F(BiModemLogFileTest, WalksEveryWholeRecordAndStopsAtAShortOne) {
  const std::pair<size_t, size_t> cases[] = {{1, 0}, {1, 1}, {3, 0}, {3, 235}};
  for (const auto& [records, extra] : cases) {
    BiModemLog log;
    OpenBiModemLog(log, Log(records, extra), LogReader::kSettleDl);
    BiModemLogRecord r;
    size_t read = 0;
    while (ReadNextLogRecord(log, r)) {
      EXPECT_EQ(SplitLogPath(r).path, "C:\\UP\\FILE" + std::to_string(read) + ".ZIP");
      ++read;
    }
    EXPECT_EQ(read, records) << records << " records + " << extra << " bytes";
    // Reading again after the end must go on answering false.
    EXPECT_FALSE(ReadNextLogRecord(log, r));
    CloseBiModemLog(log);
  }
}

// `bytes` counts only when `exists` is true; otherwise no log is written and the path names a file
// that is not there.
struct NoLogCase {
  const char* what;
  LogReader reader;
  bool exists;
  size_t bytes;
};

TEST_F(BiModemLogFileTest, MissingOrEmptyLogEndsTheProgram) {
  const NoLogCase cases[] = {
      {"SETTLEDL, missing", LogReader::kSettleDl, false, 0},
      {"SETTLEDL, 0 bytes", LogReader::kSettleDl, true, 0},
      {"SETTLEDL, less than a record", LogReader::kSettleDl, true, 235},
      {"SETTLEUL, missing", LogReader::kSettleUl, false, 0},
      {"SETTLEUL, 0 bytes", LogReader::kSettleUl, true, 0},
  };
  for (const NoLogCase& c : cases) {
    std::string path = c.exists ? Log(0, c.bytes) : dir_ / "NOLOG.LOG";
    // EXPECT_EXIT runs its block in a child process, whose memory is lost at the exit. The probe
    // is therefore made out here, armed inside the block and read afterwards.
    ScreenProbe probe;
    EXPECT_EXIT(
        {
          probe.Arm();
          BiModemLog log;
          OpenBiModemLog(log, path, c.reader);
        },
        ExitedWithCode(0), "")
        << c.what;
    ScreenProbe::Screen s = probe.Read();
    ASSERT_TRUE(s.written) << c.what;
    if (c.reader == LogReader::kSettleDl) {
      // The 0 after the message is the error number this form adds; the SETTLEUL form below has
      // none.
      EXPECT_EQ(s.Row(20), std::string("Error ") + msg::kSettleDlNoLog + "  0") << c.what;
      EXPECT_TRUE(s.AttrRun(20, 1, 5, 12)) << c.what;
      EXPECT_GE(s.elapsed_ms, 2000u) << c.what;
    } else {
      const std::string text = msg::kSettleUlNoLog;
      EXPECT_EQ(s.Row(20), "Error " + text) << c.what;
      EXPECT_TRUE(s.AttrRun(20, 1, 6, 12)) << c.what;
      // "Error " fills columns 1 to 6, so the message with its own attribute starts at column 7.
      EXPECT_TRUE(s.AttrRun(20, 7, text.size(), 15)) << c.what;
      EXPECT_LT(s.elapsed_ms, 2000u) << c.what;  // no pause
    }
  }
}

// Sets a file's modification time to a local date and time.
void Stamp(const std::string& path, int year, int month, int day, int hour, int minute,
           int second) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: March 1992 is stored as 92 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out whether daylight saving applies; a fixed 0 would put summer stamps an
  // hour off in zones that have it.
  tm.tm_isdst = -1;
  utimbuf times{};
  times.actime = times.modtime = std::mktime(&tm);
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST_F(BiModemLogFileTest, GetFileFactsFindsTheFileWithItsSizeDateAndTime) {
  // `day_number` counts days from 1 January 1900 as day 0: 1 January 1992 is 92 * 365 + 22 leap
  // days = 33602, and 73 days later, 14 March, is 33675. `time` is in seconds since midnight, with
  // odd seconds rounded down.
  struct Case {
    int year, month, day, hour, minute, second;
    uint16_t day_number;
    int32_t time;
  };
  const Case cases[] = {
      {1992, 3, 14, 13, 45, 31, 33675, 13 * 3600 + 45 * 60 + 30},  // two-second resolution
      {1999, 12, 31, 23, 59, 58, 36523, 86398},
      {2024, 2, 29, 0, 0, 0, 45349, 0},  // full year, not 1924
  };
  std::string path = dir_ / "GAME.ZIP";
  WriteFile(path, std::string(1234, 'z'));
  for (const Case& c : cases) {
    Stamp(path, c.year, c.month, c.day, c.hour, c.minute, c.second);
    FileFacts f = GetFileFacts(path);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.size, 1234);
    EXPECT_EQ(f.date, c.day_number) << c.year;
    EXPECT_EQ(f.time, c.time) << c.year;
  }
  // The name as BiModem wrote it, in another case.
  EXPECT_TRUE(GetFileFacts(dir_ / "game.zip").found);
}

TEST_F(BiModemLogFileTest, GetFileFactsMatchesEveryAttributeButNoPattern) {
  WriteFile(dir_ / ".HIDDEN", "h");
  std::filesystem::create_directory(dir_ / "SUBDIR");
  WriteFile(dir_ / "ONE.ZIP", "1");
  EXPECT_TRUE(GetFileFacts(dir_ / ".HIDDEN").found);
  EXPECT_TRUE(GetFileFacts(dir_ / "SUBDIR").found);
  // Both patterns would match ONE.ZIP if they were expanded. The name with the NUL would also find
  // it if the text were cut there as a C string, so its whole length has to count.
  const std::string not_found[] = {
      dir_ / "NONE.ZIP", dir_ / "*.ZIP", dir_ / "ONE.?IP", dir_ / "NOPE/ONE.ZIP",
      std::string("ONE.ZIP\0X", 9), "",
  };
  for (const std::string& p : not_found) {
    FileFacts f = GetFileFacts(p);
    EXPECT_FALSE(f.found) << p;
    // A failed lookup must leave the size at 0 as well as report nothing found.
    EXPECT_EQ(f.size, 0) << p;
  }
}

}  // namespace
}  // namespace quillon::node
