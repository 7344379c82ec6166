// Test support for the node layer: a fresh node for each test, and the local screen and the
// time spent, as a program that ended through Halt left them, read back by the test after a
// death test's child is gone.
#pragma once

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/node_env.h"
#include "common/wildcat_files.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "platform/testing.h"
#include "store/status.h"

namespace quillon::node::testing {

// No node environment and no Wildcat! files read: as a program finds them when it starts.
inline void ForgetNodeState() {
  ForgetEnvironmentState();
  ForgetWildcatFilesState();
}

// A node program of its own: nothing read, a blank screen, no store error, and delays that
// only advance the clock so that a fatal error's wait costs the test nothing.
inline void FreshNode() {
  ForgetNodeState();
  platform::screen::ForgetScreenState();
  platform::clock::SetVirtualDelays(true);
  store::ClearStatus();
}

// Arm() in the child installs an exit handler that writes every row's text and attributes
// and the milliseconds since Arm() into a file; Read() in the parent loads it.
class ScreenProbe {
 public:
  struct Screen {
    bool written = false;
    uint64_t elapsed_ms = 0;
    std::vector<std::string> text;  // rows 1 to 25, CP437 bytes
    std::vector<std::string> attr;  // rows 1 to 25, one byte per column
    // `length` characters of `row` from `column` (both from 1).
    std::string Text(int row, int column, size_t length) const {
      return text.at(row - 1).substr(column - 1, length);
    }
    uint8_t Attr(int row, int column) const {
      return static_cast<uint8_t>(attr.at(row - 1).at(column - 1));
    }
    // True when every cell of `row` from `column` for `length` has attribute `a`.
    bool AttrRun(int row, int column, size_t length, uint8_t a) const {
      for (size_t i = 0; i < length; ++i) {
        if (Attr(row, column + static_cast<int>(i)) != a) return false;
      }
      return true;
    }
    // The row's text without trailing blanks.
    std::string Row(int row) const {
      std::string t = text.at(row - 1);
      t.erase(t.find_last_not_of(' ') + 1);
      return t;
    }
  };

  ScreenProbe() : path_(dir_ / "screen.probe") {}

  void Arm() {
    Path() = path_;
    Start() = platform::clock::Milliseconds();
    Previous() = platform::rt::ExitProcedure();
    platform::rt::SetExitProcedure(&Dump);
  }

  Screen Read() const {
    Screen s;
    std::string data = platform::testing::ReadFile(path_);
    if (data.size() < 8 + 2 * 25 * 80) return s;
    s.written = true;
    std::memcpy(&s.elapsed_ms, data.data(), 8);
    for (int r = 0; r < 25; ++r) {
      s.text.push_back(data.substr(8 + r * 80, 80));
      s.attr.push_back(data.substr(8 + 25 * 80 + r * 80, 80));
    }
    return s;
  }

 private:
  static std::string& Path() {
    static std::string path;
    return path;
  }
  static uint64_t& Start() {
    static uint64_t start = 0;
    return start;
  }
  static platform::rt::ExitProc& Previous() {
    static platform::rt::ExitProc previous = nullptr;
    return previous;
  }
  static void Dump() {
    platform::rt::SetExitProcedure(Previous());
    uint64_t elapsed = platform::clock::Milliseconds() - Start();
    std::string out(reinterpret_cast<const char*>(&elapsed), 8);
    for (int r = 1; r <= 25; ++r) out += platform::screen::RowText(r);
    for (int r = 1; r <= 25; ++r) {
      for (int c = 1; c <= 80; ++c) out += static_cast<char>(platform::screen::At(r, c).attr);
    }
    platform::testing::WriteFile(Path(), out);
  }

  platform::testing::TempDir dir_;
  std::string path_;
};

// Sets an environment variable for the life of the object (unset when `value` is null).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old, had_ = true;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace quillon::node::testing
