// A caller whose terminal speaks UTF-8, on a line set to translate: SETTLEDL's description
// frame arrives in UTF-8 box drawing, and what the caller types reaches the program as
// CP437. The same caller on an untranslated line gets the frame's CP437 bytes as they are.
#include <gtest/gtest.h>

#include "common/file_db.h"
#include "tests/harness.h"

namespace quillon::scenario {
namespace {

// "┌────" ... "─────┐" in UTF-8, and the frame's CP437 corner.
const std::string kFrameUtf8 =
    "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80 Please Enter File Description "
    "Here * 60 Chars Max \xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x90";
const std::string kFrameCp437 = "\xDA\xC4\xC4\xC4\xC4 Please Enter File Description Here";

class Utf8Line : public ::testing::TestWithParam<bool> {};

TEST_P(Utf8Line, TheDescriptionFrameArrivesInUtf8BoxDrawing) {
  const bool utf8 = GetParam();
  Bbs bbs({"--files", "0"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  bbs.WriteUlArea(2);
  const std::string upload = bbs / "FILES/UPLOADS/CAFE.ZIP";
  platform::testing::WriteFile(upload, std::string(1000, 'c'));
  WriteBiModemLog(bbs / "BIMODEM.LOG", {{'R', 'C', upload, "", 900}});
  Caller caller;
  caller.Wire(bbs, true);
  if (utf8) bbs.env()["QUILLON_UART"] += ",utf8";
  pid_t pid = bbs.Start("settledl", {bbs / "BIMODEM.LOG"});
  ASSERT_TRUE(caller.Accept());
  ASSERT_TRUE(caller.WaitFor("CAFE.ZIP    : ")) << caller.received();
  EXPECT_NE(caller.received().find(utf8 ? kFrameUtf8 : kFrameCp437), std::string::npos)
      << caller.received();
  // "Café crème, ½ price" as a UTF-8 terminal sends it.
  caller.Send("Caf\xC3\xA9 cr\xC3\xA8me, \xC2\xBD price\r");
  ASSERT_TRUE(caller.WaitFor("(Y/N)? ")) << caller.received();
  caller.Send("n\r");
  caller.Drain();
  Result r = bbs.Wait(pid);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  // The line hands "Caf\x82 cr\x8Ame, \xAB price" over; the console's line input keeps
  // characters 32 to 127 only, so either way the letters beyond ASCII are left out, and no
  // half of a UTF-8 sequence ends up in the description.
  db::FileRecord f;
  ASSERT_TRUE(bbs.File("CAFE.ZIP", f));
  EXPECT_EQ(f.Description(), "Caf crme,  price");
  // What the console echoed: the typed ASCII, in both modes.
  EXPECT_NE(caller.received().find("Caf crme,  price"), std::string::npos) << caller.received();
}

INSTANTIATE_TEST_SUITE_P(Terminals, Utf8Line, ::testing::Values(true, false),
                         [](const auto& terminal) { return terminal.param ? "Utf8" : "Cp437"; });

}  // namespace
}  // namespace quillon::scenario
