// BIOS tick counter, model byte and system-configuration call.
#include "platform/pc/bios.h"

#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/settings.h"

namespace quillon::platform::pc::bios {
namespace {

constexpr uint64_t kMsPerDay = 86400000;

struct BiosState {
  std::function<uint32_t()> source;
  bool anchored = false;
  uint64_t midnight_offset_ms = 0;  // ms since midnight at Milliseconds() == 0
  std::optional<Machine> machine;
};

BiosState& State() {
  static BiosState state;
  return state;
}

// Only these exact spellings match; an unset value or a mixed-case one such as "Ps2" gives the AT.
Machine FromSettings() {
  auto value = Setting("MACHINE");
  if (value && (*value == "ps2" || *value == "PS2")) return Machine::kPs2;
  if (value && (*value == "xt" || *value == "XT")) return Machine::kXt;
  return Machine::kAt;
}

}  // namespace

uint32_t TickCount() {
  BiosState& s = State();
  if (s.source) return s.source() % kTicksPerDay;
  uint64_t now = clock::Milliseconds();
  // The time of day is read once, at the first call without a source; later calls add only
  // Milliseconds() to the stored offset.
  if (!s.anchored) {
    clock::DateTime t = clock::Now();
    uint64_t since_midnight =
        (uint64_t(t.hour) * 3600 + uint64_t(t.minute) * 60 + uint64_t(t.second)) * 1000 +
        uint64_t(t.hundredths) * 10;
    // Adding a whole day keeps the unsigned difference from going below zero. At 00:00:02 with now
    // = 5000 the offset is 86397000, and 86397000 + 5000 wraps to 2000 ms below.
    s.midnight_offset_ms = (since_midnight + kMsPerDay - now % kMsPerDay) % kMsPerDay;
    s.anchored = true;
  }
  uint64_t ms = (s.midnight_offset_ms + now) % kMsPerDay;
  // Multiplying first keeps the precision and fits 64 bits; the last millisecond of the day,
  // 86399999, gives 1573039, so the result stays below kTicksPerDay.
  return static_cast<uint32_t>(ms * kTicksPerDay / kMsPerDay);
}

void SetTickSource(std::function<uint32_t()> source) { State().source = std::move(source); }

void SetMachine(Machine machine) { State().machine = machine; }

// The setting is read once and kept until ResetBiosForTests; a machine given by SetMachine takes
// its place.
Machine CurrentMachine() {
  BiosState& s = State();
  if (!s.machine) s.machine = FromSettings();
  return *s.machine;
}

uint8_t ModelByte() { return CurrentMachine() == Machine::kXt ? 0xFE : 0xFC; }

bool SystemConfiguration(std::array<uint8_t, 8>& table) {
  // Cleared before the XT check, so a false answer comes with zeroes, not the caller's old bytes.
  table.fill(0);
  Machine m = CurrentMachine();
  if (m == Machine::kXt) return false;
  table[0] = 8;  // length of the table after the length word
  table[1] = 0;
  table[2] = 0xFC;
  table[3] = m == Machine::kPs2 ? 0x04 : 0x01;  // PS/2 model 50, or an AT
  table[4] = 0x00;
  table[5] = m == Machine::kPs2 ? 0x70 : 0x70;  // cascaded 8259s, RTC, INT 15h/4Fh
  return true;
}

void ResetBiosForTests() {
  BiosState& s = State();
  s.source = nullptr;
  s.anchored = false;
  s.machine.reset();
}

}  // namespace quillon::platform::pc::bios
