// Tests of the host lines: sockets (plain and telnet), a listener and a pseudo-terminal.
#include "platform/pc/line.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/idle.h"
#include "platform/pc/machine.h"
#include "platform/terminal_pair_testing.h"
#include "platform/testing.h"

namespace quillon::platform::pc {
namespace {

// Serves Idle until `done` holds; a bound on the rounds keeps a broken line from hanging
// the test (it then fails on its expectation).
bool PumpUntil(const std::function<bool()>& done, int rounds = 400) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    idle::Idle(10);
  }
  return done();
}

std::string ReadAvailable(int fd, size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void WriteAll(int fd, const std::string& s) {
  ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

std::string Drain(Line& line) {
  std::string s;
  while (line.HasInput()) s.push_back(static_cast<char>(line.TakeInput()));
  return s;
}

// UTF-8 mode between CP437 programs and a UTF-8 terminal, and off: the bytes as they are.
TEST(LineUtf8, CarriesCp437AsUtf8BothWaysAndNothingElse) {
  struct Case {
    const char* what;
    bool utf8, telnet;
    std::string sent, wire;   // the program's bytes, what the caller gets
    std::string typed, read;  // the caller's bytes, what the program reads
  } cases[] = {
      {"frame corners and lines", true, false, "\xC9\xCD\xBB\xBA\xC8\xBC",
       "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\xE2\x95\x91\xE2\x95\x9A\xE2\x95\x9D", "", ""},
      {"colour and text pass", true, false, "\x1b[1;33;40mHi\r\n", "\x1b[1;33;40mHi\r\n", "ok\r", "ok\r"},
      {"accents typed", true, false, "", "", "Caf\xC3\xA9 cr\xC3\xA8me \xC2\xBD", "Caf\x82 cr\x8Ame \xAB"},
      {"box drawing typed", true, false, "", "", "\xE2\x96\x91\xE2\x94\x80", "\xB0\xC4"},
      {"no CP437 glyph, broken and stray bytes", true, false, "", "",
       "\xE2\x82\xAC|\xC3" "A|\xFF|\xF0\x9F\x98\x80", "?|?A|?|?"},
      {"telnet: 255 is a glyph, not IAC", true, true, "\xFF", "\xC2\xA0", "\xC2\xA0\xFF\xFF", "\xFF?"},
      {"off: CP437 as it is", false, false, "\xC9\xCD", "\xC9\xCD", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    MemoryLine line;
    line.SetTelnet(c.telnet);
    line.SetUtf8(c.utf8);
    EXPECT_EQ(line.Utf8(), c.utf8);
    for (char b : c.sent) line.Transmit(static_cast<uint8_t>(b));
    EXPECT_EQ(line.TakeSent(), c.wire) << c.what;
    line.Feed(c.typed);
    EXPECT_EQ(Drain(line), c.read) << c.what;
  }
}

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMachineForTests();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
  }
  void TearDown() override {
    ResetMachineForTests();
    if (pair_[1] >= 0) close(pair_[1]);
  }
  std::unique_ptr<Line> Inherit(bool telnet) {
    std::string error;
    auto line = OpenHostLine("fd:" + std::to_string(pair_[0]), telnet, error);
    EXPECT_TRUE(line) << error;
    return line;
  }
  int pair_[2] = {-1, -1};
};

TEST_F(LineTest, InheritedSocketCarriesBytesBothWaysAndLosesCarrierOnClose) {
  auto line = Inherit(false);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->Carrier());
  WriteAll(pair_[1], std::string("hi\xFF", 3));
  ASSERT_TRUE(PumpUntil([&] { return line->HasInput(); }));
  EXPECT_EQ(Drain(*line), std::string("hi\xFF", 3));
  for (char c : std::string("ok\xFF", 3)) line->Transmit(static_cast<uint8_t>(c));
  line->Flush();
  EXPECT_EQ(ReadAvailable(pair_[1], 3), std::string("ok\xFF", 3));
  close(pair_[1]);
  pair_[1] = -1;
  ASSERT_TRUE(PumpUntil([&] { return !line->Carrier(); }));
  line->Transmit('x');  // no one to send to: dropped
  EXPECT_FALSE(line->OutputPending());
}

TEST_F(LineTest, TelnetGreetsEscapesAndStripsNegotiations) {
  auto line = Inherit(true);
  ASSERT_TRUE(line);
  line->Transmit(0xFF);
  line->Transmit('A');
  line->Flush();
  // WILL ECHO, WILL SGA, then the data with IAC doubled.
  EXPECT_EQ(ReadAvailable(pair_[1], 9), std::string("\xFF\xFB\x01\xFF\xFB\x03\xFF\xFF" "A", 9));
  // DO ECHO answers our offer (no reply); DO TTYPE is refused; WILL NAWS is declined;
  // a subnegotiation and a NOP vanish; IAC IAC is a data byte 255; CR NUL and CR LF are CR.
  WriteAll(pair_[1], std::string("\xFF\xFD\x01" "a\xFF\xFD\x18" "b\xFF\xFB\x1F"
                                 "\xFF\xFA\x1F\x00\x50\xFF\xF0" "c\xFF\xF1\xFF\xFF"
                                 "\r\x00" "d\r\n" "e",
                                 29));
  std::string got;
  PumpUntil([&] {
    got += Drain(*line);
    return got.size() >= 8;
  });
  EXPECT_EQ(got, std::string("abc\xFF\rd\re", 8));
  line->Flush();
  EXPECT_EQ(ReadAvailable(pair_[1], 6), std::string("\xFF\xFC\x18\xFF\xFE\x1F", 6));
}

TEST_F(LineTest, ListenerHasCarrierOnlyWhileACallerIsConnected) {
  std::string error;
  auto line = OpenHostLine("listen:127.0.0.1:0", false, error);
  ASSERT_TRUE(line) << error;
  EXPECT_FALSE(line->Carrier());
  std::string shown = line->Describe();
  int port = std::stoi(shown.substr(shown.rfind(':') + 1));
  ASSERT_GT(port, 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(PumpUntil([&] { return line->Carrier(); }));
  WriteAll(client, "Q");
  ASSERT_TRUE(PumpUntil([&] { return line->HasInput(); }));
  EXPECT_EQ(Drain(*line), "Q");
  close(client);
  EXPECT_TRUE(PumpUntil([&] { return !line->Carrier(); }));
}

// One end of a pseudo-terminal pair made by socat, the way a sysop wires a terminal program
// to a node: raw bytes both ways, carrier on (no modem lines) until the pair is gone.
TEST_F(LineTest, OneEndOfATerminalPairHasCarrierUntilThePairIsGone) {
  testing::TempDir dir;
  testing::TerminalPair pair(dir.path());
  ASSERT_TRUE(pair.ok()) << "socat made no pseudo-terminal pair (scripts/setup installs it)";
  std::string error;
  auto line = OpenHostLine("tty:" + pair.node(), false, error);
  ASSERT_TRUE(line) << error;
  line->Poll();
  EXPECT_TRUE(line->Carrier());
  int caller = open(pair.caller().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(caller, 0);
  WriteAll(caller, "\r\x03z");
  std::string got;
  PumpUntil([&] {
    got += Drain(*line);
    return got.size() >= 3;
  });
  EXPECT_EQ(got, "\r\x03z");  // raw: nothing translated
  for (char c : std::string("\n\r")) line->Transmit(static_cast<uint8_t>(c));
  line->Flush();
  EXPECT_EQ(ReadAvailable(caller, 2), "\n\r");
  // The terminal program leaving is no hang-up: the cable is still plugged in.
  close(caller);
  line->Poll();
  EXPECT_TRUE(line->Carrier());
  // The pair gone is: nothing can ever arrive again.
  pair.End();
  EXPECT_TRUE(PumpUntil([&] {
    line->Poll();
    return !line->Carrier();
  }));
  line->Poll();
  EXPECT_FALSE(line->Carrier());
}

TEST_F(LineTest, ThePtyLineIsGoneWithAPointerToThePair) {
  for (const char* wiring : {"pty", "pty:/tmp/node1"}) {
    std::string error;
    EXPECT_FALSE(OpenHostLine(wiring, false, error)) << wiring;
    EXPECT_NE(error.find("socat pty,raw,echo=0,link=NODE"), std::string::npos) << error;
  }
}

// A terminal device, played by the far side of a pseudo-terminal: the UART's divisor and
// line control become termios settings; a device without modem lines counts as connected.
TEST_F(LineTest, TerminalDeviceTakesTheUartFormat) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string name = ptsname(master);
  std::string error;
  auto line = OpenHostLine("tty:" + name, false, error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->Describe(), "tty " + name);
  EXPECT_TRUE(line->Carrier());
  line->SetFormat(48, 0x07);  // 2400 baud, 8 data bits, 2 stop bits (a pty keeps CS8, no parity)
  int slave = open(name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B2400);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  close(slave);
  WriteAll(master, "m\r");
  ASSERT_TRUE(PumpUntil([&] { return line->HasInput(); }));
  std::string got;
  PumpUntil([&] {
    got += Drain(*line);
    return got.size() >= 2;
  });
  EXPECT_EQ(got, "m\r");
  line->Transmit('t');
  line->Flush();
  EXPECT_EQ(ReadAvailable(master, 1), "t");
  line.reset();
  close(master);
}

// A caller on a terminal as standard input and output (a getty on a serial port): the line
// puts it in raw mode, keeps the sysop's screen off it and gives the terminal back as it
// was. Run in a child, whose standard input and output can be replaced.
TEST_F(LineTest, StdioOnATerminalIsRawWhileOpenAndRestoredAfter) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(20);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) _exit(21);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    unsetenv("QUILLON_SCREEN");
    termios t{};
    tcgetattr(STDIN_FILENO, &t);
    if (!(t.c_lflag & ECHO)) _exit(22);  // a fresh terminal echoes
    std::string error;
    auto line = OpenHostLine("stdio", false, error);
    if (!line || !line->Carrier()) _exit(23);
    tcgetattr(STDIN_FILENO, &t);
    if (t.c_lflag & (ECHO | ICANON)) _exit(24);
    const char* screen = std::getenv("QUILLON_SCREEN");
    if (screen == nullptr || std::strcmp(screen, "none") != 0) _exit(25);
    line.reset();
    tcgetattr(STDIN_FILENO, &t);
    if (!(t.c_lflag & ECHO) || !(t.c_lflag & ICANON)) _exit(26);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LineTest, BadSpecsAreRefusedWithAReason) {
  for (const char* wiring : {"fd:x", "fd:99999", "tcp:nohostport", "serial", "listen:"}) {
    std::string error;
    EXPECT_FALSE(OpenHostLine(wiring, false, error)) << wiring;
    EXPECT_FALSE(error.empty()) << wiring;
  }
  std::string error;
  EXPECT_FALSE(OpenHostLine("tty:/dev/null", true, error));  // telnet is for sockets
}

}  // namespace
}  // namespace quillon::platform::pc
