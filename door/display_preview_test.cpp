// Tests of the display-file preview behind `quillon show`.
#include "door/display_preview.h"

#include <gtest/gtest.h>

#include <string>

#include "door/ansi_screen.h"
#include "door/door_console.h"
#include "door/door_test_util.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/testing.h"

namespace quillon::door {
namespace {

namespace screen = platform::screen;

class PreviewTest : public DoorFixture {
 protected:
  void SetUp() override {
    DoorFixture::SetUp();
    ResetConsoleForTests();
    Install(kCom1Base, 4, platform::pc::UartChip::k16550A);
  }
  void TearDown() override {
    ResetConsoleForTests();
    DoorFixture::TearDown();
  }
  // Previews `bytes` as a file; the key that ends the preview is fed first.
  bool Preview(const std::string& bytes) {
    platform::testing::WriteFile(dir_ / "QUILLON.BBS", bytes);
    platform::keyboard::Feed("k");
    return PreviewDisplayFile(dir_ / "QUILLON.BBS");
  }
  static std::string Row(int row) {
    const std::string text = screen::RowText(row);
    const size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
  }
  platform::testing::TempDir dir_;
};

TEST_F(PreviewTest, DrawsTheFileLocallyAndWaitsForAKey) {
  EXPECT_FALSE(PreviewDisplayFile(dir_ / "NOPE.BBS"));
  ASSERT_TRUE(Preview("\x1b[2J\x1b[5;10H\x1b[1;31mThanks\x1b[0m for calling"));
  EXPECT_FALSE(platform::keyboard::KeyPressed());  // the key was taken
  EXPECT_EQ(Row(5), "         Thanks for calling");
  EXPECT_EQ(screen::At(5, 10).attr, 0x0C);
  EXPECT_EQ(screen::At(5, 17).attr, 0x07);
  EXPECT_EQ(line->TakeSent(), "");  // nothing goes to a caller
  EXPECT_FALSE(LocalMode());
}

TEST_F(PreviewTest, EndsAtTheEndOfFileByte) {
  // A description record after Ctrl-Z, as drawing programs append it, is not drawn; nor is
  // what follows a Ctrl-Z past the first 2048-byte block.
  ASSERT_TRUE(Preview("Welcome\x1aSAUCE00 Title of the picture"));
  EXPECT_EQ(Row(1), "Welcome");
  ASSERT_TRUE(Preview("\x1b[2J" + std::string(2100, ' ') + "END" + "\x1a" + "TAIL"));
  std::string shown;
  for (int row = 1; row <= screen::kRows; ++row) shown += Row(row) + "\n";
  EXPECT_NE(shown.find("END"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("TAIL"), std::string::npos) << shown;
}

TEST_F(PreviewTest, BellsDoNotWait) {
  const uint64_t start = platform::clock::Milliseconds();
  ASSERT_TRUE(Preview(std::string(50, '\a') + "rung"));
  EXPECT_LT(platform::clock::Milliseconds() - start, 200u);  // one bell waits 200 ms
  EXPECT_EQ(Row(1), "rung");
  // The console's own bell keeps its wait.
  const uint64_t after = platform::clock::Milliseconds();
  LocalAnsi().WriteChar('\a');
  EXPECT_GE(platform::clock::Milliseconds() - after, 200u);
}

}  // namespace
}  // namespace quillon::door
