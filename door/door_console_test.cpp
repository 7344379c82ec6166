// Tests of the door console in remote and local operation.
#include "door/door_console.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "door/ansi_screen.h"
#include "door/door_test_util.h"
#include "platform/dos.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/testing.h"

namespace quillon::door {
namespace {

namespace pc = platform::pc;
namespace screen = platform::screen;

// Drives the program's one console against an emulated UART whose test line plays the caller, and
// compares what went down that line with what the local screen shows. The fixture installs the
// UART at COM1's base and resets the shared console around a test, since settings, port and local
// flag would otherwise carry over. Waits are steered from inside by an action hung on a safe
// point. The two cases that change process-wide state, a released keyboard and SIGHUP, run in a
// child and report by exit code. The counter below tells whether a bell sounded locally.
int g_bells = 0;
void CountBell() { ++g_bells; }

class ConsoleTest : public DoorFixture {
 protected:
  void SetUp() override {
    DoorFixture::SetUp();
    ResetConsoleForTests();
    // Set after ResetConsoleForTests, which puts the ANSI display back to its initial state.
    LocalAnsi().SetBellHook(CountBell);
    g_bells = 0;
    uart = Install(kCom1Base, 4, pc::UartChip::k16550A);
  }
  void TearDown() override {
    // The hook's lambda captures this fixture, so it must be gone before the fixture is. The
    // console is then closed while its driver and UART still exist; DoorFixture::TearDown resets
    // both.
    if (hook_ != 0) platform::idle::RemoveSafePoint(hook_);
    ResetConsoleForTests();
    DoorFixture::TearDown();
  }
  // Leaves base, IRQ and port number at the ConsoleSetup defaults, which match the UART installed
  // in SetUp. The port is a 16550A, so Open also applies the FIFO level of 8.
  DoorConsole& Opened(bool hardware_flow = false) {
    ConsoleSetup setup;
    setup.baud = 19200;
    setup.hardware_flow = hardware_flow;
    setup.fifo_level = 8;
    Console().Apply(setup);
    Console().Open();
    EXPECT_NE(Console().port(), nullptr) << PortStatus();
    return Console();
  }
  // Runs `action` at the n-th safe point from now (inside a wait).
  void AtSafePoint(int n, std::function<void()> action) {
    countdown_ = n;
    // hook_ remembers one registration, so a test may call this once. The hook stays registered
    // after firing, but the countdown rests at 0 and the action cannot run again.
    hook_ = platform::idle::AddSafePoint([this, action] {
      if (countdown_ > 0 && --countdown_ == 0) action();
    });
  }
  // Trailing blanks are cut, so a blank row compares equal to "".
  std::string Row(int row) {
    std::string text = screen::RowText(row);
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
  }

  pc::Uart* uart = nullptr;
  int countdown_ = 0;
  platform::idle::HookId hook_ = 0;
};

TEST_F(ConsoleTest, OpenProgramsThePortAsTheDoorsUseIt) {
  Opened(true);
  PortRecord* r = Console().port()->record();
  // 115200 / 19200 = 6.
  EXPECT_EQ(uart->Divisor(), 6);
  EXPECT_EQ(uart->LineControl(), 0x03);
  EXPECT_EQ(r->options & 0xFF, 0x47);
  // Tenths rounds the shares of the 512-byte input ring: (512 * 9 + 5) / 10 = 461 and (512 + 5) /
  // 10 = 51.
  EXPECT_EQ(r->high_water, 461);
  EXPECT_EQ(r->low_water, 51);
  EXPECT_EQ(r->flow_lines, 0x02);
  EXPECT_EQ(r->watched_lines, 0x10);
  EXPECT_TRUE(uart->FifoEnabled());
  EXPECT_EQ(uart->FifoTrigger(), 8);
  EXPECT_EQ(Com3Com4Selection(), 3);
  Console().Close();
  EXPECT_EQ(Console().port(), nullptr);
  EXPECT_FALSE(uart->FifoEnabled());
  EXPECT_EQ(uart->ModemControl() & 0x0B, 0x03);  // DTR and RTS stay up, OUT2 off
  // Works because Close set port_ to nullptr; Open returns at once while a port is held.
  Console().Open();  // can be opened again, as SETTLEDL does around the upload scan
  EXPECT_NE(Console().port(), nullptr);
}

TEST_F(ConsoleTest, FullRateFitsTheConsole) {
  ConsoleSetup setup;
  // Kept in 16 bits this rate would become 115200 - 65536 = 49664; the divisor of 1 below shows
  // that it arrived whole.
  setup.baud = 115200;
  Console().Apply(setup);
  Console().Open();
  ASSERT_NE(Console().port(), nullptr);
  EXPECT_EQ(uart->Divisor(), 1);
}

TEST_F(ConsoleTest, WriteLineEndsWithLfCrAndIsCutAt255) {
  Opened();
  struct Case {
    size_t length;
    std::string tail;
  };
  // At 254 the line would be 256 bytes long, so the cut takes the CR and leaves the LF. From 255
  // on the text fills the limit and no line end is sent.
  for (const Case& c : {Case{10, "\n\r"}, Case{254, "\n"}, Case{255, ""}, Case{300, ""}}) {
    WriteLine(std::string(c.length, 'w'));
    std::string sent = line->TakeSent();
    std::string body(std::min<size_t>(c.length, 255), 'w');
    EXPECT_EQ(sent, (body + c.tail).substr(0, 255)) << c.length;
  }
}

TEST_F(ConsoleTest, EveryByteReachesTheCallerAndTheLocalScreen) {
  Opened();
  Console().ClearScreen();
  Write("\x1b[1;33mHi");
  // The arguments are column, row, but the sequence carries the row first: 18;23.
  GotoColumnRow(23, 18);
  Console().WriteColour("\x1b[0m");
  EXPECT_EQ(line->TakeSent(), "\x1b[2J\x1b[1;33mHi\x1b[18;23f\x1b[0m");
  EXPECT_EQ(Row(1), "Hi");
  EXPECT_EQ(screen::At(1, 1).attr, 0x0E);
  EXPECT_EQ(screen::WhereX(), 23);
  EXPECT_EQ(screen::WhereY(), 18);
  // With colour off WriteColour drops its whole argument, for the caller and the local screen
  // alike.
  Console().SetColour(false);
  Console().WriteColour("\x1b[31m");
  EXPECT_EQ(line->TakeSent(), "");
}

TEST_F(ConsoleTest, BellGoesToTheCallerOnly) {
  Opened();
  // In remote operation Bell puts the byte straight into the port and bypasses WriteChar, so the
  // local display never gets it and the hook stays silent.
  Console().Bell();
  EXPECT_EQ(line->TakeSent(), "\x07");
  EXPECT_EQ(g_bells, 0);
}

// `echo` leaves out the LF CR that ReadLine sends after the input; the test adds it.
struct ReadCase {
  const char* name;
  std::string typed;
  std::string result;
  std::string echo;
};

class ReadLineTest : public ConsoleTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadLineTest, Edits) {
  Opened();
  line->Feed(GetParam().typed);
  EXPECT_EQ(Console().ReadLine(), GetParam().result);
  EXPECT_EQ(line->TakeSent(), GetParam().echo + "\n\r");
}

// The blank is removed after input has ended, so the echo still shows it. A backspace echoes as
// BS, blank, BS to wipe the character on screen. In the control-byte case the literal is split
// before the c, which would otherwise be read as a further hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLineTest,
    ::testing::Values(
        ReadCase{"plain", "yes\r", "yes", "yes"},
        ReadCase{"backspace_on_empty_sends_nothing", "\b\bN\r", "N", "N"},
        ReadCase{"backspace", "ab\bc\r", "ac", "ab\b \bc"},
        ReadCase{"one_leading_blank_removed", " x\r", "x", " x"},
        ReadCase{"two_leading_blanks_keep_one", "  x\r", " x", "  x"},
        ReadCase{"control_bytes_dropped", "a\tb\x1b" "c\x01\r", "abc", "abc"},
        ReadCase{"del_kept", "a\x7f\r", "a\x7f", "a\x7f"},
        ReadCase{"high_bytes_dropped", "a\xe9\r", "a", "a"},
        ReadCase{"rest_stays_waiting", "ab\rcd", "ab", "ab"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ConsoleTest, ReadLineKeepsAtMost255) {
  Opened();
  // Characters 256 to 300 are neither stored nor echoed, yet the CR behind them still ends the
  // line.
  line->Feed(std::string(300, 'k') + "\r");
  EXPECT_EQ(Console().ReadLine(), std::string(255, 'k'));
}

TEST_F(ConsoleTest, LocalKeysTypeForTheCaller) {
  Opened();
  platform::keyboard::Feed("xy\r");
  EXPECT_EQ(Console().ReadLine(), "xy");
  EXPECT_EQ(line->TakeSent(), "xy\n\r");  // the caller sees what the sysop typed
}

TEST_F(ConsoleTest, CarrierLossEndsReadLine) {
  Opened();
  line->Feed("ab");
  // Drops DCD while ReadLine idles for more input; what was typed so far is returned, not
  // discarded.
  AtSafePoint(3, [this] { line->SetLines(pc::kLineCts | pc::kLineDsr); });
  EXPECT_EQ(Console().ReadLine(), "ab");
  EXPECT_FALSE(Console().CarrierPresent());
}

TEST_F(ConsoleTest, TransmitWaitEndsWhenTheCarrierIsGone) {
  Opened(true);
  line->SetLines(pc::kLineDsr | pc::kLineDcd);  // CTS low: nothing may be sent
  AtSafePoint(20, [this] { line->SetLines(pc::kLineDsr); });
  // 600 bytes overfill the 512-byte transmit ring, so WriteChar has to wait. They go out in pieces
  // of 200 because Write cuts at 255.
  std::string text(600, 'z');
  for (int i = 0; i < 3; ++i) Write(text.substr(0, 200));
  EXPECT_FALSE(Console().CarrierPresent());
  EXPECT_EQ(Row(1), std::string(80, 'z'));  // the sysop still sees the output
  Console().Close();                          // and closing does not hang either
  EXPECT_EQ(Console().port(), nullptr);
}

TEST_F(ConsoleTest, FullTransmitBufferIsWaitedForAndNoByteIsLost) {
  Opened();
  // The 800 bytes exceed this limit and the 512-byte ring together, so WriteChar must wait; after
  // the wait it offers the same byte again.
  line->SetOutputLimit(100);
  AtSafePoint(2, [this] { line->SetOutputLimit(100000); });
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    std::string part(200, static_cast<char>('a' + i));
    Write(part);
    expected += part;
  }
  EXPECT_EQ(line->TakeSent(), expected);
}

TEST_F(ConsoleTest, DisplayFileSendsEveryByteInBlocks) {
  platform::testing::TempDir dir;
  std::string content;
  // Exactly one display block: a full read does not tell DisplayFile that the file has ended, so
  // it reads once more.
  for (int i = 0; i < 2048; ++i) content.push_back(static_cast<char>('A' + i % 26));
  platform::testing::WriteFile(dir / "QUILLON.SCR", content);
  platform::testing::WriteFile(dir / "EMPTY.BBS", "");
  Opened();
  platform::dos::ResetCounters();
  DisplayFile(dir / "QUILLON.SCR");
  EXPECT_EQ(platform::dos::CallCounters().reads, 2);  // the second read comes back empty
  EXPECT_EQ(line->TakeSent(), content);
  // 25 rows of 80 take 2000 bytes; the other 48 need a 26th row, which pushes bytes 0 to 79 off
  // the top.
  EXPECT_EQ(Row(1), content.substr(80, 80));  // 2048 bytes scrolled the screen by a row
  DisplayFile(dir / "EMPTY.BBS");
  DisplayFile(dir / "MISSING.BBS");
  EXPECT_EQ(line->TakeSent(), "");
}

TEST_F(ConsoleTest, LocalOperationUsesScreenAndKeyboardOnly) {
  SetLocalMode(true);
  Console().Open();
  EXPECT_EQ(Console().port(), nullptr);
  EXPECT_FALSE(Console().CharWaiting());
  screen::WriteAt(5, 1, 0x07, "old text");
  Console().ClearScreen();
  EXPECT_EQ(Row(5), "");
  screen::GotoXY(4, 4);
  GotoColumnRow(23, 18);
  EXPECT_EQ(screen::WhereX(), 4);  // no cursor move in local operation
  Console().Bell();
  EXPECT_EQ(g_bells, 1);
  Console().SetColour(false);
  Console().WriteColour("hidden");
  EXPECT_EQ(Row(4), "");
  line->Feed("remote\r");  // the port is not used at all
  platform::keyboard::Feed(" local\r");
  EXPECT_TRUE(Console().CarrierPresent());  // someone is at the keyboard
  EXPECT_EQ(Console().ReadLine(), "local");
  // The echo began at column 4 with the typed blank, so the word starts at column 5, although
  // ReadLine removed that blank from its result.
  EXPECT_EQ(Row(4), "    local");
  EXPECT_EQ(line->TakeSent(), "");
  Console().Close();
}

// In local operation the sysop is there while the keyboard can type: a line wanted from a
// keyboard that has ended finds nobody, and the carrier is gone from then on.
TEST_F(ConsoleTest, LocalOperationEndsWithAnEndedKeyboard) {
  // Runs in a child because standard input is given up for the whole process. The second ReadLine
  // finds no key and an ended keyboard, marks the sysop as gone and returns empty. Code 7 means
  // success; the others name the step that failed.
  EXPECT_EXIT(
      {
        SetLocalMode(true);
        platform::keyboard::ReleaseStandardInput();  // no keyboard left but what is fed
        platform::keyboard::Feed("typed\r");
        if (Console().ReadLine() != "typed") std::_Exit(1);
        if (!Console().CarrierPresent()) std::_Exit(2);  // the whole line came in
        if (!Console().ReadLine().empty()) std::_Exit(3);
        std::_Exit(Console().CarrierPresent() ? 4 : 7);
      },
      ::testing::ExitedWithCode(7), "");
}

// A SIGHUP from the BBS in a door program: the caller is gone (input ends, output is not
// waited for), the program itself goes on.
TEST_F(ConsoleTest, HangupFromTheBbsIsCarrierLossNotTheEnd) {
  // The line keeps its carrier throughout: CarrierPresent asks for the hang-up first, and that
  // alone ends ReadLine. The signal and its handlers stay in the child.
  EXPECT_EXIT(
      {
        platform::idle::InstallSignalHandlers();
        platform::idle::SetHangupEndsCallOnly(true);
        DoorConsole& console = Opened();
        if (!console.CarrierPresent()) std::_Exit(1);
        ::raise(SIGHUP);
        console.ReadLine();  // returns instead of waiting for a CR
        if (console.CarrierPresent()) std::_Exit(2);
        if (platform::idle::TerminationRequested()) std::_Exit(3);
        platform::idle::Delay(100);  // a wait does not end the program either
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// `status` is checked twice, as PortStatus and as the number in the message on row 24.
struct FailCase {
  const char* name;
  uint16_t base;
  uint8_t port_number;
  uint8_t irq;
  uint16_t status;
};

class ConsoleFailureTest : public ConsoleTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ConsoleFailureTest, TellsTheSysopAndActsAsAfterAHangUp) {
  const FailCase& c = GetParam();
  ConsoleSetup setup;
  setup.base_address = c.base;
  setup.port_number = c.port_number;
  setup.irq = c.irq;
  Console().Apply(setup);
  Console().Open();
  EXPECT_EQ(Console().port(), nullptr);
  EXPECT_TRUE(Console().PortFailed());
  EXPECT_EQ(PortStatus(), c.status);
  EXPECT_NE(Row(24).find("could not be opened (port error " + std::to_string(c.status)),
            std::string::npos)
      << Row(24);
  EXPECT_FALSE(Console().CarrierPresent());
  EXPECT_FALSE(Console().CharWaiting());
  platform::keyboard::Feed("typed");
  // ReadLine takes a key before it checks the carrier, so the "t" gets in and the loop then stops.
  EXPECT_EQ(Console().ReadLine().size(), 1u);  // ends at once: the caller is gone
  Write("shown");
  Console().Bell();
  Console().Close();
  EXPECT_EQ(line->TakeSent(), "");
}

// The first case passes Open's range checks and fails in SerialPort::Create, as the fixture has no
// UART at 0x2F8. The others are refused before the driver is touched; port number 0 would
// otherwise wrap to slot 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleFailureTest,
    ::testing::Values(FailCase{"no_uart", 0x2F8, 2, 3, kPortNoUart},
                      FailCase{"port_number_0", 0x3F8, 0, 4, kPortBadArgument},
                      FailCase{"port_number_5", 0x3F8, 5, 4, kPortBadArgument},
                      FailCase{"irq_16", 0x3F8, 1, 16, kPortBadArgument}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace quillon::door
