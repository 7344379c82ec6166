// A real transfer on the node's line: the caller is lrzsz behind socat (and behind a real
// telnet client on a telnet line), the node is `quillon transfer --protocol zmodem` on the
// QUILLON_UART line, and the settlement programs settle what its log says.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "common/bimodem_config.h"
#include "common/bimodem_log.h"
#include "common/file_db.h"
#include "tests/harness.h"

namespace quillon::scenario {
namespace {

namespace fs = std::filesystem;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

int Listener(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int AcceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  return accept(listener, nullptr, nullptr);  // inherited by the node: no close-on-exec
}

// Runs `argv` in its own process (the caller's terminal side).
pid_t Launch(const std::vector<std::string>& argv, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Collects a caller within `seconds`; one still running then is killed (and reported).
bool Finished(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    usleep(100000);
  }
  kill(-pid, SIGKILL);  // a caller's process group
  kill(pid, SIGKILL);   // a cable
  waitpid(pid, nullptr, 0);
  return false;
}

// A cable between the caller and the node that is cut once `limit` bytes went from the
// caller to the node: the caller "drops carrier" in the middle of an upload. With kCancel
// the cable stays, and the caller's side cancels instead (the bytes sz sends when its user
// breaks off) and sends nothing more; with kStall it just sends nothing more.
enum class Break { kCut, kCancel, kStall };
pid_t CutAfter(int caller, int node, size_t limit, Break how = Break::kCut) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  size_t from_caller = 0;
  char buffer[4096];
  alarm(60);
  for (;;) {
    pollfd p[2] = {{caller, POLLIN, 0}, {node, POLLIN, 0}};
    if (poll(p, 2, 1000) < 0) break;
    if (p[0].revents) {
      size_t room = from_caller >= limit ? sizeof buffer : std::min(sizeof buffer, limit - from_caller);
      ssize_t n = read(caller, buffer, room);
      if (from_caller >= limit && n > 0) continue;  // cancelled: no more for the node
      if (n <= 0 || send(node, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      from_caller += static_cast<size_t>(n);
      if (from_caller >= limit) {
        if (how == Break::kCut) break;
        const std::string cancel_bytes = std::string(8, '\x18') + std::string(10, '\x08');
        if (how == Break::kCancel) send(node, cancel_bytes.data(), cancel_bytes.size(), MSG_NOSIGNAL);
      }
    }
    if (p[1].revents) {
      ssize_t n = read(node, buffer, sizeof buffer);
      if (n <= 0 || send(caller, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
  }
  _exit(0);
}

bool TcpPair(int& a, int& b) {
  int port = 0;
  int l = Listener(port);
  if (l < 0) return false;
  a = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  b = ok ? accept(l, nullptr, nullptr) : -1;
  close(l);
  return b >= 0;
}

class ZmodemTransfer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bbs_.ok()) << bbs_.error();
    node::BiModemConfig cfg;
    cfg.SetDirectories(bbs_.home() + "FILES/UPLOADS/");
    cfg.SetStartWait(10);
    cfg_ = bbs_ / "BIMODEM.CFG";
    platform::testing::WriteFile(cfg_, std::string(cfg.bytes.begin(), cfg.bytes.end()));
    platform::testing::WriteFile(bbs_.node() + "EP/BIMODEM.001",
                                 bbs_.home() + "FILES/GENERAL/\r\n" + bbs_.home() + "FILES/UTILS/\r\n");
    bbs_.WriteUlArea(2);
    fs::create_directories(bbs_ / "CALLER/DL");
    upload_ = RandomBytes(200 * 1024, 25);
    platform::testing::WriteFile(bbs_ / "CALLER/RANDOM.BIN", upload_);
    photos_ = RandomBytes(3000, 7);
    platform::testing::WriteFile(bbs_ / "CALLER/holiday photos.jpeg", photos_);
    platform::testing::WriteFile(bbs_ / "CALLER/bell\x07.txt", "ding");
    log_ = bbs_.node() + "BIMODEM.LOG";
  }

  // The caller's side: receive what the node sends (when it sends anything), then send
  // `files` (sz's arguments).
  std::string CallerScript(const std::string& files, bool receive_first = true) {
    std::string path = bbs_ / "CALLER/call.sh";
    // After receiving, the caller's side says goodbye once more, as an rz does that did
    // not hear the node's over-and-out in time: it must not end the node's receiving.
    platform::testing::WriteFile(
        path, "#!/bin/sh\ncd '" + bbs_ / "CALLER/DL" + "' || exit 1\n" +
                  (receive_first ? "rz -vv 2>../rz.log\nprintf '**\\030B0800000000022d\\r\\212\\021'\n"
                                 // A person starts an upload after the line settled (a
                                 // telnet client changing modes may lose what comes first).
                                 : "sleep 1\n") +
                  "sz -vv " + files + " 2>../sz.log\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  // The caller dials the node: plain TCP, or a telnet client in binary mode.
  pid_t Dial(int port, const std::string& script) {
    std::string address = "127.0.0.1:" + std::to_string(port);
    if (GetParam()) {
      return Launch({"socat", "EXEC:telnet -8 -E 127.0.0.1 " + std::to_string(port) + ",pty,raw,echo=0",
                     "EXEC:" + script},
                    bbs_ / "CALLER/socat.log");
    }
    return Launch({"socat", "TCP:" + address, "EXEC:" + script}, bbs_ / "CALLER/socat.log");
  }
  // The caller dials the node: answers the caller's process and the node's end of the
  // connection (-1 when none came).
  pid_t Call(const std::string& script, int& node_fd) {
    int port = 0;
    const int listener = Listener(port);
    if (listener < 0) return -1;
    const pid_t caller = Dial(port, script);
    node_fd = AcceptWithin(listener, 10000);
    close(listener);
    return caller;
  }
  // The same call through a wire that breaks the connection as `how` says once `limit`
  // bytes have crossed it: answers the wire's process, the caller's in `caller`.
  pid_t CallThroughWire(const std::string& script, Break how, pid_t& caller, int& node_fd) {
    int caller_fd = -1, wire_fd = -1;
    caller = Call(script, caller_fd);
    node_fd = -1;
    if (caller_fd < 0 || !TcpPair(wire_fd, node_fd)) return -1;
    const pid_t wire = CutAfter(caller_fd, wire_fd, 100 * 1024, how);
    close(caller_fd);
    close(wire_fd);
    return wire;
  }
  // The node's transfer on its line (the QUILLON_UART entry at WCBASEID). The line
  // translates for a UTF-8 terminal, which must not touch the transfer's bytes.
  Result Transfer(int node_fd, const std::vector<std::string>& gets, bool listed = false) {
    bbs_.env()["QUILLON_UART"] = "0x2F8,3,16550A,none;0x3F8,4,16550A,fd:" +
                                 std::to_string(node_fd) + (GetParam() ? ",telnet" : "") + ",utf8";
    bbs_.env()["WCBASEID"] = "$3F8";
    std::vector<std::string> args{"transfer", "--protocol", "zmodem", "--verbose", "--log", log_};
    for (const std::string& g : gets) args.insert(args.end(), {"--get", g});
    if (listed) args.push_back("--get-listed");
    args.push_back(cfg_);
    Result r = bbs_.Run("quillon", args, "", 90);
    bbs_.env()["QUILLON_UART"] = "";
    return r;
  }
  std::vector<node::BiModemLogRecord> Log() const { return ReadBiModemLog(log_); }
  std::string CallerLogs() {
    return "caller rz: " + ReadFile(bbs_ / "CALLER/rz.log") + "\ncaller sz: " +
           ReadFile(bbs_ / "CALLER/sz.log") + "\nsocat: " + ReadFile(bbs_ / "CALLER/socat.log");
  }

  Bbs bbs_;
  std::string cfg_, log_, upload_, photos_;
};

TEST_P(ZmodemTransfer, ADownloadAndTwoUploadsArriveWholeAndAreSettled) {
  int node_fd = -1;
  pid_t caller = Call(CallerScript("../RANDOM.BIN '../holiday photos.jpeg' '../bell\x07.txt'"), node_fd);
  ASSERT_GE(node_fd, 0);
  Result r = Transfer(node_fd, {"tools.zip"});
  close(node_fd);
  EXPECT_TRUE(Finished(caller, 30)) << "the caller never finished\n" << CallerLogs();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  EXPECT_TRUE(ReadFile(bbs_ / "CALLER/DL/TOOLS.ZIP") == ReadFile(bbs_ / "FILES/UTILS/TOOLS.ZIP"))
      << r.out << CallerLogs();
  EXPECT_TRUE(ReadFile(bbs_ / "FILES/UPLOADS/RANDOM.BIN") == upload_) << r.out << CallerLogs();
  // The caller's name is no DOS name: the node gives it one.
  EXPECT_TRUE(ReadFile(bbs_ / "FILES/UPLOADS/HOLIDAY_.JPE") == photos_) << r.out;
  EXPECT_EQ(ReadFile(bbs_ / "FILES/UPLOADS/BELL_.TXT"), "ding") << r.out;
  std::vector<node::BiModemLogRecord> log = Log();
  ASSERT_EQ(log.size(), 4u) << r.out << r.err.substr(0, 3000);
  EXPECT_TRUE(log[0].Sent());
  EXPECT_EQ(log[0].Status(), 'C');
  EXPECT_EQ(node::SplitLogPath(log[0]).path, bbs_.home() + "FILES/UTILS/TOOLS.ZIP");
  EXPECT_TRUE(log[1].Received());
  EXPECT_EQ(log[1].Status(), 'C');
  EXPECT_EQ(node::SplitLogPath(log[1]).path, bbs_.home() + "FILES/UPLOADS/RANDOM.BIN");
  EXPECT_GT(log[1].Rate(), 0);
  EXPECT_EQ(node::SplitLogPath(log[2]).path, bbs_.home() + "FILES/UPLOADS/HOLIDAY_.JPE");
  EXPECT_EQ(log[2].Status(), 'C');
  // Nothing of the engine's work is left beside the uploads.
  for (const auto& e : fs::directory_iterator(bbs_ / "FILES/UPLOADS")) {
    EXPECT_EQ(e.path().filename().string().find(".quillon"), std::string::npos) << e.path();
  }

  db::FileRecord before;
  ASSERT_TRUE(bbs_.File("TOOLS.ZIP", before));
  Result dl = bbs_.Run("settledl", {log_});
  EXPECT_EQ(dl.exit_code, 0) << dl.err;
  Result ul = bbs_.Run("settleul", {log_});
  EXPECT_EQ(ul.exit_code, 0) << ul.err;
  db::FileRecord got, tools;
  ASSERT_TRUE(bbs_.File("RANDOM.BIN", got));
  EXPECT_EQ(got.Size(), 200 * 1024);
  EXPECT_EQ(got.Area(), 2);
  EXPECT_TRUE(bbs_.File("HOLIDAY_.JPE", got));
  ASSERT_TRUE(bbs_.File("TOOLS.ZIP", tools));
  EXPECT_EQ(tools.Downloads(), before.Downloads() + 1);
  std::string activity = bbs_.Activity();
  EXPECT_NE(activity.find("File [RANDOM.BIN] UPLOADED via BiModem"), std::string::npos) << activity;
  EXPECT_NE(activity.find("File [TOOLS.ZIP] downloaded from (Area 2) via BiModem"), std::string::npos)
      << activity;
}

TEST_P(ZmodemTransfer, ANameReachingOutOfTheUploadDirectoryIsRefused) {
  platform::testing::WriteFile(bbs_ / "EVIL.TXT", "evil");
  // Sent with its path: the name the node is offered is "../../EVIL.TXT", which from rz's
  // directory would be the upload directory itself.
  int node_fd = -1;
  pid_t caller = Call(CallerScript("-f ../../EVIL.TXT", false), node_fd);
  ASSERT_GE(node_fd, 0);
  Result r = Transfer(node_fd, {});
  close(node_fd);
  Finished(caller, 2);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(ReadFile(bbs_ / "CALLER/sz.log").find("Sending: ../../EVIL.TXT"), std::string::npos)
      << CallerLogs();
  EXPECT_TRUE(Log().empty()) << r.out;
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(bbs_ / "FILES/UPLOADS")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"NEWS.TXT"});
}

TEST_P(ZmodemTransfer, ACallerWhoDropsMidUploadLeavesThePartInTheAbortDirectory) {
  pid_t caller = -1;
  int node_fd = -1;
  pid_t wire = CallThroughWire(CallerScript("../RANDOM.BIN"), Break::kCut, caller, node_fd);
  ASSERT_GE(wire, 0);
  auto started = std::chrono::steady_clock::now();
  // What the caller wants is what the BBS queued (a name the node does not have is left out).
  platform::testing::WriteFile(bbs_.node() + "EP/FILES.LST", "  TOOLS.ZIP \r\nNOSUCH.ZIP\r\n");
  Result r = Transfer(node_fd, {}, true);
  close(node_fd);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(Finished(wire, 10));
  Finished(caller, 2);  // its own sz may go on trying for a while
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("the caller hung up"), std::string::npos) << r.out;

  EXPECT_TRUE(ReadFile(bbs_ / "CALLER/DL/TOOLS.ZIP") == ReadFile(bbs_ / "FILES/UTILS/TOOLS.ZIP"));
  EXPECT_FALSE(fs::exists(bbs_ / "FILES/UPLOADS/RANDOM.BIN"));
  std::string part = ReadFile(bbs_ / "FILES/UPLOADS/ABORT/RANDOM.BIN");
  EXPECT_LT(part.size(), upload_.size()) << r.out;
  EXPECT_TRUE(upload_.compare(0, part.size(), part) == 0) << "the part is the file's beginning";
  std::vector<node::BiModemLogRecord> log = Log();
  ASSERT_EQ(log.size(), 2u) << r.out << r.err.substr(0, 3000);
  EXPECT_TRUE(log[0].Sent());
  EXPECT_EQ(log[1].Status(), 'A');
  EXPECT_TRUE(log[1].Received());
  EXPECT_EQ(node::SplitLogPath(log[1]).path, bbs_.home() + "FILES/UPLOADS/ABORT\\RANDOM.BIN");

  Result dl = bbs_.Run("settledl", {log_});
  EXPECT_EQ(dl.exit_code, 0) << dl.err;
  db::FileRecord none;
  EXPECT_FALSE(bbs_.File("RANDOM.BIN", none));
  EXPECT_NE(bbs_.Activity().find("RANDOM.BIN"), std::string::npos) << bbs_.Activity();
}

TEST_P(ZmodemTransfer, ACallerWhoCancelsMidUploadLeavesThePartInTheAbortDirectory) {
  pid_t caller = -1;
  int node_fd = -1;
  pid_t wire = CallThroughWire(CallerScript("../RANDOM.BIN", false), Break::kCancel, caller, node_fd);
  ASSERT_GE(wire, 0);
  auto started = std::chrono::steady_clock::now();
  Result r = Transfer(node_fd, {});
  close(node_fd);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(Finished(wire, 10));
  Finished(caller, 2);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // rz removes a file broken off in restricted mode; the part is kept all the same.
  std::string part = ReadFile(bbs_ / "FILES/UPLOADS/ABORT/RANDOM.BIN");
  EXPECT_TRUE(fs::exists(bbs_ / "FILES/UPLOADS/ABORT/RANDOM.BIN")) << r.out << r.err.substr(0, 2000);
  EXPECT_LT(part.size(), upload_.size());
  EXPECT_TRUE(upload_.compare(0, part.size(), part) == 0) << "the part is the file's beginning";
  std::vector<node::BiModemLogRecord> log = Log();
  ASSERT_EQ(log.size(), 1u) << r.out;
  EXPECT_EQ(log[0].Status(), 'A');
  EXPECT_FALSE(fs::exists(bbs_ / "FILES/UPLOADS/RANDOM.BIN"));
}

TEST_P(ZmodemTransfer, AHangUpSignalEndsTheTransferAndTheLogSaysWhatArrived) {
  pid_t caller = -1;
  int node_fd = -1;
  pid_t wire = CallThroughWire(CallerScript("../RANDOM.BIN", false), Break::kStall, caller, node_fd);
  ASSERT_GE(wire, 0);
  bbs_.env()["QUILLON_UART"] = "0x3F8,4,16550A,fd:" + std::to_string(node_fd) +
                               (GetParam() ? ",telnet" : "");
  pid_t node = bbs_.Start("quillon", {"transfer", "--protocol", "zmodem", "--log", log_, cfg_});
  bbs_.env()["QUILLON_UART"] = "";
  // The line stays up, the caller has stopped: the BBS hangs up on the node.
  std::string kept = bbs_ / "FILES/UPLOADS/";
  for (int i = 0; i < 100 && !fs::exists(bbs_ / "FILES/UPLOADS/ABORT"); ++i) {
    bool started = false;
    for (const auto& e : fs::recursive_directory_iterator(kept)) {
      if (e.path().filename() == "RANDOM.BIN" && fs::file_size(e.path()) > 0) started = true;
    }
    if (started) break;
    usleep(50000);
  }
  usleep(300000);
  kill(node, SIGHUP);
  auto hung_up = std::chrono::steady_clock::now();
  Result r = bbs_.Wait(node, 30);
  close(node_fd);
  EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::seconds(5));
  Finished(wire, 1);  // it holds the node's end too, so it sees no end of its own
  Finished(caller, 2);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("the caller hung up"), std::string::npos) << r.out;
  std::vector<node::BiModemLogRecord> log = Log();
  ASSERT_EQ(log.size(), 1u) << r.out;
  EXPECT_EQ(log[0].Status(), 'A');
  std::string part = ReadFile(bbs_ / "FILES/UPLOADS/ABORT/RANDOM.BIN");
  EXPECT_TRUE(upload_.compare(0, part.size(), part) == 0) << "the part is the file's beginning";
}

INSTANTIATE_TEST_SUITE_P(Lines, ZmodemTransfer, ::testing::Values(false, true),
                         [](const auto& line) { return line.param ? "Telnet" : "Tcp"; });

}  // namespace
}  // namespace quillon::scenario
