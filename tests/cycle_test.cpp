// A node on a real line: one caller on a TCP connection in telnet mode, handed to every
// program of a BiModem cycle as the BBS hands a door its caller (an inherited socket), and a
// separate caller process that answers the prompts as a person would and checks what it
// sees. Then the files: the upload settled, the download counted, every store clean.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "common/file_db.h"
#include "common/user_db.h"
#include "tests/harness.h"

namespace quillon::scenario {
namespace {

const std::string kPromptColour = "\x1b[1;33;40m";
const std::string kTypedColour = "\x1b[36;40m";

// Both ends of one loopback TCP connection.
bool TcpPair(int& caller, int& node) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener);
    return false;
  }
  caller = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  node = accept(listener, nullptr, nullptr);
  close(listener);
  return node >= 0;
}

// The caller's terminal: a telnet client that agrees to what the node offers, keeps the text
// it was shown (telnet commands taken out) and types lines ended by CR LF.
class Terminal {
 public:
  explicit Terminal(int fd) : fd_(fd) {}
  // Waits until `text` has been shown since the last wait.
  bool Expect(const std::string& text, int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t at = shown_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return Fail("never shown: " + Printable(text));
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      uint8_t chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return Fail("line closed while waiting for: " + Printable(text));
      for (ssize_t i = 0; i < n; ++i) Byte(chunk[i]);
    }
  }
  void Type(const std::string& line) { Send(line + "\r\n"); }
  // The text shown since `from` (a mark taken with Mark()).
  size_t Mark() const { return shown_.size(); }
  std::string ShownSince(size_t from) const { return shown_.substr(from); }
  bool Check(bool ok, const std::string& what) { return ok || Fail(what); }
  const std::string& failure() const { return failure_; }

 private:
  bool Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    return false;
  }
  static std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (c >= 32 && c < 127) {
        out += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      }
    }
    return out;
  }
  void Send(const std::string& bytes) {
    ssize_t unused = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)unused;
  }
  // Telnet: IAC WILL x is answered DO x, DO x answered WONT x (a plain terminal).
  void Byte(uint8_t b) {
    switch (state_) {
      case 0:
        if (b == 0xFF) {
          state_ = 1;
        } else {
          shown_ += static_cast<char>(b);
        }
        return;
      case 1:
        if (b == 0xFF) {
          shown_ += static_cast<char>(b);
          state_ = 0;
        } else if (b >= 0xFB && b <= 0xFE) {
          command_ = b;
          state_ = 2;
        } else {
          state_ = 0;
        }
        return;
      default:
        if (command_ == 0xFB) Send(std::string{'\xFF', '\xFD', static_cast<char>(b)});
        if (command_ == 0xFD) Send(std::string{'\xFF', '\xFC', static_cast<char>(b)});
        state_ = 0;
        return;
    }
  }
  int fd_;
  int state_ = 0;
  uint8_t command_ = 0;
  std::string shown_, failure_;
  size_t seen_ = 0;
};

// The caller's side of the whole cycle, run in its own process; the exit code tells the
// test whether everything was seen, the file `report` what was not.
[[noreturn]] void PlayCaller(int fd, const std::string& report, bool hang_up_at_description) {
  alarm(120);
  Terminal t(fd);
  auto done = [&](bool ok) {
    std::ofstream(report) << (ok ? "" : t.failure());
    _exit(ok ? 0 : 1);
  };
  // STAGEDL: where shall what I send go? First the list, then area 2.
  bool ok = t.Expect(" Since You Can Upload While Downloading With BiModem ") &&
            t.Expect(kPromptColour + "\n\r" + " Save Upload's To Which Area (\"?\" For Choices)? " +
                     kTypedColour);
  if (!ok) done(false);
  t.Type("?");
  ok = t.Expect(" 1)-") && t.Expect(" 2)-") && t.Expect("Which Area");
  if (!ok) done(false);
  t.Type("2");
  ok = t.Expect(" Quillon reports you have 60 seconds to start BiModem on your computer!  ");
  if (!ok) done(false);
  // SETTLEDL: my upload came without a description.
  ok = t.Expect("Please Enter File Description Here * 60 Chars Max") && t.Expect("MYGAME.ZIP  : ");
  if (!ok) done(false);
  if (hang_up_at_description) {
    close(fd);
    done(true);
  }
  t.Type("My own game, sent by telnet");
  ok = t.Expect("Do You Wish To Add Keywords (Y/N)? ");
  if (!ok) done(false);
  t.Type("y");
  ok = t.Expect("KeyWord # 1: ");
  if (!ok) done(false);
  t.Type("GAME");
  ok = t.Expect("KeyWord # 2: ");
  if (!ok) done(false);
  t.Type("");
  size_t closing = t.Mark();
  ok = t.Expect("Quillon 3.2 BiModem to WC! 3.xx File Conversion Complete! ") &&
       t.Expect("JOHN DOE Was Granted ") && t.Expect(" Minutes For 1 UpLoad(s) ");
  ok = ok && t.Check(t.ShownSince(closing).find("\x1b[1;33;40m") != std::string::npos,
                     "closing line not in bright yellow");
  if (!ok) done(false);
  // STAGEUL, then SETTLEUL counts what I received.
  ok = t.Expect(kPromptColour + "Quillon reports you have 60 seconds to start BiModem on your computer!  ") &&
       t.Expect("JOHN DOE Database Has Been Adjusted For 1 Downloaded File(s) ");
  done(ok);
  _exit(1);
}

class CycleOnTelnet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bbs_.ok()) << bbs_.error();
    cfg_ = bbs_ / "BIMODEM.CFG";
    std::string record(655, '\0');
    record[375] = 60;  // seconds the caller has to start
    platform::testing::WriteFile(cfg_, record);
    platform::testing::WriteFile(bbs_ / "MYGAME.ZIP", std::string(4096, 'g'));
    ASSERT_TRUE(TcpPair(caller_fd_, node_fd_));
    bbs_.env()["QUILLON_UART"] = "0x3F8,4,16550A,fd:" + std::to_string(node_fd_) + ",telnet";
    bbs_.env()["WCPORTID"] = "1";
    bbs_.env()["WCIRQID"] = "4";
    bbs_.env()["WCBASEID"] = "$3F8";
    bbs_.env()["QUILLON_KEYBOARD"] = "none";
  }
  void TearDown() override {
    if (node_fd_ >= 0) close(node_fd_);
    if (caller_fd_ >= 0) close(caller_fd_);
  }
  pid_t StartCaller(bool hang_up) {
    pid_t pid = fork();
    if (pid == 0) {
      close(node_fd_);
      PlayCaller(caller_fd_, bbs_ / "caller.report", hang_up);
    }
    close(caller_fd_);
    caller_fd_ = -1;
    return pid;
  }
  std::string CallerVerdict(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return "caller: " + ReadFile(bbs_ / "caller.report");
  }
  void Step(const std::string& program, const std::vector<std::string>& args) {
    Result r = bbs_.Run(program, args);
    EXPECT_EQ(r.exit_code, 0) << program << "\n" << r.err << r.screen.Dump();
  }
  // The first record of ALLFILES named `name`, through the summary of the sysop tool.
  std::string Summary() {
    Result r = bbs_.Run("quillon", {"summary", "--no-activity", bbs_.home()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  Bbs bbs_{std::vector<std::string>{"--speed", "2400"}};
  std::string cfg_;
  int caller_fd_ = -1, node_fd_ = -1;
};

TEST_F(CycleOnTelnet, ACallerThroughAWholeCycle) {
  pid_t caller = StartCaller(false);
  std::string log = bbs_.node() + "BIMODEM.LOG";
  Step("stagedl", {cfg_});
  Step("quillon", {"transfer", "--get", "README.TXT", "--send", bbs_ / "MYGAME.ZIP", "--log",
                   log, cfg_});
  Step("settledl", {log});
  Step("stageul", {cfg_});
  Step("quillon", {"transfer", "--get", "TOOLS.ZIP", "--rate", "1650", "--log", log, cfg_});
  Step("settleul", {log});
  close(node_fd_);
  node_fd_ = -1;
  EXPECT_EQ(CallerVerdict(caller), "");

  std::string summary = Summary();
  EXPECT_NE(summary.find("file MYGAME.ZIP: area 2, 4096 bytes, by JOHN DOE"), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\"My own game, sent by telnet\" keywords: GAME"), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("file TOOLS.ZIP: area 2, 40960 bytes, by JOHN DOE, downloads 13"),
            std::string::npos)
      << summary;
  // 4 KB at 2400 bps gives no minutes; the upload and the download are counted.
  EXPECT_NE(summary.find("user JOHN DOE: uploads 1 (4 KB), downloads 1/1 (40/40 KB)"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("board: file count 4, downloads 1, uploads 1"), std::string::npos)
      << summary;
  std::string activity = ReadFile(bbs_ / "ACTIVITY.001");
  EXPECT_NE(activity.find("      * File [MYGAME.ZIP] UPLOADED via BiModem into "), std::string::npos)
      << activity;
  EXPECT_NE(activity.find("      * File [TOOLS.ZIP] downloaded from (Area 2) via BiModem (CPS = 165)"),
            std::string::npos)
      << activity;
  EXPECT_FALSE(std::filesystem::exists(bbs_.node() + "DOOR.SYS"));
  EXPECT_EQ(bbs_.CheckStore("ALLFILES"), "");
  EXPECT_EQ(bbs_.CheckStore("ALLUSERS"), "");
}

TEST_F(CycleOnTelnet, ACallerWhoHangsUpAtTheDescriptionStillHasTheUploadSettled) {
  pid_t caller = StartCaller(true);
  std::string log = bbs_.node() + "BIMODEM.LOG";
  Step("stagedl", {cfg_});
  Step("quillon", {"transfer", "--send", bbs_ / "MYGAME.ZIP", "--log", log, cfg_});
  auto started = std::chrono::steady_clock::now();
  Result r = bbs_.Run("settledl", {log}, "", 60);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.screen.Dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
  close(node_fd_);
  node_fd_ = -1;
  EXPECT_EQ(CallerVerdict(caller), "");

  std::string summary = Summary();
  EXPECT_NE(summary.find("file MYGAME.ZIP: area 2, 4096 bytes, by JOHN DOE"), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\"Description Not Available By JOHN DOE\""), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("user JOHN DOE: uploads 1 (4 KB)"), std::string::npos) << summary;
  EXPECT_FALSE(std::filesystem::exists(bbs_.node() + "DOOR.SYS"));
  EXPECT_EQ(bbs_.CheckStore("ALLFILES"), "");
  EXPECT_EQ(bbs_.CheckStore("ALLUSERS"), "");
  // The node is free: the next program on it takes the stores' locks at once.
  Step("stageul", {cfg_});
}

}  // namespace
}  // namespace quillon::scenario
