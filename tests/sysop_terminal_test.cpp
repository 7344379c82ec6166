// What the sysop sees and keeps: every program's local screen reaches the terminal it runs
// on (a real pseudo-terminal here), also a program that ends without a wait; and with the
// screen off, what it would have shown is in the message log, never on standard output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bimodem_config.h"
#include "tests/harness.h"
#include "tests/staging_fixture.h"

namespace quillon::scenario {
namespace {

struct TerminalRun {
  int exit_code = -1;
  std::string shown;  // every byte the program wrote to its terminal
};

// Runs `program` with a pseudo-terminal as its standard input, output and error, in the
// BBS's environment with the screen setting unset (the program decides by itself that it
// has a terminal), from the home directory.
TerminalRun RunOnTerminal(Bbs& bbs, const std::string& program,
                          const std::vector<std::string>& args, int timeout_s = 60) {
  TerminalRun run;
  std::string path = Program(program);
  std::string cwd = bbs.Host(bbs.home());
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return run;
  if (pid == 0) {
    for (const auto& [name, value] : bbs.env()) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    ::unsetenv("QUILLON_SCREEN");
    ::setenv("TERM", "xterm", 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  // Read until the terminal hangs up (the program and everything it started are gone).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (p.revents & POLLIN) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      run.shown.append(buffer, static_cast<size_t>(n));
    } else if (p.revents & (POLLHUP | POLLERR)) {
      break;
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The texts each program must have put on the sysop's terminal.
TEST(SysopTerminal, EveryProgramDrawsItsScreenOnTheTerminalItRunsOn) {
  Bbs bbs({"--local"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  platform::testing::WriteFile(bbs / "BIMODEM.CFG", staging::ConfigPattern(60));
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> shows;
  };
  const std::vector<Case> cases = {
      {"pwlist", {}, {"PwList - The BiModem To Wildcat 3.xx Password List Generator",
                      "PASSWORD.TXT File Completed"}},
      {"stageul", {}, {"ERROR - Invalid Number Of Parameters", "Syntax: STAGEUL"}},
      {"stagedl", {}, {"ERROR - Invalid Number Of Parameters", "Syntax: STAGEDL"}},
      {"settledl", {}, {"S E T T L E D L", "You must pass this program 1 parameter."}},
      {"settleul", {}, {"S E T T L E U L", "You must pass this program 1 parameter."}},
      {"stageul", {bbs / "BIMODEM.CFG"},
       {"Quillon reports you have 60 seconds to start BiModem on your computer!"}},
  };
  for (const Case& c : cases) {
    TerminalRun run = RunOnTerminal(bbs, c.program, c.args);
    EXPECT_EQ(run.exit_code, 0) << c.program;
    for (const std::string& text : c.shows) {
      EXPECT_NE(run.shown.find(text), std::string::npos)
          << c.program << " did not show \"" << text << "\"; the terminal got:\n"
          << run.shown;
    }
    // The terminal is left as found: attributes reset and the cursor shown again.
    EXPECT_NE(run.shown.rfind("\x1b[0m\x1b[?25h"), std::string::npos) << c.program;
  }
}

// A node without a screen (started by inetd, systemd or socat) keeps what went wrong in
// QUILLON_LOG, and writes nothing on standard output or error, which may be the caller's.
TEST(SysopTerminal, WithTheScreenOffAMissingBiModemCfgIsInTheMessageLog) {
  Bbs bbs({"--local"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  const std::string log = bbs / "QUILLON.LOG";
  bbs.env()["QUILLON_LOG"] = log;
  Result r = bbs.Run("stagedl", {bbs / "NO-SUCH.CFG"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(log),
            "1993-06-01 10:30:02 STAGEDL node 1: Error BiModem.Cfg could not be located  0\n");
  // A second program on the node appends; a banner shown before the node is read still
  // names it.
  bbs.Run("stageul", {});
  std::string after = ReadFile(log);
  EXPECT_NE(after.find("STAGEUL node 1: ERROR - Invalid Number Of Parameters\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(after.find("Error BiModem.Cfg"), after.rfind("Error BiModem.Cfg")) << after;
}

// QUILLON_SYSLOG: the same message reaches the system log, here a socket that socat
// receives at /dev/log in a mount namespace of the test's own (the machine's log untouched).
TEST(SysopTerminal, WithSyslogAskedTheMessageReachesTheSystemLog) {
  Bbs bbs({"--local"});
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  if (std::system("unshare -rm true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace here (unshare -rm) to give the test a /dev/log of its own";
  }
  const std::string dir = bbs / "";
  const std::string received = bbs / "syslog.out";
  const std::string script =
      "mkdir -p '" + dir + "dev' && mount --rbind /dev '" + dir + "dev' && "
      "mount -t tmpfs none /dev && touch /dev/null && mount --bind '" + dir + "dev/null' /dev/null && "
      "{ socat -u UNIX-RECV:/dev/log OPEN:'" + received + "',creat,append & pid=$!; } && "
      "for i in 1 2 3 4 5 6 7 8 9 10; do [ -S /dev/log ] && break; sleep 0.1; done && "
      "'" + Program("stagedl") + "' '" + bbs / "NO-SUCH.CFG" + "' </dev/null; "
      "for i in 1 2 3 4 5 6 7 8 9 10; do [ -s '" + received + "' ] && break; sleep 0.1; done; "
      "kill $pid";
  bbs.env()["QUILLON_SYSLOG"] = "local3";
  Result r = bbs.Run("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string got = ReadFile(received);
  // local3 (19) times 8, plus notice (5).
  EXPECT_EQ(got.rfind("<157>", 0), 0u) << got;
  EXPECT_NE(got.find(" STAGEDL["), std::string::npos) << got;
  EXPECT_NE(got.find("]: node 1: Error BiModem.Cfg could not be located  0"), std::string::npos)
      << got;
}

}  // namespace
}  // namespace quillon::scenario
