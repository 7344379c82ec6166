// Test helper: a pseudo-terminal pair made by socat, the null-modem cable between a node's
// `tty:` line and a terminal program. Both ends are links in a directory of the test's.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace quillon::platform::testing {

class TerminalPair {
 public:
  // `dir` ends with "/".
  explicit TerminalPair(const std::string& dir) : node_(dir + "node"), caller_(dir + "caller") {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string a = "pty,raw,echo=0,link=" + node_;
      const std::string b = "pty,raw,echo=0,link=" + caller_;
      ::execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat st {};
    while (std::chrono::steady_clock::now() < deadline) {
      if (::stat(node_.c_str(), &st) == 0 && ::stat(caller_.c_str(), &st) == 0) {
        ok_ = true;
        break;
      }
      int status = 0;
      if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~TerminalPair() { End(); }
  TerminalPair(const TerminalPair&) = delete;
  TerminalPair& operator=(const TerminalPair&) = delete;

  // False when socat is missing (scripts/setup installs it) or made no pair.
  bool ok() const { return ok_; }
  const std::string& node() const { return node_; }
  const std::string& caller() const { return caller_; }
  // Ends socat: both ends lose their other side.
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string node_, caller_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace quillon::platform::testing
