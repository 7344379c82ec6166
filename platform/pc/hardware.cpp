// The I/O bus, the 8259 pair, the vector table and the interrupt flag.
#include "platform/pc/hardware.h"

#include <array>

namespace quillon::platform::pc {

namespace detail {
uint8_t FloatingRead(IoDevice*, uint16_t) { return 0xFF; }
void FloatingWrite(IoDevice*, uint16_t, uint8_t) {}
constinit Bus g_bus;
bool g_cpu_if = true;
bool g_interrupt_due = false;
}  // namespace detail

namespace {

// Operation command words of the 8259.
constexpr uint8_t kIcw1 = 0x10;         // bit 4: start of initialisation
constexpr uint8_t kIcw1NeedsIcw4 = 0x01;
constexpr uint8_t kIcw1Single = 0x02;   // no ICW3 follows
constexpr uint8_t kOcw3 = 0x08;         // bit 3 (bit 4 clear): OCW3
constexpr uint8_t kOcw3ReadIsr = 0x03;  // RR and RIS: the next command read gives ISR
constexpr uint8_t kOcw3ReadIrr = 0x02;
constexpr uint8_t kEoi = 0x20;          // OCW2 non-specific end of interrupt
constexpr uint8_t kSpecificEoi = 0x60;  // OCW2 specific end of interrupt, level in bits 0-2

// A runaway device (a condition its handler never clears, re-armed each time) must not
// hang the program at one safe point; it is served again at the next one.
constexpr int kMaxDeliveriesPerSafePoint = 1 << 16;

class Pic final : public IoDevice {
 public:
  void Reset(uint8_t mask) {
    imr = mask;
    irr = isr = lines = 0;
    read_isr = false;
    init_words_left = 0;
  }
  // Number of the highest-priority request that may be raised now, or -1. `extra` are
  // request bits from cascaded inputs (level, not latched).
  int Deliverable(uint8_t extra) const {
    unsigned pending = static_cast<uint8_t>((irr | extra) & ~imr);
    if (pending == 0) return -1;
    int level = __builtin_ctz(pending);
    // Fully nested: a level in service blocks itself and every lower-priority level.
    if (isr & ((2u << level) - 1)) return -1;
    return level;
  }
  void EndOfInterrupt() { isr &= static_cast<uint8_t>(isr - 1); }  // highest level in service
  uint8_t Read(uint16_t offset) override {
    if (offset == 1) return imr;
    return read_isr ? isr : irr;
  }
  void Write(uint16_t offset, uint8_t value) override;

  uint8_t imr = 0xFF, irr = 0, isr = 0, lines = 0;
  bool read_isr = false;
  int init_words_left = 0;
  bool needs_icw4 = false;
};

uint8_t VirtualRead(IoDevice* device, uint16_t offset) { return device->Read(offset); }
void VirtualWrite(IoDevice* device, uint16_t offset, uint8_t value) {
  device->Write(offset, value);
}

struct Hardware {
  Hardware() { Reset(); }
  void Reset() {
    detail::Bus& bus = detail::g_bus;
    bus.slot.fill(0);
    bus.decoders.fill(detail::Decoder{});
    decoders_used = 1;  // decoder 0 is the floating bus
    vectors.fill(nullptr);
    delivered.fill(0);
    master.Reset(0xF8);  // timer, keyboard and cascade unmasked
    slave.Reset(0xFF);
    detail::g_cpu_if = true;
    delivering = false;
    Attach(0x20, 2, &master, PicRead, PicWrite);
    Attach(0xA0, 2, &slave, PicRead, PicWrite);
    Refresh();
  }
  void Attach(uint16_t base, uint16_t count, IoDevice* device, PortReader read,
              PortWriter write) {
    detail::Bus& bus = detail::g_bus;
    uint16_t index = 0;
    for (uint16_t i = 1; i < decoders_used; ++i) {
      if (bus.decoders[i].device == device && bus.decoders[i].base == base) index = i;
    }
    if (index == 0) {
      for (uint16_t i = 1; i < decoders_used; ++i) {
        if (bus.decoders[i].device == nullptr) index = i;
      }
    }
    if (index == 0) {
      if (decoders_used == bus.decoders.size()) return;  // the bus is full: not decoded
      index = decoders_used++;
    }
    bus.decoders[index] = detail::Decoder{read, write, device, base};
    for (uint32_t p = base; p < uint32_t{base} + count && p <= 0xFFFF; ++p) {
      bus.slot[p] = static_cast<uint8_t>(index);
    }
  }
  void Detach(IoDevice* device) {
    detail::Bus& bus = detail::g_bus;
    for (auto& s : bus.slot) {
      if (bus.decoders[s].device == device) s = 0;
    }
    for (uint16_t i = 1; i < decoders_used; ++i) {
      if (bus.decoders[i].device == device) {
        bus.decoders[i] = detail::Decoder{};
      }
    }
  }
  // Keeps the one-branch test of the safe points in step with the flag, the latched
  // requests and the masks; called after each change of any of them.
  void Refresh() {
    detail::g_interrupt_due = detail::g_cpu_if && !delivering &&
                              ((master.irr & ~master.imr) | (slave.irr & ~slave.imr)) != 0;
  }
  bool AnyRequest() const { return (master.irr | slave.irr) != 0; }

  static uint8_t PicRead(IoDevice* device, uint16_t offset) {
    return static_cast<Pic*>(device)->Pic::Read(offset);
  }
  static void PicWrite(IoDevice* device, uint16_t offset, uint8_t value);

  uint16_t decoders_used = 1;
  std::array<InterruptHandler, 256> vectors{};
  std::array<uint64_t, 16> delivered{};
  Pic master, slave;
  bool delivering = false;
};

void Pic::Write(uint16_t offset, uint8_t value) {
  if (offset == 0 && value == kEoi) [[likely]] {  // what every handler ends with
    EndOfInterrupt();
    return;
  }
  if (offset == 1) {
    if (init_words_left > 0) {  // ICW2 (vector base), ICW3, ICW4: nothing to keep
      --init_words_left;
      return;
    }
    imr = value;
    return;
  }
  if (value & kIcw1) {
    imr = 0;
    isr = irr = 0;
    read_isr = false;
    needs_icw4 = (value & kIcw1NeedsIcw4) != 0;
    init_words_left = 1 + ((value & kIcw1Single) ? 0 : 1) + (needs_icw4 ? 1 : 0);
    return;
  }
  if (value & kOcw3) {
    if ((value & kOcw3ReadIsr) == kOcw3ReadIsr) read_isr = true;
    else if ((value & kOcw3ReadIsr) == kOcw3ReadIrr) read_isr = false;
    return;
  }
  if ((value & 0xE0) == kEoi) {
    EndOfInterrupt();
  } else if ((value & 0xE0) == kSpecificEoi) {
    isr &= static_cast<uint8_t>(~(1u << (value & 7)));
  }
}

// One machine per process, reached without a guard on every port access.
Hardware g_hardware;
inline Hardware& Hw() { return g_hardware; }

void Hardware::PicWrite(IoDevice* device, uint16_t offset, uint8_t value) {
  static_cast<Pic*>(device)->Pic::Write(offset, value);
  // Masks and requests may have changed; with the flag clear, whoever sets it refreshes.
  if (detail::g_cpu_if) Hw().Refresh();
}

}  // namespace

void AttachDevice(uint16_t base, uint16_t count, IoDevice* device) {
  if (device != nullptr) Hw().Attach(base, count, device, VirtualRead, VirtualWrite);
}

void AttachDevice(uint16_t base, uint16_t count, IoDevice* device, PortReader read,
                  PortWriter write) {
  if (device != nullptr) Hw().Attach(base, count, device, read, write);
}

void DetachDevice(IoDevice* device) {
  if (device != nullptr) Hw().Detach(device);
}

void detail::EnableAndDeliver() {
  detail::g_cpu_if = true;
  Hardware& hw = Hw();
  if (hw.AnyRequest() && !hw.delivering) {
    DeliverInterrupts();  // refreshes when it is done
  } else {
    hw.Refresh();
  }
}

InterruptHandler GetVector(uint8_t vector) { return Hw().vectors[vector]; }

void SetVector(uint8_t vector, InterruptHandler handler) { Hw().vectors[vector] = handler; }

void SetIrqLine(uint8_t irq, bool level) {
  if (irq > 15) [[unlikely]] return;
  Hardware& hw = Hw();
  Pic& pic = irq < 8 ? hw.master : hw.slave;
  uint8_t bit = static_cast<uint8_t>(1u << (irq & 7));
  bool was = (pic.lines & bit) != 0;
  if (level) {
    pic.lines |= bit;
    if (!was) pic.irr |= bit;  // a rising edge latches the request
  } else {
    pic.lines &= static_cast<uint8_t>(~bit);
    pic.irr &= static_cast<uint8_t>(~bit);  // withdrawn before it was acknowledged
  }
  if (detail::g_cpu_if) hw.Refresh();  // with the flag clear, whoever sets it refreshes
}

void DeliverInterrupts() {
  Hardware& hw = Hw();
  if (!detail::g_cpu_if || hw.delivering || !hw.AnyRequest()) return;
  hw.delivering = true;
  detail::g_interrupt_due = false;
  int n = 0;
  do {
    int irq;
    uint8_t vector;
    int s = hw.slave.irr != 0 ? hw.slave.Deliverable(0) : -1;
    int m = hw.master.Deliverable(s >= 0 ? 0x04 : 0x00);
    if (m < 0) break;
    if (m == 2 && s >= 0) {
      uint8_t bit = static_cast<uint8_t>(1u << s);
      hw.slave.irr &= static_cast<uint8_t>(~bit);
      hw.slave.isr |= bit;
      hw.master.isr |= 0x04;
      irq = 8 + s;
      vector = static_cast<uint8_t>(0x70 + s);
    } else {
      uint8_t bit = static_cast<uint8_t>(1u << m);
      hw.master.irr &= static_cast<uint8_t>(~bit);
      hw.master.isr |= bit;
      irq = m;
      vector = static_cast<uint8_t>(0x08 + m);
    }
    ++hw.delivered[irq];
    detail::g_cpu_if = false;  // INT clears the flag; IRET puts it back
    if (InterruptHandler handler = hw.vectors[vector]) [[likely]] {
      handler();
    } else {
      // The BIOS's default handler only acknowledges the request.
      if (irq >= 8) hw.slave.EndOfInterrupt();
      hw.master.EndOfInterrupt();
    }
    detail::g_cpu_if = true;
    // Served until nothing is latched (the usual case after one) or a runaway device has
    // had its share of this safe point.
  } while (hw.AnyRequest() && ++n < kMaxDeliveriesPerSafePoint);
  hw.delivering = false;
  hw.Refresh();
}

uint64_t InterruptsDelivered(uint8_t irq) { return irq < 16 ? Hw().delivered[irq] : 0; }

void ResetHardwareForTests() { Hw().Reset(); }

}  // namespace quillon::platform::pc
