// A node started per connection, as systemd's socket units and inetd start one: the real
// systemd-socket-activate listens, and for each caller runs the node's batch file with the
// caller's socket as standard input and output (QUILLON_UART ...,fd:0,telnet). The caller is
// Debian's telnet client on a pseudo-terminal, typed at as a person would. One whole cycle:
// STAGEDL, the transfer stand-in, SETTLEDL, STAGEUL, the stand-in, SETTLEUL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/harness.h"

namespace quillon::scenario {
namespace {

constexpr char kLauncher[] = "/usr/bin/systemd-socket-activate";
constexpr char kTelnet[] = "/usr/bin/telnet";

uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Whether something listens on the loopback port, asked of the kernel: a connection to
// find out would itself be a caller, and start a node.
bool Listening(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.size() > 5 && local.substr(local.size() - 5) == want && state == "0A") return true;
  }
  return false;
}

// NAME='VALUE' for the batch file.
std::string Export(const std::string& name, const std::string& value) {
  std::string quoted;
  for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "export " + name + "='" + quoted + "'\n";
}

// The caller: telnet on a pseudo-terminal, the sysop's test typing at it.
class TelnetCaller {
 public:
  explicit TelnetCaller(uint16_t port) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      setenv("TERM", "ansi", 1);
      std::string p = std::to_string(port);
      execl(kTelnet, "telnet", "127.0.0.1", p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TelnetCaller() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  // Waits until the terminal has shown `text` since the last wait.
  bool Expect(const std::string& text, int timeout_s = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t at = shown_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      shown_.append(chunk, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "the caller's terminal never showed \"" << text << "\"; it shows:\n"
                  << shown_.substr(seen_);
    return false;
  }
  // Keys as a person types them: the line, then Enter.
  void Type(const std::string& line) {
    std::string keys = line + "\r";
    ssize_t unused = write(master_, keys.data(), keys.size());
    (void)unused;
  }
  // telnet's own exit once the node closed the connection.
  int Exit(int timeout_s = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      char chunk[4096];
      while (read(master_, chunk, sizeof chunk) > 0) {
      }
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  const std::string& shown() const { return shown_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
  size_t seen_ = 0;
};

TEST(SocketActivation, ATelnetCallerThroughAWholeCycleOnANodeStartedPerConnection) {
  for (const char* tool : {kLauncher, kTelnet}) {
    ASSERT_EQ(access(tool, X_OK), 0) << tool << " missing (scripts/setup installs it)";
  }
  Bbs bbs({"--speed", "2400"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  platform::testing::WriteFile(bbs / "MYGAME.ZIP", std::string(4096, 'g'));
  const std::string cfg = bbs / "BIMODEM/BIMODEM.CFG";  // the BBS maker's
  const std::string log = bbs.node() + "BIMODEM.LOG";
  const std::string message_log = bbs / "QUILLON.LOG";

  // The node's batch file, as README's "Wiring a node" shows it: the launcher hands over
  // the socket and nothing of its own environment.
  std::string script = "#!/bin/sh\n";
  script += "exec 2>>'" + bbs / "node.err" + "'\n";
  for (const auto& [name, value] : bbs.env()) {
    if (!value.empty() && name != "QUILLON_SCREEN") script += Export(name, value);
  }
  script += Export("WCPORTID", "1") + Export("WCIRQID", "4") + Export("WCBASEID", "$3F8");
  script += Export("QUILLON_UART", "0x3F8,4,16550A,fd:0,telnet");
  script += Export("QUILLON_KEYBOARD", "none") + Export("QUILLON_LOG", message_log);
  const std::string out = " >>'" + bbs / "transfer.out" + "'\n";
  script += "'" + Program("stagedl") + "' '" + cfg + "'\n";
  script += "'" + Program("quillon") + "' transfer --get README.TXT --send '" + bbs / "MYGAME.ZIP" +
            "' --log '" + log + "' '" + cfg + "'" + out;
  script += "'" + Program("settledl") + "' '" + log + "'\n";
  script += "'" + Program("stageul") + "' '" + cfg + "'\n";
  script += "'" + Program("quillon") + "' transfer --get TOOLS.ZIP --rate 1650 --log '" + log +
            "' '" + cfg + "'" + out;
  script += "'" + Program("settleul") + "' '" + log + "'\n";
  const std::string batch = bbs / "node1.sh";
  platform::testing::WriteFile(batch, script);

  const uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string launcher_err = bbs / "launcher.err";
  const std::string listen = "--listen=127.0.0.1:" + std::to_string(port);
  pid_t launcher = fork();
  if (launcher == 0) {
    int err = open(launcher_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execl(kLauncher, kLauncher, "--inetd", "--accept", listen.c_str(), "/bin/sh", batch.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(launcher, 0);
  for (int i = 0; i < 500 && !Listening(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    TelnetCaller caller(port);
    // STAGEDL: where shall what I send go?
    bool seen = caller.Expect("Save Upload's To Which Area (\"?\" For Choices)? ");
    if (seen) caller.Type("2");
    seen = seen && caller.Expect("Quillon reports you have 60 seconds to start BiModem");
    // SETTLEDL: my upload came without a description.
    seen = seen && caller.Expect("MYGAME.ZIP  : ");
    if (seen) caller.Type("Sent through a socket unit");
    seen = seen && caller.Expect("Do You Wish To Add Keywords (Y/N)? ");
    if (seen) caller.Type("n");
    seen = seen && caller.Expect("File Conversion Complete!");
    // STAGEUL, then SETTLEUL counts what I received.
    seen = seen && caller.Expect("Quillon reports you have 60 seconds to start BiModem") &&
           caller.Expect("Database Has Been Adjusted For 1 Downloaded File(s)");
    // The batch file ends and with it the call: telnet sees the connection closed.
    seen = seen && caller.Expect("Connection closed by foreign host.");
    EXPECT_TRUE(seen) << "node.err: " << ReadFile(bbs / "node.err")
                      << "\ntransfer.out: " << ReadFile(bbs / "transfer.out")
                      << "\nmessage log: " << ReadFile(message_log);
    if (seen) {
      EXPECT_EQ(caller.Exit(), 0);
    }
  }
  // The node's batch file ended well, as the launcher saw it; then the launcher goes.
  for (int i = 0; i < 500 && ReadFile(launcher_err).find(" died with code ") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(launcher, SIGTERM);
  waitpid(launcher, nullptr, 0);
  EXPECT_NE(ReadFile(launcher_err).find("died with code 0"), std::string::npos)
      << ReadFile(launcher_err);

  Result r = bbs.Run("quillon", {"summary", "--no-activity", bbs.home()});
  EXPECT_NE(r.out.find("file MYGAME.ZIP: area 2, 4096 bytes, by JOHN DOE"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"Sent through a socket unit\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("user JOHN DOE: uploads 1 (4 KB), downloads 1/1 (40/40 KB)"),
            std::string::npos)
      << r.out;
  // Nothing went wrong, and nothing but the programs' output reached the caller's socket.
  EXPECT_EQ(ReadFile(bbs / "node.err"), "");
  EXPECT_NE(ReadFile(bbs / "transfer.out"), "");
  EXPECT_EQ(ReadFile(message_log).find("Error"), std::string::npos) << ReadFile(message_log);
  EXPECT_EQ(bbs.CheckStore("ALLFILES"), "");
  EXPECT_EQ(bbs.CheckStore("ALLUSERS"), "");
}

}  // namespace
}  // namespace quillon::scenario
