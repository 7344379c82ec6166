// Host clock with an optional fixed start and virtual delays; a seedable generator.
#include "platform/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "platform/settings.h"

namespace quillon::platform::clock {
namespace {

// Keeps the process's time as real steady-clock time plus a virtual amount that Advance() adds, so
// a delay can pass without sleeping. Now() builds the date from that sum over a fixed start, or
// from the host's wall clock plus the virtual amount. The functions share one state, reached
// through State(), which reads the settings on first use and again after ResetClockForTests(). The
// random generator lives in the same state.
struct ClockState {
  bool loaded = false;
  bool virtual_delays = false;
  uint64_t advanced_ms = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool fixed = false;
  std::time_t fixed_start = 0;  // seconds since the epoch, read as UTC wall time
  std::mt19937 rng{12345};
};

ClockState& State() {
  // Never destroyed: exit handlers and static destructors still use it while the process ends.
  static ClockState& s = *new ClockState;
  if (!s.loaded) {
    s.loaded = true;
    s.start = std::chrono::steady_clock::now();
    s.advanced_ms = 0;
    s.virtual_delays = Setting("DELAY").value_or("") == "virtual";
    s.fixed = false;
    if (auto c = Setting("CLOCK")) {
      std::tm tm{};
      int n = std::sscanf(c->c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                          &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
      // A full date and time gives 6 fields and a bare date 3, which means midnight; with another
      // count the host clock stays in use.
      if (n == 6 || n == 3) {
        if (n == 3) tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        // std::tm counts years from 1900 and months from 0, so 2024-03-05 becomes 124, 2, 5.
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        s.fixed = true;
        s.fixed_start = timegm(&tm);
      }
    }
    if (auto seed = Setting("RANDOM_SEED")) {
      s.rng.seed(static_cast<uint32_t>(SettingNumber("RANDOM_SEED", 0)));
    } else {
      s.rng.seed(std::random_device{}());
    }
  }
  return s;
}

}  // namespace

uint64_t Milliseconds() {
  ClockState& s = State();
  auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - s.start);
  return static_cast<uint64_t>(real.count()) + s.advanced_ms;
}

DateTime Now() {
  ClockState& s = State();
  std::tm tm{};
  int hundredths = 0;
  if (s.fixed) {
    uint64_t ms = Milliseconds();
    std::time_t t = s.fixed_start + static_cast<std::time_t>(ms / 1000);
    gmtime_r(&t, &tm);
    // 1234 ms past the start is 1 second above and 234 / 10 = 23 hundredths here.
    hundredths = static_cast<int>(ms % 1000 / 10);
  } else {
    auto now = std::chrono::system_clock::now() + std::chrono::milliseconds(s.advanced_ms);
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    localtime_r(&t, &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    hundredths = static_cast<int>(ms % 1000 / 10);
  }
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday,
                  tm.tm_hour,        tm.tm_min,     tm.tm_sec,  hundredths};
}

int32_t SecondsAfterMidnight() {
  DateTime d = Now();
  return d.hour * 3600 + d.minute * 60 + d.second;
}

bool VirtualDelays() { return State().virtual_delays; }
void SetVirtualDelays(bool on) { State().virtual_delays = on; }
void Advance(uint64_t ms) { State().advanced_ms += ms; }

// The next State() call reloads, which also drops the advanced time and reseeds the generator.
void ResetClockForTests() { State().loaded = false; }

uint32_t Random(uint32_t n) {
  if (n == 0) return 0;
  // The distribution includes its upper bound; n = 0 must not get here, since n - 1 would wrap.
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(State().rng);
}

void Randomize(uint32_t seed) { State().rng.seed(seed); }

}  // namespace quillon::platform::clock
