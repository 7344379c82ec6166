// End to end through real lines: the port check runs in a child process on a TCP socket or
// a pseudo-terminal pair, and this process plays the caller; bytes are checked on both sides.
#include "door/port_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "door/door_test_util.h"
#include "platform/keyboard.h"
#include "platform/pc/machine.h"
#include "platform/screen.h"
#include "platform/terminal_pair_testing.h"
#include "platform/testing.h"

namespace quillon::door {
namespace {

namespace pc = platform::pc;

const std::string kGreeting =
    "\x1b[1;33mQuillon line check\x1b[0m\n\r"
    "Each line you type comes back. Type QUIT to end.\n\r";
const std::string kPrompt = "\x1b[1;32m> \x1b[0m";

// Child exit codes: what the port check saw, checked against its own local screen.
constexpr int kChildQuitAfterEcho = 10;
constexpr int kChildHungUp = 11;
constexpr int kChildOther = 12;

bool ScreenShows(const std::string& text) {
  for (int row = 1; row <= 25; ++row) {
    if (platform::screen::RowText(row).find(text) != std::string::npos) return true;
  }
  return false;
}

// The child: the node running the port check on the UART set up before the fork.
[[noreturn]] void RunChild() {
  alarm(30);  // a broken test must not leave a process behind
  ConsoleSetup setup;
  PortCheckResult r = RunPortCheck(setup, true);
  pc::FlushLines(2000);
  int code = kChildOther;
  if (r.opened && r.caller_seen && r.quit && r.lines_echoed == 1 && ScreenShows("Echo: hello") &&
      ScreenShows("UART type: 16550A")) {
    code = kChildQuitAfterEcho;
  } else if (r.opened && r.caller_seen && !r.quit && r.lines_echoed == 0 &&
             ScreenShows("the caller hung up")) {
    code = kChildHungUp;
  }
  _exit(code);
}

// Reads until `want` has arrived (or 10 s pass, or the other side closes).
std::string ReadUntil(int fd, const std::string& want, std::string& buffer) {
  for (;;) {
    size_t at = buffer.find(want);
    if (at != std::string::npos) {
      std::string got = buffer.substr(0, at + want.size());
      buffer.erase(0, at + want.size());
      return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char chunk[1024];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  std::string got = buffer;
  buffer.clear();
  return got;
}

bool ReadsEnd(int fd) {
  char chunk[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return true;  // closed (EOF, or EIO on a pty whose master went away)
  }
}

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Listener(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 1);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class LineCheckEndToEnd : public DoorFixture {
 protected:
  void SetUp() override {
    DoorFixture::SetUp();
    platform::clock::SetVirtualDelays(false);  // real lines, real waits
    ResetConsoleForTests();
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      WaitChild(child_);
    }
    ResetConsoleForTests();
    DoorFixture::TearDown();
  }
  // Puts a UART on the line and starts the node's side in a child.
  void StartNode(const std::string& wiring, bool telnet) {
    std::string error;
    auto host_line = pc::OpenHostLine(wiring, telnet, error);
    ASSERT_TRUE(host_line) << error;
    description_ = host_line->Describe();
    pc::InstallUart(kCom1Base, 4, pc::UartChip::k16550A, std::move(host_line));
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) RunChild();
    pc::ResetMachineForTests();  // the child owns the line now
  }
  // The caller's whole session: greeting, one echoed line, QUIT.
  void Converse(int fd, const std::string& preamble, const std::string& enter) {
    std::string buffer;
    std::string first = ReadUntil(fd, kPrompt, buffer);
    EXPECT_EQ(first, preamble + kGreeting + kPrompt);
    Send(fd, "hello" + enter);
    EXPECT_EQ(ReadUntil(fd, kPrompt, buffer),
              "hello\n\r\x1b[36mEcho: \x1b[0mhello\n\r" + kPrompt);
    Send(fd, "quit" + enter);
    EXPECT_EQ(ReadUntil(fd, "Goodbye.\n\r", buffer), "quit\n\rLine check ended. Goodbye.\n\r");
    EXPECT_EQ(WaitChild(child_), kChildQuitAfterEcho);
    child_ = -1;
  }

  pid_t child_ = -1;
  std::string description_;
};

TEST_F(LineCheckEndToEnd, OverAListeningSocket) {
  StartNode("listen:127.0.0.1:0", false);
  uint16_t port = static_cast<uint16_t>(std::stoi(description_.substr(description_.rfind(':') + 1)));
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  Converse(fd, "", "\r");
  close(fd);
}

TEST_F(LineCheckEndToEnd, OverAnOutgoingTelnetConnection) {
  uint16_t port = 0;
  int listener = Listener(port);
  StartNode("tcp:127.0.0.1:" + std::to_string(port), true);
  int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // The client answers the offers and types lines the NVT way, CR LF; IAC IAC is a 255
  // byte, which line input drops.
  Send(fd, "\xFF\xFD\x01\xFF\xFD\x03");
  Converse(fd, "\xFF\xFB\x01\xFF\xFB\x03", "\xFF\xFF\r\n");
  close(fd);
  close(listener);
}

// The sysop's terminal program on one end of a pseudo-terminal pair, the node on the other.
TEST_F(LineCheckEndToEnd, OverAPseudoTerminalPair) {
  platform::testing::TempDir dir;
  platform::testing::TerminalPair pair(dir.path());
  ASSERT_TRUE(pair.ok()) << "socat made no pseudo-terminal pair (scripts/setup installs it)";
  StartNode("tty:" + pair.node(), false);
  int fd = open(pair.caller().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << pair.caller();
  Converse(fd, "", "\r");
  close(fd);
}

TEST_F(LineCheckEndToEnd, CallerHangingUpEndsTheSessionCleanly) {
  StartNode("listen:127.0.0.1:0", false);
  uint16_t port = static_cast<uint16_t>(std::stoi(description_.substr(description_.rfind(':') + 1)));
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  std::string buffer;
  EXPECT_EQ(ReadUntil(fd, kPrompt, buffer), kGreeting + kPrompt);
  Send(fd, "abc");
  EXPECT_EQ(ReadUntil(fd, "abc", buffer), "abc");
  close(fd);
  EXPECT_EQ(WaitChild(child_), kChildHungUp);
  child_ = -1;
}

// The node's standard input and output are the caller's line (inetd, a pipe): the child's
// stdin and stdout become `in` and `out`; the keyboard gives standard input up to the line.
// `callers` are the caller's descriptors, closed in the child.
pid_t StartNodeOnStdio(int in, int out, std::initializer_list<int> callers) {
  pid_t child = fork();
  if (child != 0) return child;
  alarm(30);
  for (int fd : callers) close(fd);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  std::string error;
  auto line = pc::OpenHostLine("stdio", false, error);
  if (!line) _exit(kChildOther);
  pc::InstallUart(kCom1Base, 4, pc::UartChip::k16550A, std::move(line));
  // Without a keyboard a key read answers CR at once; a keyboard still on standard input
  // would wait here for the caller, who waits for the greeting.
  if (platform::keyboard::KeyPressed() || platform::keyboard::ReadKey() != '\r') {
    _exit(kChildOther);
  }
  RunChild();
}

TEST_F(LineCheckEndToEnd, OverStandardInputAndOutputOnASocket) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  child_ = StartNodeOnStdio(pair[1], pair[1], {pair[0]});
  ASSERT_GE(child_, 0);
  close(pair[1]);
  Converse(pair[0], "", "\r");
  close(pair[0]);
}

TEST_F(LineCheckEndToEnd, OverStandardInputAndOutputOnPipesTheCallerHangsUp) {
  int to_node[2], from_node[2];
  ASSERT_EQ(pipe2(to_node, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_node, O_CLOEXEC), 0);
  child_ = StartNodeOnStdio(to_node[0], from_node[1], {to_node[1], from_node[0]});
  ASSERT_GE(child_, 0);
  close(to_node[0]);
  close(from_node[1]);
  std::string buffer;
  EXPECT_EQ(ReadUntil(from_node[0], kPrompt, buffer), kGreeting + kPrompt);
  Send(to_node[1], "abc");
  EXPECT_EQ(ReadUntil(from_node[0], "abc", buffer), "abc");
  // The caller leaves: both ends closed. The node sees the end of its input as carrier
  // loss and a write to the closed pipe as no more than that (no SIGPIPE death).
  close(to_node[1]);
  close(from_node[0]);
  EXPECT_EQ(WaitChild(child_), kChildHungUp);
  child_ = -1;
}

// The build's sysop tool: beside the test binary's directory (build/door -> build/tools).
std::string ToolPath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string tool = (self.parent_path().parent_path() / "tools" / "quillon").string();
  if (const char* dir = std::getenv("QUILLON_TEST_BINARY_DIR")) {
    tool = std::string(dir) + "/tools/quillon";
  }
  if (ec || !std::filesystem::exists(tool)) return "";
  return tool;
}

// The sysop tool itself, as a separate program on a listening socket at COM2's resources.
class ToolEndToEnd : public LineCheckEndToEnd {
 protected:
  void SetUp() override {
    LineCheckEndToEnd::SetUp();
    tool_ = ToolPath();
    if (tool_.empty()) GTEST_SKIP() << "tool not built";
    close(Listener(port_));  // a free port for the tool to listen on
    screen_file_ = tmp_ / "screen.txt";
  }
  // Runs `quillon line --mono` with the node's variables given (unset when empty).
  void StartTool(const std::string& port_id, const std::string& irq_id,
                 const std::string& base_id, const std::string& home) {
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ != 0) return;
    alarm(30);
    std::string uart = "0x2F8,3,16450,listen:127.0.0.1:" + std::to_string(port_) + ",telnet";
    setenv("QUILLON_UART", uart.c_str(), 1);
    setenv("QUILLON_SCREEN", "none", 1);
    setenv("QUILLON_SCREEN_FILE", screen_file_.c_str(), 1);
    auto set = [](const char* name, const std::string& value) {
      if (value.empty()) unsetenv(name);
      else setenv(name, value.c_str(), 1);
    };
    set("WCPORTID", port_id);
    set("WCIRQID", irq_id);
    set("WCBASEID", base_id);
    set("HOMEPATH", home);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execl(tool_.c_str(), "quillon", "line", "--mono", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The caller's session with the tool; the tool must have opened COM2's UART.
  void ServeCaller() {
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
      fd = Connect(port_);
      if (fd < 0) usleep(20000);
    }
    ASSERT_GE(fd, 0);
    std::string buffer;
    EXPECT_EQ(ReadUntil(fd, "> ", buffer),
              "\xFF\xFB\x01\xFF\xFB\x03Quillon line check\n\r"
              "Each line you type comes back. Type QUIT to end.\n\r> ");
    Send(fd, std::string("ping\r\0", 6));
    EXPECT_EQ(ReadUntil(fd, "> ", buffer), "ping\n\rEcho: ping\n\r> ");
    Send(fd, "QUIT\r\n");
    EXPECT_EQ(ReadUntil(fd, "Goodbye.\n\r", buffer), "QUIT\n\rLine check ended. Goodbye.\n\r");
    EXPECT_TRUE(ReadsEnd(fd));
    close(fd);
    EXPECT_EQ(WaitChild(child_), 0);
    child_ = -1;
    std::string screen = platform::testing::ReadFile(screen_file_);
    EXPECT_NE(screen.find("UART type: 8250A/16450"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Echo: ping"), std::string::npos) << screen;
  }

  std::string tool_;
  uint16_t port_ = 0;
  // A MAKEWILD.DAT whose serial defaults (port at 5059, IRQ at 5060, base at 5064) are COM2's.
  void WriteComTwoDefaults() {
    std::string config(5379, '\0');
    config[5059] = 2;
    config[5060] = 3;
    config[5064] = '\xF8';
    config[5065] = '\x02';
    platform::testing::WriteFile(tmp_ / "MAKEWILD.DAT", config);
  }

  platform::testing::TempDir tmp_;
  std::string screen_file_;
};

TEST_F(ToolEndToEnd, TheNodesVariablesNameThePort) {
  StartTool("2", "3", "$2F8", "");
  ServeCaller();
}

// MAKEWILD.DAT's serial defaults (port at 5059, IRQ at 5060, base at 5064) stand in for
// variables that are absent, as in the door programs.
TEST_F(ToolEndToEnd, MakeWildDefaultsStandInForAbsentVariables) {
  WriteComTwoDefaults();
  StartTool("", "", "", tmp_.path());
  ServeCaller();
}

// Text that is no number falls back to COM1's values, not to MAKEWILD.DAT's: the tool then
// finds no UART at 0x3F8 and ends with 1 without serving anyone.
TEST_F(ToolEndToEnd, InvalidVariablesFallBackToComOne) {
  WriteComTwoDefaults();
  StartTool("two", "three", "2F8", tmp_.path());
  EXPECT_EQ(WaitChild(child_), 1);
  child_ = -1;
  std::string screen = platform::testing::ReadFile(screen_file_);
  EXPECT_NE(screen.find("8906"), std::string::npos) << screen;
}

}  // namespace
}  // namespace quillon::door
