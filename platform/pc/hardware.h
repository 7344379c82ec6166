// The PC's I/O bus, its two 8259 interrupt controllers, the interrupt vector table and the
// CPU's interrupt flag, as the serial driver sees them.
//
// Interrupts are delivered deterministically at safe points, never behind the program's
// back: after an In or Out while the flag is set, when the flag is restored to set, and from
// Idle. A handler runs with the flag clear (as after an INT), so it is never re-entered.
#pragma once

#include <array>
#include <cstdint>

namespace quillon::platform::pc {

// A device decoding a range of I/O ports; `offset` counts from the range's first port.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint8_t Read(uint16_t offset) = 0;
  virtual void Write(uint16_t offset, uint8_t value) = 0;
};

using PortReader = uint8_t (*)(IoDevice* device, uint16_t offset);
using PortWriter = void (*)(IoDevice* device, uint16_t offset, uint8_t value);

// Puts `device` on ports base .. base + count - 1 (replacing whatever decoded them). The
// second form takes direct access functions, so a port access costs no virtual hop.
void AttachDevice(uint16_t base, uint16_t count, IoDevice* device);
void AttachDevice(uint16_t base, uint16_t count, IoDevice* device, PortReader read,
                  PortWriter write);
void DetachDevice(IoDevice* device);

namespace detail {
// The bus: one byte per port names the decoder (0: nothing, a floating bus), so a port
// access is two table loads and one direct call.
uint8_t FloatingRead(IoDevice* device, uint16_t offset);
void FloatingWrite(IoDevice* device, uint16_t offset, uint8_t value);
// Every decoder starts as the floating bus, so the bus works from constant initialisation.
struct Decoder {
  PortReader read = FloatingRead;
  PortWriter write = FloatingWrite;
  IoDevice* device = nullptr;
  uint16_t base = 0;
};
struct Bus {
  std::array<uint8_t, 65536> slot{};
  std::array<Decoder, 256> decoders{};
};
extern Bus g_bus;
// The CPU's interrupt flag, and whether a safe point has anything to deliver: set only
// while the flag is set, no handler runs and an unmasked request is latched, so that the
// test after each port access is one branch.
extern bool g_cpu_if;
extern bool g_interrupt_due;
void EnableAndDeliver();
}  // namespace detail

void DeliverInterrupts();

// Ports nothing decodes read 0xFF (a floating bus) and ignore writes.
inline uint8_t In(uint16_t port) {
  const detail::Decoder& d = detail::g_bus.decoders[detail::g_bus.slot[port]];
  uint8_t value = d.read(d.device, static_cast<uint16_t>(port - d.base));
  if (detail::g_interrupt_due) [[unlikely]] DeliverInterrupts();
  return value;
}

inline void Out(uint16_t port, uint8_t value) {
  const detail::Decoder& d = detail::g_bus.decoders[detail::g_bus.slot[port]];
  d.write(d.device, static_cast<uint16_t>(port - d.base), value);
  if (detail::g_interrupt_due) [[unlikely]] DeliverInterrupts();
}

// --- CPU interrupt flag -------------------------------------------------------------

// Clears the flag and answers its previous state (pushf; cli).
inline bool DisableInterrupts() {
  bool previous = detail::g_cpu_if;
  detail::g_cpu_if = false;
  detail::g_interrupt_due = false;
  return previous;
}
// Puts the flag back as `previous` said (popf); delivers what is pending when it is set.
inline void RestoreInterrupts(bool previous) {
  if (previous && !detail::g_cpu_if) detail::EnableAndDeliver();
}

// --- Interrupt vector table ------------------------------------------------------------

using InterruptHandler = void (*)();
InterruptHandler GetVector(uint8_t vector);
void SetVector(uint8_t vector, InterruptHandler handler);

// --- Interrupt request lines (the 8259 pair) --------------------------------------------
//
// IRQ 0-7 on the master (command 0x20, mask 0x21, vectors 0x08-0x0F), IRQ 8-15 on the slave
// (command 0xA0, mask 0xA1, vectors 0x70-0x77) cascaded through master IRQ 2. Requests are
// edge-triggered: a rising line latches the request; a line that drops before the request
// is acknowledged withdraws it. Both masks start with every line masked but 0-2 (timer,
// keyboard, cascade), as the BIOS leaves them. Command port writes of 0x20 are the
// non-specific end of interrupt.
void SetIrqLine(uint8_t irq, bool level);

// DeliverInterrupts (above) runs the handlers of every deliverable request, highest
// priority first, while the flag is set. Called at the safe points; registered with Idle
// by the machine.

// Counters for tests: interrupts delivered per IRQ and spurious deliveries (no handler).
uint64_t InterruptsDelivered(uint8_t irq);

// Tests: everything back to power-on (bus empty, masks as the BIOS leaves them, flag set,
// vectors empty).
void ResetHardwareForTests();

}  // namespace quillon::platform::pc
