// The BIOS pieces the serial layer reads: the timer tick counter at 0040:006C, the model
// byte at F000:FFFE and the system-configuration call (INT 15h function C0h).
//
// Setting: QUILLON_MACHINE=at|ps2|xt chooses the machine the BIOS describes (default at).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace quillon::platform::pc::bios {

// The counter runs at 18.2065 ticks per second and wraps to 0 at midnight.
constexpr uint32_t kTicksPerDay = 1573040;

// Ticks since midnight, from the host clock (virtual delays included).
uint32_t TickCount();
// Tests: ticks from `source` instead of the clock; an empty function restores the clock.
void SetTickSource(std::function<uint32_t()> source);

enum class Machine { kAt, kPs2, kXt };
void SetMachine(Machine machine);
Machine CurrentMachine();

// The byte at F000:FFFE: 0xFC for AT and PS/2 models 50/60, 0xFE for an XT.
uint8_t ModelByte();

// INT 15h function C0h. Answers false (carry set) on a BIOS without the call; otherwise
// fills the first bytes of the table at ES:BX: 0-1 length, 2 model, 3 submodel, 4 BIOS
// revision, 5 feature byte.
bool SystemConfiguration(std::array<uint8_t, 8>& table);

// Tests: the clock anchor and the machine back to the settings.
void ResetBiosForTests();

}  // namespace quillon::platform::pc::bios
