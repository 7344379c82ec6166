// The settlement programs' run-time start, banner, closing screen and end of shut-down.
#include "common/closing_screen.h"

#include <string>

#include "common/database.h"
#include "common/node_env.h"
#include "common/settlement_journal.h"
#include "common/wildcat_files.h"
#include "door/ansi_screen.h"
#include "door/door_console.h"
#include "platform/idle.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "store/store.h"

namespace quillon::node {

namespace {

// Frames a settlement run from its first step to its exit. StartSettlement prepares signals,
// display and database texts; ShowBanner writes straight to the local screen, while
// ShowClosingScreen goes through the door console. EndSettlement releases what the run held and
// does not return. The closing screen has to come before it, since it clears and closes the
// console.
constexpr char kClosingColour[] = "\x1b[1;33;40m";
constexpr char kComplete[] = "Quillon 3.2 BiModem to WC! 3.xx File Conversion Complete! ";
constexpr uint8_t kTextColumn = 23;
constexpr uint8_t kCompleteRow = 18;
constexpr uint8_t kLastRow = 20;
constexpr uint32_t kClosingPauseMs = 2500;

}  // namespace

void ShowBanner(std::span<const ScreenText> lines) {
  platform::screen::Clear();
  for (const ScreenText& line : lines) {
    platform::screen::WriteAt(line.row, line.column, line.attr, line.text);
  }
}

void ShowClosingScreen(std::string_view last, bool as_line) {
  door::DoorConsole& console = door::Console();
  // The file name is appended without a separator, so the node path must already end in one.
  const std::string& node_path = Environment().node_path;
  console.DisplayFile(node_path + (console.colour() ? "QUILLON.SCR" : "QUILLON.BBS"));
  console.WriteColour(kClosingColour);
  console.GotoColumnRow(kTextColumn, kCompleteRow);
  console.Write(kComplete);
  console.GotoColumnRow(kTextColumn, kLastRow);
  if (as_line) {
    console.WriteLine(last);
  } else {
    console.Write(last);
  }
  platform::idle::Delay(kClosingPauseMs);
}

void StartSettlement(Program program) {
  platform::idle::InstallSignalHandlers();
  platform::idle::SetHangupEndsCallOnly(true);
  door::LocalAnsi();
  db::SetProgram(program);
}

void EndSettlement() {
  CloseConfigFile();
  store::ReleasePageBuffer();
  store::ReleaseVarRecBuffer();
  // Also takes its handler out of the exit chain if it is still at the front; otherwise the
  // `network_left` flag keeps Halt from leaving shared mode a second time.
  db::NetworkExitHandler();
  door::Console().ClearScreen();
  door::Console().Close();
  // Last: a kill before this point finds the settlement complete, and says so to a rerun.
  FinishSettlement();
  platform::rt::Halt(0);
}

}  // namespace quillon::node
