// Test fixture of SETTLEDL's caller dialogues: a caller scripted on the far end of a socket
// wired to COM1's UART, and a directory to run in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/node_env.h"
#include "common/node_testing.h"
#include "common/wildcat_files.h"
#include "door/door_console.h"
#include "door/door_test_util.h"
#include "platform/idle.h"
#include "platform/pc/line.h"
#include "platform/pc/machine.h"
#include "platform/testing.h"

namespace quillon::settledl {

// Goes into a directory for the life of the object and back out after.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path saved_;
};

class CallerFixture : public door::DoorFixture {
 protected:
  void SetUp() override {
    DoorFixture::SetUp();
    door::ResetConsoleForTests();
    node::testing::ForgetNodeState();
    node::Files().caller_name = "ANN SMITH";
    node::Environment().node_path = dir.path();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    caller_ = pair[0];
    std::string error;
    auto host_line = platform::pc::OpenHostLine("fd:" + std::to_string(pair[1]), false, error);
    ASSERT_NE(host_line, nullptr) << error;
    platform::pc::InstallUart(door::kCom1Base, 4, platform::pc::UartChip::k16550A,
                              std::move(host_line));
  }
  void TearDown() override {
    door::ResetConsoleForTests();
    DoorFixture::TearDown();
    if (caller_ >= 0) close(caller_);
    node::testing::ForgetNodeState();
  }
  void OpenConsole(bool colour = true) {
    door::ConsoleSetup setup;
    setup.baud = 19200;
    setup.colour = colour;
    door::Console().Apply(setup);
    door::Console().Open();
    ASSERT_NE(door::Console().port(), nullptr);
  }
  // What the caller types, all of it ahead of the dialogue.
  void Type(const std::string& bytes) {
    ASSERT_EQ(write(caller_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The caller hangs up; the node notices at its next waits.
  void HangUp() { shutdown(caller_, SHUT_WR); }
  void WaitForCarrierLoss() {
    for (int i = 0; i < 1000 && door::Console().CarrierPresent(); ++i) platform::idle::Idle();
    ASSERT_FALSE(door::Console().CarrierPresent());
  }
  // Everything the caller received: the console is closed (drained) first.
  std::string Received() {
    door::Console().Close();
    std::string got;
    char buffer[4096];
    for (;;) {
      pollfd p{caller_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      ssize_t n = read(caller_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  platform::testing::TempDir dir;
  int caller_ = -1;
};

}  // namespace quillon::settledl
