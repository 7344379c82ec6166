// End to end: a caller pastes into the sysop tool's line check (`quillon line` at 115200
// bps) over a TCP telnet line, a pseudo-terminal pair (socat's, as a sysop wires a terminal
// program) and pipes. Every line must come back, in
// order, with and without RTS/CTS flow; a line longer than the console keeps is one line;
// and the node uses next to no CPU while it waits or holds the caller back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/terminal_pair_testing.h"
#include "tests/harness.h"

namespace quillon::scenario {
namespace {

// A caller's line: TCP in telnet mode, a terminal on one end of a pseudo-terminal pair, or
// the node's standard input and output on pipes (its output pipe cut to 4 KB, so the node
// soon waits on it).
enum class Wire { kTelnet, kPty, kPipes };

double Seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The node: the build's sysop tool running the line check on COM1.
class Node {
 public:
  ~Node() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (screen_ >= 0) close(screen_);
  }
  // `wiring` is the line part of QUILLON_UART. The local screen goes to a pipe; on "stdio"
  // the caller's pipes are the node's standard input and output (`to_node`, `from_node`:
  // the node's ends).
  bool Start(const std::string& wiring, bool flow, int to_node = -1, int from_node = -1) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      alarm(120);  // kept across exec: a broken test leaves no node behind
      std::string uart = "0x3F8,4,16550A," + wiring;
      setenv("QUILLON_UART", uart.c_str(), 1);
      setenv("QUILLON_SCREEN", "tty", 1);
      setenv("QUILLON_KEYBOARD", "none", 1);
      for (const char* name : {"WCPORTID", "WCIRQID", "WCBASEID", "HOMEPATH", "QUILLON_DELAY"}) {
        unsetenv(name);
      }
      int null = open("/dev/null", O_RDWR);
      dup2(to_node >= 0 ? to_node : null, STDIN_FILENO);
      dup2(from_node >= 0 ? from_node : out[1], STDOUT_FILENO);
      if (from_node >= 0) setenv("QUILLON_SCREEN", "none", 1);
      std::string tool = Program("quillon");
      execl(tool.c_str(), "quillon", "line", "--mono", "--baud", "115200",
            flow ? "--flow" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    screen_ = out[0];
    fcntl(screen_, F_SETFL, O_NONBLOCK);
    return true;
  }
  // Reads what the local screen drew so far (it must not fill the pipe and stop the node).
  void DrainScreen() {
    char chunk[65536];
    ssize_t n;
    while ((n = read(screen_, chunk, sizeof chunk)) > 0) drawn_.append(chunk, static_cast<size_t>(n));
    if (drawn_.size() > (1u << 20)) drawn_.erase(0, drawn_.size() - 4096);
  }
  // CPU time the node has used, in nanoseconds.
  uint64_t CpuNanos() const {
    std::ifstream schedstat("/proc/" + std::to_string(pid_) + "/schedstat");
    uint64_t ns = 0;
    if (schedstat >> ns) return ns;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    unsigned long utime = 0, stime = 0;
    size_t paren = text.rfind(')');
    if (paren == std::string::npos ||
        std::sscanf(text.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &utime, &stime) != 2) {
      return 0;
    }
    return (utime + stime) * (1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
  }
  int screen() const { return screen_; }

 private:
  pid_t pid_ = -1;
  int screen_ = -1;
  std::string drawn_;
};

// What the caller does in one stretch: send `bytes`, read nothing before `read_after`
// seconds, and stop once `done` holds for what came back (or nothing moved for 30 s).
// `cpu_from` to `cpu_to` seconds: the node's CPU time over that stretch goes to `cpu_ns`.
struct Stretch {
  std::string bytes;
  double read_after = 0;
  std::function<bool(const std::string&)> done;
  double cpu_from = -1, cpu_to = -1;
  uint64_t cpu_ns = 0;
};

class PasteEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a node that died is a failed expectation, not our end
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (out_fd_ != fd_ && out_fd_ >= 0) close(out_fd_);
  }
  // Starts the node and attaches the caller to its line.
  void Dial(Wire wire, bool flow) {
    if (wire == Wire::kTelnet) {
      uint16_t port = FreePort();
      ASSERT_TRUE(node_.Start("listen:127.0.0.1:" + std::to_string(port) + ",telnet", flow));
      for (double end = Seconds() + 10; fd_ < 0 && Seconds() < end; usleep(20000)) {
        node_.DrainScreen();
        fd_ = ConnectTo(port);
      }
    } else if (wire == Wire::kPipes) {
      int to_node[2], from_node[2];
      ASSERT_EQ(pipe2(to_node, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(from_node, O_CLOEXEC), 0);
      fcntl(from_node[1], F_SETPIPE_SZ, 4096);
      ASSERT_TRUE(node_.Start("stdio", flow, to_node[0], from_node[1]));
      close(to_node[0]);
      close(from_node[1]);
      fd_ = from_node[0];
      out_fd_ = to_node[1];
      fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    } else {
      pair_ = std::make_unique<platform::testing::TerminalPair>(pair_dir_.path());
      ASSERT_TRUE(pair_->ok()) << "socat made no pseudo-terminal pair (scripts/setup installs it)";
      ASSERT_TRUE(node_.Start("tty:" + pair_->node(), flow));
      fd_ = open(pair_->caller().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ASSERT_GE(fd_, 0);
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    if (out_fd_ < 0) out_fd_ = fd_;
    Stretch greeting;
    greeting.done = [](const std::string& got) { return got.find("> ") != std::string::npos; };
    ASSERT_TRUE(Run(greeting));
  }
  bool Run(Stretch& s) {
    size_t sent = 0;
    double start = Seconds(), moved = start;
    bool cpu_started = false, cpu_done = s.cpu_from < 0;
    for (;;) {
      double now = Seconds() - start;
      if (!cpu_started && s.cpu_from >= 0 && now >= s.cpu_from) {
        s.cpu_ns = node_.CpuNanos();
        cpu_started = true;
      }
      if (cpu_started && !cpu_done && now >= s.cpu_to) {
        s.cpu_ns = node_.CpuNanos() - s.cpu_ns;
        cpu_done = true;
      }
      if (sent == s.bytes.size() && cpu_done && s.done(received_)) return true;
      if (Seconds() - moved > 30) return false;
      bool reading = now >= s.read_after;
      pollfd p[3] = {{fd_, static_cast<short>(reading ? POLLIN : 0), 0},
                     {out_fd_, static_cast<short>(sent < s.bytes.size() ? POLLOUT : 0), 0},
                     {node_.screen(), POLLIN, 0}};
      poll(p, 3, 20);
      node_.DrainScreen();
      if ((p[0].revents | p[1].revents) & POLLOUT) {
        ssize_t n =
            write(out_fd_, s.bytes.data() + sent, std::min<size_t>(s.bytes.size() - sent, 4096));
        if (n > 0) {
          sent += static_cast<size_t>(n);
          moved = Seconds();
        }
      }
      if (reading && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        char chunk[65536];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n > 0) {
          received_.append(chunk, static_cast<size_t>(n));
          moved = Seconds();
        } else if (n == 0 || errno != EAGAIN) {
          return s.done(received_);
        }
      }
      if (!reading) moved = Seconds();  // a pause of the caller's own is no stall
    }
  }
  // The lines the node echoed after "Echo: ", in order.
  std::vector<std::string> Echoes() const {
    std::vector<std::string> echoes;
    for (size_t at = received_.find("Echo: "); at != std::string::npos;
         at = received_.find("Echo: ", at + 6)) {
      size_t end = received_.find("\n\r", at);
      size_t prompt = received_.find("> ", at);  // a 255-byte echo ends without LF CR
      end = std::min(end, prompt);
      echoes.push_back(received_.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6));
    }
    return echoes;
  }
  // A later line is answered: the node still takes input.
  void HelloIsAnswered() {
    Stretch hello{"hello\r"};
    hello.done = [](const std::string& got) { return got.find("Echo: hello\n\r") != std::string::npos; };
    EXPECT_TRUE(Run(hello));
  }
  static uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }
  static int ConnectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
  }

  // Declared before the node: it goes first, then the cable.
  platform::testing::TempDir pair_dir_;
  std::unique_ptr<platform::testing::TerminalPair> pair_;
  Node node_;
  int fd_ = -1;      // the caller reads here
  int out_fd_ = -1;  // and types here (the same descriptor but on pipes)
  std::string received_;
};

struct PasteCase {
  const char* name;
  Wire wire;
  bool flow;
  size_t bytes;
  double read_after;  // the caller reads nothing for this long: the node's output stalls
};

class PasteTest : public PasteEndToEnd, public ::testing::WithParamInterface<PasteCase> {};

// Numbered lines of 97 bytes and CR, in one stream as a terminal program pastes them. When
// the caller stops reading, the node blocks on its output and, with flow, holds the
// caller's bytes back (RTS down, its line not read); it must idle meanwhile.
TEST_P(PasteTest, EveryLineComesBackInOrderAndTheNodeStillAnswers) {
  const PasteCase& c = GetParam();
  Dial(c.wire, c.flow);
  std::vector<std::string> lines;
  Stretch paste;
  for (size_t i = 0; paste.bytes.size() < c.bytes; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%07zu ", i);
    lines.push_back(number + std::string(89, static_cast<char>('a' + i % 26)));
    paste.bytes += lines.back() + "\r";
  }
  paste.read_after = c.read_after;
  if (c.read_after > 0) {
    paste.cpu_from = c.read_after - 2;
    paste.cpu_to = c.read_after;
  }
  paste.done = [&](const std::string& got) {
    size_t at = got.rfind("Echo: " + lines.back());
    return at != std::string::npos && got.find("> ", at) != std::string::npos;
  };
  EXPECT_TRUE(Run(paste));
  EXPECT_EQ(Echoes(), lines);
  if (c.read_after > 0) {
    RecordProperty("hold_cpu_ns", std::to_string(paste.cpu_ns));
    EXPECT_LT(paste.cpu_ns, 20000000u) << "ns of CPU in 2 s of holding";
  }
  HelloIsAnswered();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PasteTest,
    ::testing::Values(PasteCase{"Telnet100KbNoFlow", Wire::kTelnet, false, 102400, 0},
                      PasteCase{"Telnet20KbFlow", Wire::kTelnet, true, 20480, 0},
                      PasteCase{"Pty20KbNoFlow", Wire::kPty, false, 20480, 0},
                      PasteCase{"Pty100KbFlow", Wire::kPty, true, 102400, 0},
                      // Some 20 KB of output fill the pipe and the line's batch in about
                      // a second; from then on the node holds the caller.
                      PasteCase{"Pipes20KbFlowCallerStopsReading", Wire::kPipes, true, 20480, 4}),
    [](const ::testing::TestParamInfo<PasteCase>& param_info) { return param_info.param.name; });

class BurstTest : public PasteEndToEnd, public ::testing::WithParamInterface<Wire> {};

// 600 bytes without CR, then a pause (the node waits for the rest of the line and must
// idle), then CR: one line, cut to the 255 bytes the console keeps, echoed once.
TEST_P(BurstTest, SixHundredBytesThenCrAreOneLine) {
  Dial(GetParam(), false);
  Stretch burst{std::string(600, 'a')};
  burst.cpu_from = 0.5;
  burst.cpu_to = 2.5;
  burst.done = [](const std::string& got) { return got.find(std::string(255, 'a')) != std::string::npos; };
  EXPECT_TRUE(Run(burst));
  RecordProperty("wait_cpu_ns", std::to_string(burst.cpu_ns));
  EXPECT_LT(burst.cpu_ns, 20000000u) << "ns of CPU in 2 s of waiting";
  Stretch cr{"\r"};
  cr.done = [](const std::string& got) {
    return got.find("Echo: " + std::string(255, 'a') + "> ") != std::string::npos;
  };
  EXPECT_TRUE(Run(cr));
  EXPECT_NE(received_.find("> " + std::string(255, 'a') + "\n\rEcho: "), std::string::npos);
  EXPECT_EQ(Echoes(), std::vector<std::string>{std::string(255, 'a')});
  HelloIsAnswered();
  EXPECT_EQ(Echoes().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Lines, BurstTest, ::testing::Values(Wire::kTelnet, Wire::kPty),
                         [](const ::testing::TestParamInfo<Wire>& param_info) {
                           return param_info.param == Wire::kTelnet ? "Telnet" : "Pty";
                         });

}  // namespace
}  // namespace quillon::scenario
