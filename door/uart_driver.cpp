// The UART driver: opening and closing ports, the line and modem settings, the byte
// routines and the four interrupt handlers.
#include "door/uart_driver.h"

#include <new>

#include "platform/heap.h"
#include "platform/pc/bios.h"
#include "platform/pc/machine.h"
#include "platform/runtime.h"

namespace quillon::door {

namespace pc = platform::pc;
namespace heap = platform::heap;
namespace rt = platform::rt;

namespace {

// Register offsets.
constexpr uint16_t kRbr = 0, kThr = 0, kDll = 0, kIer = 1, kDlm = 1, kIir = 2, kFcr = 2,
                   kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kScr = 7;
// Transmitter-empty interrupts are left out here because an idle transmitter would otherwise keep
// requesting service. SendNext switches to kIerAll while bytes are going out, and ServiceInterrupt
// returns to this value when nothing more can be sent.
constexpr uint8_t kIerReceiveLineModem = 0x0D;  // received data, line status, modem status
constexpr uint8_t kIerAll = 0x0F;               // the same and transmitter empty
constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kMcrOut2 = 0x08;
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrThre = 0x20;
constexpr uint8_t kLsrTemt = 0x40;
constexpr uint8_t kIirNone = 0x01;
constexpr uint8_t kIirFifoBits = 0xC0;
constexpr uint16_t kPic1Command = 0x20, kPic1Mask = 0x21, kPic2Command = 0xA0, kPic2Mask = 0xA1;
constexpr uint8_t kEoi = 0x20;
constexpr uint16_t kMinBuffer = 10, kMaxBuffer = 65521;

// Indexed by the parity number 0 to 4: none, odd, even, mark, space, already shifted to bits 3 to
// 5 of the line control register. The switch in GetLine is the inverse and must change together
// with this table.
constexpr uint8_t kParityCodes[5] = {0x00, 0x08, 0x18, 0x28, 0x38};
constexpr uint8_t kDataCodes[4] = {0x00, 0x01, 0x02, 0x03};

// State shared by all ports. The arrays base, irq and vector are indexed by slot and supply the
// hardware resources at opening, while registry and handler_in_use track what open ports occupy.
// For these default IRQs the vector is the IRQ plus 8, so IRQ 4 goes with 0x0C.
struct DriverState {
  uint16_t status = 0;
  uint8_t com34 = 2;
  std::array<uint16_t, 8> base = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x4220, 0x4228, 0x5220, 0x5228};
  std::array<uint8_t, 8> irq = {4, 3, 4, 3, 3, 3, 3, 3};
  std::array<uint8_t, 8> vector = {0x0C, 0x0B, 0x0C, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B};
  std::array<PortRecord*, 33> registry{};  // entries 1 to 32
  std::array<bool, 5> handler_in_use{};    // handlers 1 to 4
  std::array<pc::InterruptHandler, 5> entry_points{};
  DriverTable table{};
  bool started = false;
};

DriverState g_state;
inline DriverState& TheDriver() { return g_state; }

// Kept outside DriverState so that ResetDriverForTests does not clear it. A second installation
// would save DriverExit as its own predecessor.
bool g_exit_installed = false;
rt::ExitProc g_previous_exit = nullptr;

uint8_t Rd(const PortRecord* r, uint16_t reg) { return pc::In(static_cast<uint16_t>(r->base + reg)); }
void Wr(const PortRecord* r, uint16_t reg, uint8_t v) { pc::Out(static_cast<uint16_t>(r->base + reg), v); }

// Both presence tests of the opening: the always-zero bits, and an IER that keeps a 0.
bool UartPresent(uint16_t base) {
  if (pc::In(static_cast<uint16_t>(base + kIer)) & 0xF0) return false;
  if (pc::In(static_cast<uint16_t>(base + kIir)) & 0x30) return false;
  if (pc::In(static_cast<uint16_t>(base + kMcr)) & 0xE0) return false;
  // The interrupt enable register is put back whatever the outcome, so probing does not change
  // which interrupts the chip may raise.
  uint8_t saved = pc::In(static_cast<uint16_t>(base + kIer));
  pc::Out(static_cast<uint16_t>(base + kIer), 0);
  bool ok = pc::In(static_cast<uint16_t>(base + kIer)) == 0;
  pc::Out(static_cast<uint16_t>(base + kIer), saved);
  return ok;
}

// Reading the line status register clears its error bits in the chip. They are collected in
// lsr_shadow so that an error seen while polling still reaches the next GetChar.
uint8_t ReadLsr(PortRecord* r) {
  uint8_t lsr = Rd(r, kLsr);
  r->lsr_shadow |= lsr;
  return lsr;
}

// Busy wait without a time limit: it returns only once the holding register is empty. It may run
// with interrupts off, so it polls the chip and depends on no handler.
void WaitThre(PortRecord* r) {
  while (!(ReadLsr(r) & kLsrThre)) {
  }
}

// Sends the byte at the transmit read position unless a flow condition holds it.
void SendNext(PortRecord* r) {
  // A watched line holds the transmitter when its level differs from the expected one. Watching
  // CTS for high gives watched_lines and expected_levels 0x10; with CTS low the XOR leaves 0x10
  // and the byte stays queued, and a later modem status interrupt tries again.
  if ((r->msr_shadow ^ r->expected_levels) & r->watched_lines) {
    r->hold_reason = 1;
    return;
  }
  // Reason 2 lasts until ReceiveByte sees the XON character and calls here again. On both early
  // returns tx_idle, tx_count and tx_read stay as they were, so no byte is lost.
  if (r->soft_flow && r->tx_held_xoff) {
    r->hold_reason = 2;
    return;
  }
  // The transmitter-empty interrupt must be enabled while a byte is in flight, since that
  // interrupt fetches the following byte. tx_idle stays false until it arrives, which keeps
  // PutChar from sending a second time.
  Wr(r, kIer, kIerAll);
  r->tx_int_on = true;
  uint8_t byte = *r->tx_read;
  r->tx_idle = false;
  WaitThre(r);
  Wr(r, kThr, byte);
  r->hold_reason = 0;
  --r->tx_count;
  if (++r->tx_read == r->tx_end) r->tx_read = r->tx_buffer;
}

// Sets the flow lines to their "hold" level (lowered when active high).
void HoldReceiveLines(PortRecord* r) {
  // Each flow line takes the opposite of its active level. With flow_lines 0x03 and active_levels
  // 0x01, holding clears bit 0 and sets bit 1; ReleaseReceiveLines does the reverse. Bits outside
  // flow_lines keep their value.
  r->mcr_shadow = static_cast<uint8_t>((r->mcr_shadow & ~r->flow_lines) |
                                       (r->flow_lines & ~r->active_levels));
  r->rx_held_lines = true;
  Wr(r, kMcr, r->mcr_shadow);
}

// Counterpart of HoldReceiveLines, called from GetChar once the buffer has drained below
// low_water. active_levels is merged in unmasked, so it may only contain bits that are also in
// flow_lines.
void ReleaseReceiveLines(PortRecord* r) {
  r->mcr_shadow = static_cast<uint8_t>((r->mcr_shadow & ~r->flow_lines) | r->active_levels);
  Wr(r, kMcr, r->mcr_shadow);
  r->rx_held_lines = false;
}

// Runs inside the interrupt handler for each byte taken from the chip. Flow characters are
// consumed here and never enter the buffer; other bytes may first trigger a stop signal to the
// sender and are then stored or counted as overflow.
void ReceiveByte(PortRecord* r, uint8_t c) {
  r->received = c;
  if (r->soft_flow) {
    // The top bit is ignored in the comparison, so with xoff_char 0x13 both 0x13 and 0x93 stop the
    // transmitter.
    uint8_t low = c & 0x7F;
    if (low == r->xoff_char) {
      r->tx_held_xoff = true;
      return;
    }
    if (low == r->xon_char) {
      r->tx_held_xoff = false;
      if (r->tx_count > 0) SendNext(r);
      return;
    }
    // xoff_sent limits this to one XOFF per filling; GetChar clears it when it sends the XON. The
    // character goes straight to the chip, past the transmit buffer, because queued data might
    // itself be held.
    if (r->rx_count >= r->xoff_threshold && !r->xoff_sent) {
      r->xoff_sent = true;
      WaitThre(r);
      Wr(r, kThr, r->xoff_char);
    }
  }
  // Tested before the byte is stored, so the lines drop on the first byte that arrives with
  // high_water bytes already waiting. The room above that mark takes what the sender still has
  // under way.
  if (r->flow_lines && r->rx_count >= r->high_water) HoldReceiveLines(r);
  if (r->rx_count < r->rx_size) {
    *r->rx_write = c;
    if (++r->rx_write == r->rx_end) r->rx_write = r->rx_buffer;
    ++r->rx_count;
  } else {
    // When the buffer is full the new byte is dropped and the older ones are kept. GetChar reports
    // the count as a single error and resets it.
    ++r->overflow;
  }
}

// Common body of the four handlers. It serves every pending cause of the chip in one run,
// acknowledges the interrupt controllers and then re-arms the chip's interrupt output.
void ServiceInterrupt(PortRecord* r) {
  if (r == nullptr) {  // a port closed under a pending request: acknowledge only
    pc::Out(kPic2Command, kEoi);
    pc::Out(kPic1Command, kEoi);
    return;
  }
  uint8_t iir = Rd(r, kIir);
  while (!(iir & kIirNone)) {
    // Only bits 1 and 2 choose the cause: 6 is line status, 4 received data, 2 transmitter empty,
    // 0 modem status. The FIFO timeout code 0x0C also gives 4 under this mask, so leftover bytes
    // below the trigger level are read as ordinary data.
    switch (iir & 0x06) {
      case 0x06:
        r->lsr_shadow |= Rd(r, kLsr);
        break;
      case 0x04:
        ReceiveByte(r, Rd(r, kRbr));
        if ((iir & kIirFifoBits) == kIirFifoBits) {  // empty the FIFO in this interrupt
          while (ReadLsr(r) & kLsrDataReady) ReceiveByte(r, Rd(r, kRbr));
        }
        break;
      case 0x02:
        r->tx_idle = true;
        ReadLsr(r);
        // If a hold condition appears only now, SendNext records it and sends nothing. The next
        // transmitter-empty interrupt then finds hold_reason set and switches this source off.
        if (r->tx_count > 0 && r->hold_reason == 0) {
          SendNext(r);
        } else {
          Wr(r, kIer, kIerReceiveLineModem);
          r->tx_int_on = false;
        }
        break;
      case 0x00: {
        uint8_t msr = Rd(r, kMsr);
        // Reading the modem status clears its change bits in the chip, so the bits in 0x0B are
        // carried over from earlier reads while the line levels are taken fresh. A shadow of 0x11
        // and a new value of 0x20 give 0x21.
        r->msr_shadow = static_cast<uint8_t>(msr | (r->msr_shadow & 0x0B));
        // A changed line may have lifted a hold, and with the transmitter idle no other interrupt
        // would resume the queue. SendNext checks the conditions again itself.
        if (r->tx_count > 0) SendNext(r);
        break;
      }
    }
    iir = Rd(r, kIir);
  }
  // An IRQ from 8 to 15 passes through both controllers, so both need the end-of-interrupt
  // command; for lower IRQs only the first is involved.
  if (r->options & kOptSecondController) pc::Out(kPic2Command, kEoi);
  pc::Out(kPic1Command, kEoi);
  if (!r->skip_rearm) {  // a condition still pending raises a fresh edge
    uint8_t ier = Rd(r, kIer);
    Wr(r, kIer, 0);
    Wr(r, kIer, ier);
  }
}

// An interrupt vector carries no argument, so each handler number gets its own instance, and the
// number selects the registry entry. This requires a port's handler and registry entry to be
// equal, which OpenPortRecord brings about.
template <int K>
void HandlerEntry() {
  ServiceInterrupt(TheDriver().registry[K]);
}

// Finds the mask register and bit for an IRQ. IRQ 4 gives port 0x21 with mask 0x10; IRQ 10 gives
// port 0xA1 with mask 0x04. The caller must keep irq at 15 or below.
void ControllerFor(uint8_t irq, uint16_t& port, uint8_t& mask) {
  if (irq < 8) {
    port = kPic1Mask;
    mask = static_cast<uint8_t>(1u << irq);
  } else {
    port = kPic2Mask;
    mask = static_cast<uint8_t>(1u << (irq - 8));
  }
}

// Releases the registry entry, the handler and all memory, and clears the caller's pointer. It
// does not touch the chip or the vector, so those must be dealt with first. The destructor is
// called by hand because the record was built by placement new in heap memory.
void FreeRecord(PortRecord*& record) {
  PortRecord* r = record;
  record = nullptr;
  DriverState& s = TheDriver();
  if (r->registry_entry >= 1 && r->registry_entry <= 32 && s.registry[r->registry_entry] == r) {
    s.registry[r->registry_entry] = nullptr;
  }
  if (r->handler >= 1 && r->handler <= 4) s.handler_in_use[r->handler] = false;
  heap::Free(r->rx_buffer);
  heap::Free(r->tx_buffer);
  r->~PortRecord();
  heap::Free(r);
}

// The previous exit procedure is put back first, so the chain continues past this driver. Each
// port still open is then closed through its own record, which returns its vector before the
// program is gone.
void DriverExit() {
  rt::SetExitProcedure(g_previous_exit);
  DriverState& s = TheDriver();
  for (int entry = 1; entry <= 32; ++entry) {
    if (s.registry[entry] != nullptr) s.registry[entry]->close(s.registry[entry]);
  }
}

void NoDriver() { TheDriver().status = kPortNoDriver; }

// Builds the driver state on first use; later calls return at once. The entry points that can come
// first, such as OpenPortRecord, SetPortResources and Drivers, call it themselves.
void Startup() {
  DriverState& s = TheDriver();
  if (s.started) return;
  s.started = true;
  pc::ConfigureMachine();
  s.table = DefaultDriverTable();
  s.registry.fill(nullptr);
  s.table = DriverTable{OpenPort,          OpenPortRecord,       ClosePort,
                        SetLine,           GetLine,              SetModemControl,
                        GetModemControl,   GetChar,              PeekChar,
                        PutChar,           StartTransmit,        CharReady,
                        TransmitReady,     SendBreak,            ActivateInterrupts,
                        DeactivateInterrupts, SaveUartState,     RestoreUartState,
                        ReportError,       SetPortResources,     PutChar};
  s.entry_points = {nullptr, HandlerEntry<1>, HandlerEntry<2>, HandlerEntry<3>, HandlerEntry<4>};
  s.handler_in_use.fill(false);
  if (!g_exit_installed) {
    g_exit_installed = true;
    g_previous_exit = rt::ExitProcedure();
    rt::SetExitProcedure(DriverExit);
  }
}

// Chooses resources for slots 2 and 3 at every opening. Selection 0 is the PS/2 layout, 1 the AT
// layout, and 2 asks IsPs2Machine. These overwrite values from SetPortResources; selection 3
// leaves the table alone.
void ApplyCom3Com4(uint8_t slot) {
  DriverState& s = TheDriver();
  uint8_t sel = s.com34;
  if (sel == 3) return;
  if (sel == 2) sel = IsPs2Machine() ? 0 : 1;
  if (sel == 0) {
    s.base[slot] = slot == 2 ? 0x3220 : 0x3228;
    s.irq[slot] = 3;
    s.vector[slot] = 0x0B;
  } else if (sel == 1) {
    s.base[slot] = slot == 2 ? 0x3E8 : 0x2E8;
    s.irq[slot] = slot == 2 ? 4 : 3;
    s.vector[slot] = slot == 2 ? 0x0C : 0x0B;
  }
}

}  // namespace

const char* UartTypeName(uint8_t type) {
  switch (type) {
    case kNoUart: return "No UART";
    case k8250B: return "8250B";
    case k8250A16450: return "8250A/16450";
    case k16550: return "16550";
    case k16550A: return "16550A";
  }
  return "No UART";
}

void DefaultErrorHook(void*, uint16_t) {}
bool DefaultAbortHook() { return false; }

uint16_t PortStatus() { return TheDriver().status; }
void SetPortStatus(uint16_t status) { TheDriver().status = status; }

uint8_t Com3Com4Selection() { return TheDriver().com34; }
void SetCom3Com4Selection(uint8_t selection) { TheDriver().com34 = selection; }

bool IsPs2Machine() {
  if (pc::bios::ModelByte() > 0xFC) return false;
  std::array<uint8_t, 8> table{};
  if (!pc::bios::SystemConfiguration(table)) return false;
  uint8_t model = table[2], submodel = table[3];
  // Bytes 2 and 3 of the BIOS table are model and submodel. Model 0xFC is shared by AT and PS/2
  // machines, so the submodel decides: 0xFC with 4 counts as PS/2, 0xFC with 1 does not.
  return !(submodel & 0x80) && (model < 0xFC || (model == 0xFC && submodel > 3));
}

// Allocates and registers a port, takes over its vector and enables its interrupts, leaving the
// line settings as found in the chip. On failure record stays null, everything acquired is
// released and the status tells the reason.
void OpenPortRecord(PortRecord*& record, uint8_t slot, uint16_t rx_size, uint16_t tx_size) {
  Startup();
  DriverState& s = TheDriver();
  s.status = 0;
  record = nullptr;
  if (rx_size < kMinBuffer || rx_size > kMaxBuffer || tx_size < kMinBuffer ||
      tx_size > kMaxBuffer) {
    s.status = kPortBadSize;
    return;
  }
  if (slot > 7) {
    s.status = kPortBadArgument;
    return;
  }
  void* raw = heap::Allocate(sizeof(PortRecord));
  uint8_t* rx = static_cast<uint8_t*>(heap::Allocate(rx_size));
  uint8_t* tx = static_cast<uint8_t*>(heap::Allocate(tx_size));
  // All three allocations are attempted before this one check, so a single failure releases
  // whatever the others obtained.
  if (raw == nullptr || rx == nullptr || tx == nullptr) {
    heap::Free(raw);
    heap::Free(rx);
    heap::Free(tx);
    s.status = kPortNoMemory;
    return;
  }
  PortRecord* r = new (raw) PortRecord{};
  r->rx_buffer = rx;
  r->tx_buffer = tx;
  if (slot == 2 || slot == 3) ApplyCom3Com4(slot);
  r->slot = slot;
  r->base = s.base[slot];
  r->vector = s.vector[slot];
  uint16_t failure = 0;
  if (!UartPresent(r->base)) failure = kPortNoUart;
  else if (s.irq[slot] > 15) failure = kPortBadArgument;  // no controller serves it
  if (failure == 0) {
    // Must come before SetVector below: the saved area includes the old vector, which ClosePort
    // puts back.
    SaveUartState(r, r->saved);
    uint8_t entry = 0, handler = 0;
    // Both searches take the lowest free number, and FreeRecord gives both back together, so entry
    // and handler come out equal. HandlerEntry relies on that. With four handlers, a fifth
    // simultaneous port fails even though registry entries remain.
    for (uint8_t e = 1; e <= 32 && entry == 0; ++e) {
      if (s.registry[e] == nullptr) entry = e;
    }
    for (uint8_t h = 1; h <= 4 && handler == 0; ++h) {
      if (!s.handler_in_use[h]) handler = h;
    }
    if (entry == 0 || handler == 0) failure = kPortNoHandler;
    else {
      s.handler_in_use[handler] = true;
      pc::SetVector(r->vector, s.entry_points[handler]);
      r->registry_entry = entry;
      r->handler = handler;
      s.registry[entry] = r;
    }
  }
  if (failure != 0) {
    PortRecord* doomed = r;
    FreeRecord(doomed);
    s.status = failure;
    return;
  }
  r->soft_flow = false;
  r->xon_char = 0x11;
  r->xoff_char = 0x13;
  r->flow_lines = r->watched_lines = r->active_levels = r->expected_levels = 0;
  r->hold_reason = 0;
  r->rx_buffer_present = true;
  r->rx_size = rx_size;
  r->tx_size = tx_size;
  r->rx_count = r->tx_count = 0;
  r->rx_write = r->rx_read = rx;
  r->rx_end = rx + rx_size;
  r->tx_write = r->tx_read = tx;
  r->tx_end = tx + tx_size;
  r->options = 0x77;
  r->tx_idle = true;
  r->buffered_tx = true;
  r->tx_int_on = false;
  r->overflow = 0;
  r->close = ClosePort;
  r->error_hook = DefaultErrorHook;
  r->abort_hook = DefaultAbortHook;
  r->strip_error_class = false;
  r->skip_rearm = UartType(r->base, false) == k8250B;
  uint32_t baud;
  uint8_t parity, data, stop;
  GetLine(r, true, baud, parity, data, stop);
  r->lcr_shadow = 0;
  bool dtr, rts;
  // Called for its side effect: DTR and RTS that are already on enter mcr_shadow, so the register
  // write in DeactivateInterrupts does not drop them.
  GetModemControl(r, dtr, rts);
  // Needed before DeactivateInterrupts, which uses the record's irq to find the controller mask.
  r->irq = s.irq[slot];
  DeactivateInterrupts(r, false);
  // No vector is installed here because it was set when the handler was chosen.
  ActivateInterrupts(r, false);
  s.status = 0;
  record = r;
}

void OpenPort(PortRecord*& record, uint8_t slot, uint32_t baud, uint8_t parity,
              uint8_t data_bits, uint8_t stop_bits, uint16_t rx_size, uint16_t tx_size,
              uint16_t options) {
  OpenPortRecord(record, slot, rx_size, tx_size);
  if (TheDriver().status != 0) return;
  SetLine(record, baud, parity, data_bits, stop_bits);
  if (TheDriver().status != 0) {
    // DeactivateInterrupts resets the status, so the reason for the failure is kept aside and put
    // back last.
    uint16_t error = TheDriver().status;
    DeactivateInterrupts(record, true);
    FreeRecord(record);
    TheDriver().status = error;
    return;
  }
  // ActivateInterrupts has already recorded whether the IRQ belongs to the second controller.
  // Replacing the options outright would lose that bit, and the handler would leave that
  // controller unacknowledged.
  record->options =
      static_cast<uint16_t>(options | (record->options & kOptSecondController));
  bool raise = (options & kOptRaiseOnOpen) != 0;
  SetModemControl(record, raise, raise);
}

void ClosePort(PortRecord*& record) {
  TheDriver().status = 0;
  if (record == nullptr) return;
  PortRecord* r = record;
  DeactivateInterrupts(r, false);
  if (r->options & kOptRestoreOnClose) {
    RestoreUartState(r, r->saved);
  } else {
    pc::SetVector(r->vector, r->saved.vector);
    Wr(r, kMcr, static_cast<uint8_t>(Rd(r, kMcr) & ~kMcrOut2));
  }
  // Comes after the restore, which may have raised DTR and RTS again from the saved modem control
  // value.
  if (r->options & kOptDropOnClose) Wr(r, kMcr, 0);
  Rd(r, kLsr);
  Rd(r, kMsr);
  Rd(r, kRbr);
  Rd(r, kIir);
  FreeRecord(r);
  record = nullptr;
  TheDriver().status = 0;
}

// Programs speed and format; a baud of 0 changes the format only. Invalid arguments are rejected
// before any register is written, and the status set by ReportError is what OpenPort checks.
void SetLine(PortRecord* r, uint32_t baud, uint8_t parity, uint8_t data_bits,
             uint8_t stop_bits) {
  TheDriver().status = 0;
  if (baud != 0 && (baud < 110 || baud > 115200)) {
    ReportError(kReported + kPortBadBaud, r);
    return;
  }
  // The code tables have these rows only; anything else would program a line nobody asked for.
  if (parity > 4 || data_bits < 5 || data_bits > 8 || stop_bits < 1 || stop_bits > 2) {
    ReportError(kReported + kPortBadArgument, r);
    return;
  }
  if (baud != 0) {
    bool flag = pc::DisableInterrupts();
    // The divisor is rounded down: 9600 gives 12, and 110 gives 1047, written as low byte 0x17 and
    // high byte 0x04. While the divisor latch bit is set, offsets 0 and 1 reach the divisor
    // instead of data and interrupt enable, so interrupts stay off.
    uint32_t divisor = 115200 / baud;
    Wr(r, kLcr, kLcrDlab);
    Wr(r, kDll, static_cast<uint8_t>(divisor & 0xFF));
    Wr(r, kDlm, static_cast<uint8_t>(divisor >> 8));
    Wr(r, kLcr, r->lcr_shadow);
    pc::RestoreInterrupts(flag);
    r->baud = baud;
  }
  // Seven data bits, even parity and two stop bits give 0x18, 0x02 and 0x04, together 0x1E.
  r->lcr_shadow = static_cast<uint8_t>(kParityCodes[parity] | kDataCodes[data_bits - 5] |
                                       (stop_bits == 2 ? 0x04 : 0x00));
  Wr(r, kLcr, r->lcr_shadow);
  r->parity = parity;
  r->data_bits = data_bits;
  r->stop_bits = stop_bits;
  if (baud != 0) {
    r->lsr_shadow = Rd(r, kLsr);
    r->msr_shadow = Rd(r, kMsr);
    Rd(r, kRbr);
    Rd(r, kIir);
  }
}

// With from_uart the chip's registers are decoded into the record first; otherwise the values last
// recorded are returned without touching the hardware.
void GetLine(PortRecord* r, bool from_uart, uint32_t& baud, uint8_t& parity,
             uint8_t& data_bits, uint8_t& stop_bits) {
  TheDriver().status = 0;
  if (from_uart) {
    bool flag = pc::DisableInterrupts();
    // Waits until the last byte has left the shift register before the divisor latch is opened.
    // Interrupts are off during this wait, so its length depends on the line speed.
    while (!(ReadLsr(r) & kLsrTemt)) {
    }
    uint8_t lcr = Rd(r, kLcr);
    Wr(r, kLcr, kLcrDlab);
    uint16_t divisor = static_cast<uint16_t>(Rd(r, kDll) | (Rd(r, kDlm) << 8));
    Wr(r, kLcr, lcr);
    pc::RestoreInterrupts(flag);
    // A divisor of 12 gives 9600. Zero is mapped to 115200 to avoid dividing by it.
    r->baud = divisor == 0 ? 115200 : 115200 / divisor;
    r->data_bits = static_cast<uint8_t>((lcr & 3) + 5);
    r->stop_bits = (lcr & 4) ? 2 : 1;
    switch ((lcr >> 3) & 7) {
      case 1: r->parity = 1; break;
      case 3: r->parity = 2; break;
      case 5: r->parity = 3; break;
      case 7: r->parity = 4; break;
      default: r->parity = 0; break;
    }
  }
  baud = r->baud;
  parity = r->parity;
  data_bits = r->data_bits;
  stop_bits = r->stop_bits;
}

void SetModemControl(PortRecord* r, bool dtr, bool rts) {
  TheDriver().status = 0;
  // The whole register is rebuilt, with OUT2 always on because on a PC it connects the chip's
  // interrupt output to the controller.
  r->mcr_shadow = static_cast<uint8_t>(kMcrOut2 | (dtr ? 0x01 : 0) | (rts ? 0x02 : 0));
  Wr(r, kMcr, r->mcr_shadow);
}

void GetModemControl(PortRecord* r, bool& dtr, bool& rts) {
  TheDriver().status = 0;
  uint8_t mcr = Rd(r, kMcr);
  dtr = (mcr & 0x01) != 0;
  rts = (mcr & 0x02) != 0;
  r->mcr_shadow |= static_cast<uint8_t>(mcr & 0x03);
}

// Takes the oldest byte from the receive buffer. A pending line error is reported through the
// status but the byte is still returned; 0xFF with a receive-empty error means there was none.
// Reading also lets a stopped sender continue.
uint8_t GetChar(PortRecord* r) {
  TheDriver().status = 0;
  if (r->rx_count == 0) {
    ReportError(kReported + kPortReceiveEmpty, r);
    return 0xFF;
  }
  uint8_t c = *r->rx_read;
  if (++r->rx_read == r->rx_end) r->rx_read = r->rx_buffer;
  --r->rx_count;  // one step; only the program moves the read position
  // One error is reported per call, in the order overrun, parity, framing. Clearing 0x0E drops all
  // three, and a buffer overflow waits for a later call that finds no line error.
  uint16_t error = 0;
  if (r->lsr_shadow & 0x02) error = kPortOverrun;
  else if (r->lsr_shadow & 0x04) error = kPortParity;
  else if (r->lsr_shadow & 0x08) error = kPortFraming;
  if (error != 0) {
    r->lsr_shadow &= static_cast<uint8_t>(~0x0E);
  } else if (r->overflow > 0) {
    error = kPortBufferFull;
    r->overflow = 0;
  }
  if (error != 0) ReportError(static_cast<uint16_t>(kReported + error), r);
  if (r->flow_lines && r->rx_held_lines && r->rx_count < r->low_water) ReleaseReceiveLines(r);
  // The XON is sent only if an XOFF went out before. A lower xon_threshold than xoff_threshold
  // keeps the two from alternating on every byte.
  if (r->soft_flow && r->xoff_sent && r->rx_count < r->xon_threshold) {
    r->xoff_sent = false;
    WaitThre(r);
    Wr(r, kThr, r->xon_char);
  }
  return c;
}

// Looks at the n-th waiting byte, counted from 1, without removing it or handling line errors.
uint8_t PeekChar(PortRecord* r, uint16_t n) {
  TheDriver().status = 0;
  if (n == 0) {
    ReportError(kReported + kPortBadArgument, r);
    return 0xFF;
  }
  if (n > r->rx_count) {
    ReportError(kReported + kPortReceiveEmpty, r);
    return 0xFF;
  }
  // With a buffer of 10, a read position of 8 and n of 4, the offset is 11 and wraps to 1. One
  // subtraction is enough because n is at most rx_count.
  size_t offset = static_cast<size_t>(r->rx_read - r->rx_buffer) + (n - 1);
  if (offset >= r->rx_size) offset -= r->rx_size;
  return r->rx_buffer[offset];
}

// In buffered mode the byte is queued and the interrupt handler does the rest; otherwise it goes
// directly to the chip if the holding register is empty. A full buffer or busy chip gives an error
// and the byte is not taken.
void PutChar(PortRecord* r, uint8_t byte) {
  TheDriver().status = 0;
  if (r->buffered_tx) {
    if (r->tx_count >= r->tx_size) {
      ReportError(kReported + kPortBufferFull, r);
      return;
    }
    // The handler also changes tx_count and tx_read, so queueing and a possible first send must
    // not be interrupted. The full test above can stand outside, as the handler only lowers the
    // count.
    bool flag = pc::DisableInterrupts();
    *r->tx_write = byte;
    if (++r->tx_write == r->tx_end) r->tx_write = r->tx_buffer;
    ++r->tx_count;
    if (r->tx_idle) SendNext(r);
    pc::RestoreInterrupts(flag);
  } else if (ReadLsr(r) & kLsrThre) {
    Wr(r, kThr, byte);
  } else {
    ReportError(kReported + kPortBufferFull, r);
  }
}

// Restarts the queue when the transmitter is idle with bytes waiting. Flow conditions still apply,
// so nothing may be sent.
void StartTransmit(PortRecord* r) {
  TheDriver().status = 0;
  bool flag = pc::DisableInterrupts();
  if (r->tx_idle && r->tx_count > 0) SendNext(r);
  pc::RestoreInterrupts(flag);
}

bool CharReady(PortRecord* r) {
  TheDriver().status = 0;
  return r->rx_count > 0;
}

bool TransmitReady(PortRecord* r) {
  TheDriver().status = 0;
  if (r->buffered_tx) return r->tx_count < r->tx_size;
  return (ReadLsr(r) & kLsrThre) != 0;
}

// The zero byte serves as a timer: the break bit is set while it is shifted out and removed when
// the transmitter is completely empty, so the break lasts about one character at the current
// speed.
void SendBreak(PortRecord* r) {
  TheDriver().status = 0;
  bool flag = pc::DisableInterrupts();
  WaitThre(r);
  Wr(r, kThr, 0x00);
  uint8_t lcr = Rd(r, kLcr);
  Wr(r, kLcr, static_cast<uint8_t>(lcr | kLcrBreak));
  while (!(ReadLsr(r) & kLsrTemt)) {
  }
  Wr(r, kLcr, lcr);
  pc::RestoreInterrupts(flag);
}

void ActivateInterrupts(PortRecord* r, bool install_vector) {
  TheDriver().status = 0;
  bool flag = pc::DisableInterrupts();
  r->ier_shadow = kIerReceiveLineModem;
  Wr(r, kIer, 0);
  Wr(r, kIer, kIerReceiveLineModem);
  // Reading these four registers clears conditions left from before, so the first interrupt
  // reflects new activity.
  r->lsr_shadow = Rd(r, kLsr);
  r->msr_shadow = Rd(r, kMsr);
  Rd(r, kRbr);
  Rd(r, kIir);
  r->irq = TheDriver().irq[r->slot];
  uint16_t port;
  uint8_t mask;
  ControllerFor(r->irq, port, mask);
  if (r->irq < 8) r->options &= static_cast<uint16_t>(~kOptSecondController);
  else r->options |= kOptSecondController;
  if (install_vector) pc::SetVector(r->vector, TheDriver().entry_points[r->handler]);
  pc::Out(port, static_cast<uint8_t>(pc::In(port) & ~mask));
  // The second controller reports through IRQ 2 of the first, so that input must be unmasked as
  // well.
  if (r->irq >= 8) pc::Out(kPic1Mask, static_cast<uint8_t>(pc::In(kPic1Mask) & ~0x04));
  r->mcr_shadow = static_cast<uint8_t>(Rd(r, kMcr) | kMcrOut2);
  Wr(r, kMcr, r->mcr_shadow);
  r->tx_idle = true;
  r->tx_int_on = false;
  pc::RestoreInterrupts(flag);
}

// Shuts off the port's interrupts at OUT2, in the chip and at the controller, and clears pending
// conditions. The old vector is put back only on request, since OpenPortRecord calls this while
// keeping its new one.
void DeactivateInterrupts(PortRecord* r, bool restore_vector) {
  TheDriver().status = 0;
  bool flag = pc::DisableInterrupts();
  r->mcr_shadow &= static_cast<uint8_t>(~kMcrOut2);
  Wr(r, kMcr, r->mcr_shadow);
  Wr(r, kIer, 0);
  Rd(r, kLsr);
  Rd(r, kMsr);
  Rd(r, kRbr);
  Rd(r, kIir);
  uint16_t port;
  uint8_t mask;
  ControllerFor(r->irq, port, mask);
  pc::Out(port, static_cast<uint8_t>(pc::In(port) | mask));
  if (restore_vector) pc::SetVector(r->vector, r->saved.vector);
  pc::RestoreInterrupts(flag);
}

// Records the registers by position: 1 interrupt enable, 2 modem control, 3 line control, 4 and 5
// divisor, 6 interrupt identification on a 16550A. RestoreUartState reads the same positions.
void SaveUartState(PortRecord* r, UartStateArea& area) {
  TheDriver().status = 0;
  bool flag = pc::DisableInterrupts();
  area.bytes.fill(0);
  area.bytes[1] = Rd(r, kIer);
  area.bytes[2] = Rd(r, kMcr);
  uint8_t lcr = Rd(r, kLcr);
  area.bytes[3] = lcr;
  Wr(r, kLcr, static_cast<uint8_t>(lcr | kLcrDlab));
  area.bytes[4] = Rd(r, kDll);
  area.bytes[5] = Rd(r, kDlm);
  Wr(r, kLcr, lcr);
  uint8_t iir = Rd(r, kIir);  // read before the type probe rewrites the FIFO control
  if (UartType(r->base, false) == k16550A) area.bytes[6] = iir;
  area.vector = pc::GetVector(r->vector);
  pc::RestoreInterrupts(flag);
}

void RestoreUartState(PortRecord* r, const UartStateArea& area) {
  TheDriver().status = 0;
  bool flag = pc::DisableInterrupts();
  Wr(r, kLcr, kLcrDlab);
  Wr(r, kDll, area.bytes[4]);
  Wr(r, kDlm, area.bytes[5]);
  Wr(r, kLcr, area.bytes[3]);
  Wr(r, kMcr, area.bytes[2]);
  Wr(r, kIer, area.bytes[1]);
  if (UartType(r->base, false) == k16550A) {
    // The FIFO control register cannot be read back, so only its on or off state is known from the
    // saved identification bits. When it was on, it returns with a trigger level of 8.
    SetFifo(r->base, (area.bytes[6] & kIirFifoBits) == kIirFifoBits, 8);
  }
  pc::SetVector(r->vector, area.vector);
  pc::RestoreInterrupts(flag);
}

void ReportError(uint16_t error, PortRecord* r) {
  DriverState& s = TheDriver();
  s.status = error;
  if (r == nullptr) return;
  // The hook receives the full error code; the class is stripped from the status only afterwards.
  if (r->error_hook != DefaultErrorHook && r->error_hook != nullptr) {
    r->error_hook(r->error_hook_data, error);
  }
  if (r->strip_error_class) s.status = static_cast<uint16_t>(s.status % kReported);
}

// A zero argument keeps the current value, and a slot above 7 is ignored. An open port keeps the
// base and vector copied at opening, whereas ActivateInterrupts reads the irq from this table
// again.
void SetPortResources(uint8_t slot, uint16_t base, uint8_t irq, uint8_t vector) {
  Startup();
  DriverState& s = TheDriver();
  s.status = 0;
  if (slot > 7) return;
  if (base != 0) s.base[slot] = base;
  if (irq != 0) s.irq[slot] = irq;
  if (vector != 0) s.vector[slot] = vector;
}

uint8_t UartType(uint16_t base, bool presence_test) {
  TheDriver().status = 0;
  if (presence_test && !UartPresent(base)) return kNoUart;
  // The 8250B has no scratch register, so a value that does not read back identifies it.
  pc::Out(static_cast<uint16_t>(base + kScr), 0xF0);
  if (pc::In(static_cast<uint16_t>(base + kScr)) != 0xF0) return k8250B;
  uint8_t old_iir = pc::In(static_cast<uint16_t>(base + kIir));
  // Turns the FIFO on as a trial; the top two identification bits then show which chip answers. If
  // it was off before, it is switched off again below.
  pc::Out(static_cast<uint16_t>(base + kFcr), 0xC1);
  uint8_t new_iir = pc::In(static_cast<uint16_t>(base + kIir));
  if ((old_iir & kIirFifoBits) != kIirFifoBits) {
    pc::Out(static_cast<uint16_t>(base + kFcr), 0x01);
    pc::Out(static_cast<uint16_t>(base + kFcr), 0x00);
  }
  switch (new_iir >> 6) {
    case 2: return k16550;
    case 3: return k16550A;
    default: return k8250A16450;  // 1 is no known chip; treated as one without FIFO
  }
}

void SetFifo(uint16_t base, bool on, uint8_t trigger) {
  if (UartType(base, false) != k16550A) return;
  pc::Out(static_cast<uint16_t>(base + kFcr), 0x01);
  uint8_t code = 0x00;
  if (on) {
    // The level is rounded down to what the chip offers, 1, 4, 8 or 14 bytes: a trigger of 10
    // gives code 0x81, which is 8.
    if (trigger < 4) code = 0x01;
    else if (trigger < 8) code = 0x41;
    else if (trigger < 14) code = 0x81;
    else code = 0xC1;
  }
  pc::Out(static_cast<uint16_t>(base + kFcr), code);
}

// Table of placeholders that only set the no-driver status and return 0xFF or false; reference
// arguments are left unchanged. ReportError is the exception and works without a driver.
DriverTable DefaultDriverTable() {
  DriverTable t;
  t.open_port = [](PortRecord*&, uint8_t, uint32_t, uint8_t, uint8_t, uint8_t, uint16_t,
                   uint16_t, uint16_t) { NoDriver(); };
  t.open_port_record = [](PortRecord*&, uint8_t, uint16_t, uint16_t) { NoDriver(); };
  t.close_port = [](PortRecord*&) { NoDriver(); };
  t.set_line = [](PortRecord*, uint32_t, uint8_t, uint8_t, uint8_t) { NoDriver(); };
  t.get_line = [](PortRecord*, bool, uint32_t&, uint8_t&, uint8_t&, uint8_t&) { NoDriver(); };
  t.set_modem_control = [](PortRecord*, bool, bool) { NoDriver(); };
  t.get_modem_control = [](PortRecord*, bool&, bool&) { NoDriver(); };
  t.get_char = [](PortRecord*) -> uint8_t {
    NoDriver();
    return 0xFF;
  };
  t.peek_char = [](PortRecord*, uint16_t) -> uint8_t {
    NoDriver();
    return 0xFF;
  };
  t.put_char = [](PortRecord*, uint8_t) { NoDriver(); };
  t.start_transmit = [](PortRecord*) { NoDriver(); };
  t.char_ready = [](PortRecord*) {
    NoDriver();
    return false;
  };
  t.transmit_ready = [](PortRecord*) {
    NoDriver();
    return false;
  };
  t.send_break = [](PortRecord*) { NoDriver(); };
  t.activate_interrupts = [](PortRecord*, bool) { NoDriver(); };
  t.deactivate_interrupts = [](PortRecord*, bool) { NoDriver(); };
  t.save_uart_state = [](PortRecord*, UartStateArea&) { NoDriver(); };
  t.restore_uart_state = [](PortRecord*, const UartStateArea&) { NoDriver(); };
  t.report_error = ReportError;
  t.set_port_resources = [](uint8_t, uint16_t, uint8_t, uint8_t) { NoDriver(); };
  // Has to follow the assignment of put_char, whose value it copies.
  t.put_char_again = t.put_char;
  return t;
}

DriverTable& Drivers() {
  Startup();
  return TheDriver().table;
}

PortRecord* RegisteredPort(uint8_t entry) {
  return entry >= 1 && entry <= 32 ? TheDriver().registry[entry] : nullptr;
}

void ResetDriverForTests() {
  DriverState& s = TheDriver();
  for (int entry = 1; entry <= 32; ++entry) {
    // ClosePort gets the registry slot itself by reference, so the entry is null afterwards.
    if (s.registry[entry] != nullptr) ClosePort(s.registry[entry]);
  }
  // Also clears started, so the next Startup builds the table again, and returns slot resources
  // and the COM3/COM4 selection to their defaults.
  s = DriverState{};
}

}  // namespace quillon::door
