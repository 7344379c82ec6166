// BiModem.Cfg: the staging fields at their offsets with the worked examples, the cut of a
// long directory, the clamp of the hours, and the read-modify-write that leaves BiModem's
// own bytes alone.
#include "common/bimodem_config.h"

#include <gtest/gtest.h>

#include <string>

#include "common/staging_messages.h"
#include "door/door_console.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "platform/testing.h"

namespace quillon::node {
namespace {

namespace screen = platform::screen;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

std::string Blanks(size_t n) { return std::string(n, ' '); }

// A screen row without its trailing blanks.
std::string Row(int row) {
  std::string text = screen::RowText(row);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

TEST(BiModemConfigFields, TimeLimitBytes) {
  struct Case {
    uint16_t minutes;
    uint8_t minute_byte, hour_byte;
  } cases[] = {
      {135, 15, 2}, {59, 59, 0}, {0, 0, 0}, {60, 0, 1},
      {15359, 59, 255},  // the most the two bytes can say
      {15360, 59, 255},  // held there, not wrapped to 0 hours
      {65535, 59, 255},
  };
  for (const Case& c : cases) {
    BiModemConfig config;
    config.bytes.fill(0xA5);
    config.SetTimeLimit(c.minutes);
    EXPECT_EQ(config.TimeLimitByte(0), 0) << c.minutes;
    EXPECT_EQ(config.TimeLimitByte(1), 0) << c.minutes;
    EXPECT_EQ(config.TimeLimitByte(2), c.minute_byte) << c.minutes;
    EXPECT_EQ(config.TimeLimitByte(3), c.hour_byte) << c.minutes;
    EXPECT_EQ(config.bytes[4], 0xA5);
  }
}

TEST(BiModemConfigFields, NumbersLittleEndianAtTheirOffsets) {
  BiModemConfig config;
  config.SetByteLimit(1536000);
  config.SetPortSpeed(57600);
  config.SetPortNumber(2);
  config.SetStartWait(60);
  EXPECT_EQ(config.bytes[4], 0x00);
  EXPECT_EQ(config.bytes[5], 0x70);
  EXPECT_EQ(config.bytes[6], 0x17);
  EXPECT_EQ(config.bytes[7], 0x00);
  EXPECT_EQ(config.bytes[8], 0x00);
  EXPECT_EQ(config.bytes[9], 0xE1);
  EXPECT_EQ(config.bytes[10], 0x00);
  EXPECT_EQ(config.bytes[12], 2);
  EXPECT_EQ(config.bytes[375], 60);
  EXPECT_EQ(config.bytes[376], 0);
  EXPECT_EQ(config.ByteLimit(), 1536000);
  EXPECT_EQ(config.PortSpeed(), 57600);
  EXPECT_EQ(config.StartWait(), 60);
}

TEST(BiModemConfigFields, Directories) {
  const std::string d80 = "C:\\" + std::string(76, 'D') + "\\";
  ASSERT_EQ(d80.size(), 80u);
  struct Case {
    std::string directory, upload, abort;
  } cases[] = {
      // 13 characters and 67 blanks; 19 and 61.
      {"C:\\FILES\\NEW\\", "C:\\FILES\\NEW\\" + Blanks(67), "C:\\FILES\\NEW\\ABORT\\" + Blanks(61)},
      {"", Blanks(80), "ABORT\\" + Blanks(74)},
      // 74 characters: "ABORT\" just fits.
      {d80.substr(0, 74), d80.substr(0, 74) + Blanks(6), d80.substr(0, 74) + "ABORT\\"},
      // Longer: the abort directory is made under the first 74 characters.
      {d80.substr(0, 75), d80.substr(0, 75) + Blanks(5), d80.substr(0, 74) + "ABORT\\"},
      {d80, d80, d80.substr(0, 74) + "ABORT\\"},
      {d80 + "MORE\\", d80, d80.substr(0, 74) + "ABORT\\"},
  };
  for (const Case& c : cases) {
    BiModemConfig config;
    config.bytes.fill(0x5A);
    config.SetDirectories(c.directory);
    EXPECT_EQ(config.UploadDirectory(), c.upload) << c.directory;
    EXPECT_EQ(config.AbortDirectory(), c.abort) << c.directory;
    EXPECT_EQ(config.bytes[120], 0x5A);
    EXPECT_EQ(config.bytes[201], 0x5A);
    EXPECT_EQ(config.bytes[473], 0x5A);
    EXPECT_EQ(config.bytes[554], 0x5A) << c.directory;
  }
}

class BiModemConfigUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    screen::ForgetScreenState();
    platform::clock::SetVirtualDelays(true);
    door::ResetConsoleForTests();
    door::SetLocalMode(true);
    ResetBiModemConfigForTests();
  }
  void TearDown() override {
    ResetBiModemConfigForTests();
    door::ResetConsoleForTests();
  }
  // A record whose every byte is distinct from its neighbours', with `wait` at 375.
  static std::string Pattern(uint16_t wait) {
    std::string bytes(BiModemConfig::kSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    bytes[375] = static_cast<char>(wait & 0xFF);
    bytes[376] = static_cast<char>(wait >> 8);
    return bytes;
  }
  static bool Written(size_t i) {
    return i <= 12 || (i >= 121 && i <= 200) || (i >= 474 && i <= 553);
  }
  TempDir dir_;
};

TEST_F(BiModemConfigUpdate, WritesTheFieldsAndNothingElse) {
  const std::string path = dir_ / "BIMODEM.CFG";
  const std::string before = Pattern(60) + "trailing bytes BiModem may keep";
  WriteFile(path, before);
  OpenBiModemConfig(path);
  UpdateBiModemConfig(Program::kStageDl, "C:\\FILES\\NEW\\", 135, 1500, 57600, 2);
  CloseBiModemConfig();
  const std::string after = ReadFile(path);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    if (!Written(i)) {
      ASSERT_EQ(after[i], before[i]) << "offset " << i;
    }
  }
  BiModemConfig c;
  std::copy(after.begin(), after.begin() + BiModemConfig::kSize, c.bytes.begin());
  EXPECT_EQ(c.TimeLimitByte(2), 15);
  EXPECT_EQ(c.TimeLimitByte(3), 2);
  EXPECT_EQ(c.ByteLimit(), 1536000);
  EXPECT_EQ(c.PortSpeed(), 57600);
  EXPECT_EQ(c.PortNumber(), 2);
  EXPECT_EQ(c.UploadDirectory(), "C:\\FILES\\NEW\\" + Blanks(67));
  EXPECT_EQ(c.AbortDirectory(), "C:\\FILES\\NEW\\ABORT\\" + Blanks(61));
  // STAGEDL's wording: an empty line, then the wait with a leading blank.
  EXPECT_EQ(Row(2),
            " Quillon reports you have 60 seconds to start BiModem on your computer!");
}

TEST_F(BiModemConfigUpdate, StageUlWording) {
  const std::string path = dir_ / "BIMODEM.CFG";
  WriteFile(path, Pattern(45));
  OpenBiModemConfig(path);
  UpdateBiModemConfig(Program::kStageUl, "C:\\WC\\NODE2\\EP\\", 59, 0, 2400, 1);
  CloseBiModemConfig();
  EXPECT_EQ(Row(1),
            "Quillon reports you have 45 seconds to start BiModem on your computer!");
  // ESC[1;33;40m: yellow on black.
  EXPECT_EQ(screen::At(1, 1).attr, 0x0E);
}

TEST_F(BiModemConfigUpdate, ShortRecordIsReportedAndLeftAlone) {
  const std::string path = dir_ / "BIMODEM.CFG";
  const std::string before = Pattern(60).substr(0, 654);
  WriteFile(path, before);
  OpenBiModemConfig(path);
  UpdateBiModemConfig(Program::kStageDl, "C:\\FILES\\NEW\\", 135, 1500, 57600, 2);
  CloseBiModemConfig();
  EXPECT_EQ(ReadFile(path), before);
  // The report on the local screen, then the wait told from the untouched (zero) record
  // rather than from the part of the file that was there.
  EXPECT_EQ(Row(2), std::string(msg::kBiModemConfigReadFailed) + "100");
  EXPECT_EQ(Row(4),
            " Quillon reports you have 0 seconds to start BiModem on your computer!");
}

// The write-back's failure is not reported by the update (the caller is still told the
// wait); it ends the program with the I/O error report when the file is closed.
TEST_F(BiModemConfigUpdate, FailedWriteStopsAtClose) {
  const std::string path = dir_ / "BIMODEM.CFG";
  const std::string before = Pattern(60);
  WriteFile(path, before);
  EXPECT_EXIT(
      {
        OpenBiModemConfig(path);
        platform::dos::InjectFault({platform::dos::FaultOp::kWrite, 0,
                                    platform::dos::FaultKind::kError, platform::dos::kWriteFault,
                                    true});
        UpdateBiModemConfig(Program::kStageDl, "C:\\NEW\\", 60, 1, 2400, 1);
        if (Row(2).find("60 seconds") == std::string::npos) std::exit(98);
        CloseBiModemConfig();
        std::exit(99);
      },
      ::testing::ExitedWithCode(platform::dos::kWriteFault), "");
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(BiModemConfigUpdate, MissingFileEndsTheProgram) {
  EXPECT_EXIT(
      {
        OpenBiModemConfig(dir_ / "NOSUCH.CFG");
        std::exit(99);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillon::node
