// The one wait of the system: poll on the registered sources, then the safe points.
#include "platform/idle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/screen.h"

namespace quillon::platform::idle {
namespace {

struct Source {
  SourceId id;
  int fd;
  short events;
  std::function<void(short)> on_ready;
};

struct Hook {
  HookId id;
  std::function<void()> run;
};

struct IdleState {
  std::vector<Source> sources;
  std::vector<Hook> hooks;
  // Sources and hooks draw from one counter that starts at 1, which leaves 0 free to mark the wake
  // pipe in Idle.
  int next_id = 1;
  int wake_read = -1, wake_write = -1;
};

IdleState& TheIdle() {
  // Never destroyed: exit handlers and static destructors still use it while the process ends.
  static IdleState& s = *new IdleState;
  return s;
}

std::atomic<bool> g_terminate{false};
std::atomic<bool> g_hangup{false};
std::atomic<bool> g_hangup_ends_call_only{false};
// A copy of wake_write, so the signal handler need not call S(), whose first call allocates.
int g_wake_write = -1;

void OnTerminate(int sig) {
  if (sig == SIGHUP && g_hangup_ends_call_only.load()) {
    g_hangup.store(true);
  } else {
    g_terminate.store(true);
  }
  // The flag is stored before the byte is written, so the wait that the byte ends already sees it.
  // The pipe does not block, so a full one cannot hold the handler.
  if (g_wake_write >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_wake_write, &b, 1);
  }
}

}  // namespace

void Idle(int max_ms) {
  IdleState& s = TheIdle();
  if (g_terminate.load()) rt::Halt(0);
  bool virtual_time = clock::VirtualDelays();
  std::vector<pollfd> fds;
  std::vector<SourceId> ids;
  if (s.wake_read >= 0) {
    fds.push_back(pollfd{s.wake_read, POLLIN, 0});
    ids.push_back(0);
  }
  for (const Source& src : s.sources) {
    fds.push_back(pollfd{src.fd, src.events, 0});
    ids.push_back(src.id);
  }
  int timeout = virtual_time ? 0 : std::max(0, max_ms);
  int n = ::poll(fds.data(), fds.size(), timeout);
  if (n > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (ids[i] == 0) {
        char drain[16];
        [[maybe_unused]] ssize_t r = ::read(s.wake_read, drain, sizeof drain);
        continue;
      }
      // A callback may add or remove sources: look the source up again.
      auto it = std::find_if(s.sources.begin(), s.sources.end(),
                             [&](const Source& x) { return x.id == ids[i]; });
      if (it == s.sources.end()) continue;
      auto cb = it->on_ready;
      cb(fds[i].revents);
    }
  } else if (virtual_time && max_ms > 0) {
    clock::Advance(static_cast<uint64_t>(max_ms));
  }
  DeliverSafePoints();
  screen::Render();
  if (g_terminate.load()) rt::Halt(0);
}

void Delay(uint32_t ms) {
  uint64_t deadline = clock::Milliseconds() + ms;
  if (clock::VirtualDelays()) {
    // The whole span passes in one step, and Idle(0) then serves sources and hooks once without
    // advancing the clock again.
    clock::Advance(ms);
    Idle(0);
    return;
  }
  for (;;) {
    uint64_t now = clock::Milliseconds();
    if (now >= deadline) break;
    // A ready source ends an Idle early, so the remainder is worked out afresh. If nothing
    // interrupts, 130 ms is waited as about 55, 55 and 20.
    Idle(static_cast<int>(std::min<uint64_t>(deadline - now, 55)));
  }
}

SourceId AddSource(int fd, short events, std::function<void(short)> on_ready) {
  IdleState& s = TheIdle();
  SourceId id = s.next_id++;
  s.sources.push_back(Source{id, fd, events, std::move(on_ready)});
  return id;
}

void SetSourceEvents(SourceId id, short events) {
  for (Source& src : TheIdle().sources) {
    if (src.id == id) src.events = events;
  }
}

void RemoveSource(SourceId id) {
  auto& v = TheIdle().sources;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Source& x) { return x.id == id; }), v.end());
}

HookId AddSafePoint(std::function<void()> hook) {
  IdleState& s = TheIdle();
  HookId id = s.next_id++;
  s.hooks.push_back(Hook{id, std::move(hook)});
  return id;
}

void RemoveSafePoint(HookId id) {
  auto& v = TheIdle().hooks;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Hook& x) { return x.id == id; }), v.end());
}

void DeliverSafePoints() {
  // Copy: a hook may remove itself.
  std::vector<Hook> hooks = TheIdle().hooks;
  for (const Hook& h : hooks) h.run();
}

void InstallSignalHandlers() {
  IdleState& s = TheIdle();
  if (s.wake_read < 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      s.wake_read = p[0];
      s.wake_write = p[1];
      g_wake_write = p[1];
    }
  }
  struct sigaction sa{};
  sa.sa_handler = OnTerminate;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // A caller who hangs up must not kill the node through a write to a closed socket.
  ::signal(SIGPIPE, SIG_IGN);
}

bool TerminationRequested() { return g_terminate.load(); }

// Affects only hangups that arrive afterwards; one already noted as termination still ends the
// program.
void SetHangupEndsCallOnly(bool on) { g_hangup_ends_call_only.store(on); }
bool HangupReceived() { return g_hangup.load(); }

}  // namespace quillon::platform::idle
