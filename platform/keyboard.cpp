// The local keyboard: a terminal in raw mode, or a byte stream whose line ends become CR.
#include "platform/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>

#include "platform/idle.h"
#include "platform/settings.h"

namespace quillon::platform::keyboard {
namespace {

struct KeyboardState {
  bool started = false;
  int fd = STDIN_FILENO;  // -1: no keyboard
  bool terminal = false;
  bool eof = false;
  bool last_was_cr = false;
  std::deque<uint8_t> pending;
  idle::SourceId source = 0;
  termios saved{};
};

KeyboardState& TheKeyboard() {
  static KeyboardState& k = *new KeyboardState;  // lives to the very end of the process
  return k;
}

void RestoreTerminal() {
  KeyboardState& k = TheKeyboard();
  if (k.terminal && k.fd >= 0) ::tcsetattr(k.fd, TCSANOW, &k.saved);
}

void Take() {
  KeyboardState& k = TheKeyboard();
  unsigned char buf[256];
  ssize_t n = k.fd < 0 ? 0 : ::read(k.fd, buf, sizeof buf);
  if (n <= 0) {
    k.eof = true;
    if (k.source != 0) idle::RemoveSource(k.source);
    k.source = 0;
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    uint8_t b = buf[i];
    if (!k.terminal && b == '\n') {
      // A script's LF is the Enter key; CR LF is one Enter.
      if (!k.last_was_cr) k.pending.push_back('\r');
      k.last_was_cr = false;
      continue;
    }
    k.last_was_cr = b == '\r';
    k.pending.push_back(b);
  }
}

void Start() {
  KeyboardState& k = TheKeyboard();
  if (k.started) return;
  k.started = true;
  if (Setting("KEYBOARD").value_or("") == "none") k.fd = -1;
  if (k.fd < 0) {
    k.eof = true;
    return;
  }
  k.terminal = ::isatty(k.fd) == 1;
  if (k.terminal && ::tcgetattr(k.fd, &k.saved) == 0) {
    termios raw = k.saved;
    raw.c_lflag &= ~(ICANON | ECHO | IEXTEN);
    raw.c_iflag &= ~(ICRNL | IXON | INLCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(k.fd, TCSANOW, &raw);
    static bool registered = false;
    if (!registered) std::atexit(RestoreTerminal);
    registered = true;
  } else {
    k.terminal = false;
  }
  k.source = idle::AddSource(k.fd, POLLIN, [](short) { Take(); });
}

void Stop() {
  KeyboardState& k = TheKeyboard();
  if (k.source != 0) idle::RemoveSource(k.source);
  k.source = 0;
  RestoreTerminal();
  k.terminal = false;
}

void Pump() {
  KeyboardState& k = TheKeyboard();
  if (k.eof || k.fd < 0) return;
  pollfd p{k.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) Take();
}

}  // namespace

bool KeyPressed() {
  Start();
  KeyboardState& k = TheKeyboard();
  if (k.pending.empty()) Pump();
  return !k.pending.empty();
}

bool Ended() {
  if (KeyPressed()) return false;
  const KeyboardState& k = TheKeyboard();
  return k.eof || k.fd < 0;
}

uint8_t ReadKey() {
  Start();
  KeyboardState& k = TheKeyboard();
  while (k.pending.empty()) {
    if (k.eof || k.fd < 0) return '\r';
    idle::Idle(55);
  }
  uint8_t b = k.pending.front();
  k.pending.pop_front();
  return b;
}

void ReleaseStandardInput() {
  KeyboardState& k = TheKeyboard();
  if (k.fd != STDIN_FILENO) return;
  bool was_started = k.started;
  Stop();
  // The controlling terminal may be that same line (a getty on a serial port), so the node
  // runs without a local keyboard rather than read the caller's keys.
  k.fd = -1;
  k.eof = true;
  k.started = false;
  if (was_started) Start();
}

void Feed(std::string_view bytes) {
  for (unsigned char b : bytes) TheKeyboard().pending.push_back(b);
}

void ResetKeyboardForTests() {
  KeyboardState& k = TheKeyboard();
  k.pending.clear();
  k.eof = k.fd < 0;  // a node without a keyboard stays without one
  k.last_was_cr = false;
}

}  // namespace quillon::platform::keyboard
