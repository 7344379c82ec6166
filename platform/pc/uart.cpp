// The UART models: one read and one write function over the register file, and UpdateIrq.
#include "platform/pc/uart.h"

namespace quillon::platform::pc {

std::optional<UartChip> ParseUartChip(const std::string& name) {
  if (name == "8250B" || name == "8250") return UartChip::k8250B;
  if (name == "8250A" || name == "16450" || name == "8250A/16450") return UartChip::k16450;
  if (name == "16550") return UartChip::k16550;
  if (name == "16550A") return UartChip::k16550A;
  return std::nullopt;
}

const char* UartChipName(UartChip chip) {
  switch (chip) {
    case UartChip::k8250B: return "8250B";
    case UartChip::k16450: return "8250A/16450";
    case UartChip::k16550: return "16550";
    case UartChip::k16550A: return "16550A";
  }
  return "?";
}

Uart::Uart(UartChip chip, uint8_t irq, Line* line) : chip_(chip), irq_(irq), line_(line) {
  if (line_ != nullptr) {
    line_->Attach(this);
    msr_ = line_->Status() & 0xF0;
  }
  cond_ = 0;
  UpdateIrq();
}

Uart::~Uart() {
  if (line_ != nullptr) line_->Attach(nullptr);
  if (irq_level_) SetIrqLine(irq_, false);
}

// The identification of the highest-priority condition among the enabled ones (IER bits):
// line status, received data, THR empty, modem status.
constexpr std::array<uint8_t, 16> kIdentification = [] {
  std::array<uint8_t, 16> id{};
  for (unsigned active = 0; active < 16; ++active) {
    id[active] = (active & kIerRlsi)   ? kIirRlsi
                 : (active & kIerRdi)  ? kIirRdi
                 : (active & kIerThri) ? kIirThri
                 : (active & kIerMsi)  ? kIirMsi
                                       : kIirNoInt;
  }
  return id;
}();

inline void Uart::UpdateIrq() {
  uint8_t active = cond_ & ier_;
  uint8_t id = kIdentification[active];
  // Below the trigger level the FIFO reports a character timeout once the line is quiet.
  if (id == kIirRdi && fifo_on_ && rx_count_ < trigger_ && !MoreInputComing()) id = kIirCti;
  iir_ = static_cast<uint8_t>(id | fifo_bits_);
  bool level = active != 0 && (mcr_ & kMcrOut2);
  if (level != irq_level_) [[unlikely]] {
    irq_level_ = level;
    SetIrqLine(irq_, level);
  }
}

inline uint8_t Uart::ReadIir() {
  thre_clear_reads_ = 0;
  uint8_t value = iir_;
  if ((value & 0x0F) == kIirThri) {  // reading the THRE identification clears it
    cond_ &= static_cast<uint8_t>(~kIerThri);
    UpdateIrq();
  }
  return value;
}

inline void Uart::WriteIer(uint8_t value) {
  uint8_t old = ier_;
  ier_ = value & 0x0F;
  if (ier_ == old) return;
  // Enabling the THRE interrupt while THR is empty raises it at once.
  if ((ier_ & kIerThri) && !(old & kIerThri) && (lsr_ & kLsrThre)) cond_ |= kIerThri;
  // Nothing enabled was present before or after: the identification and the output stay.
  if ((cond_ & (old | ier_)) == 0) return;
  UpdateIrq();
}

inline void Uart::WriteThr(uint8_t value) {
  if (holding_ || line_ == nullptr || !line_->HasRoom()) [[unlikely]] {
    WriteThrSlow(value);
    return;
  }
  // Carried at once: THR is empty again. Nothing changes when the THRE interrupt was
  // already pending, so the interrupt output stays as it is.
  if (!(cond_ & kIerThri) || !(lsr_ & kLsrThre)) {
    lsr_ |= kLsrThre | kLsrTemt;
    cond_ |= kIerThri;
    UpdateIrq();
  }
  line_->Transmit(value);
}

void Uart::WriteThrSlow(uint8_t value) {
  if (holding_) {  // written without waiting for THRE: the held byte is replaced
    thr_ = value;
    return;
  }
  if (line_ == nullptr) {  // nothing plugged in: the byte vanishes
    lsr_ |= kLsrThre | kLsrTemt;
    cond_ |= kIerThri;
  } else {
    holding_ = true;
    thr_ = value;
    lsr_ &= static_cast<uint8_t>(~(kLsrThre | kLsrTemt));
    cond_ &= static_cast<uint8_t>(~kIerThri);
  }
  UpdateIrq();
}

uint8_t Uart::Read(uint16_t offset) {
  switch (offset) {
    case uart_reg::kRbrThr: {
      if (lcr_ & kLcrDlab) return dll_;
      // LSR reads between received bytes look for data, not for the transmitter.
      thre_clear_reads_ = 0;
      if (rx_count_ == 0) return last_rbr_;
      last_rbr_ = rx_fifo_[rx_head_];
      rx_head_ = static_cast<uint8_t>((rx_head_ + 1) & 15);
      if (--rx_count_ == 0) cond_ &= static_cast<uint8_t>(~kIerRdi);
      PullInput();
      UpdateIrq();
      return last_rbr_;
    }
    case uart_reg::kIer:
      return (lcr_ & kLcrDlab) ? dlm_ : ier_;
    case uart_reg::kIirFcr:
      return ReadIir();
    case uart_reg::kLcr:
      return lcr_;
    case uart_reg::kMcr:
      return mcr_;
    case uart_reg::kLsr: {
      uint8_t value = static_cast<uint8_t>(lsr_ | (rx_count_ ? kLsrDr : 0));
      if (value & kLsrThre) {
        thre_clear_reads_ = 0;
      } else if (++thre_clear_reads_ >= 2 && line_ != nullptr) {
        // The program polls for the transmitter: the host line must make room meanwhile.
        line_->WaitForRoom(10);
      }
      if (lsr_ & kLsrErrors) {  // error bits clear on read
        lsr_ &= static_cast<uint8_t>(~kLsrErrors);
        cond_ &= static_cast<uint8_t>(~kIerRlsi);
        UpdateIrq();
      }
      return value;
    }
    case uart_reg::kMsr: {
      uint8_t value = msr_;
      if (msr_ & kMsrDeltas) {
        msr_ &= 0xF0;
        cond_ &= static_cast<uint8_t>(~kIerMsi);
        UpdateIrq();
      }
      return value;
    }
    case uart_reg::kScr:
      return chip_ == UartChip::k8250B ? 0xFF : scr_;  // no scratch: the bus floats
  }
  return 0xFF;
}

void Uart::Write(uint16_t offset, uint8_t value) {
  switch (offset) {
    case uart_reg::kRbrThr:
      if (lcr_ & kLcrDlab) {
        dll_ = value;
        return;
      }
      WriteThr(value);
      return;
    case uart_reg::kIer: {
      if (lcr_ & kLcrDlab) {
        dlm_ = value;
        return;
      }
      WriteIer(value);
      return;
    }
    case uart_reg::kIirFcr:
      if (chip_ != UartChip::k16550 && chip_ != UartChip::k16550A) return;  // no FCR
      {
        bool on = (value & kFcrEnable) != 0;
        // Bytes already received survive a mode change (a caller's type-ahead is not lost
        // to the type probe); only the clear bit empties the receiver.
        if (value & kFcrClearRx) {
          rx_head_ = rx_count_ = 0;
          cond_ &= static_cast<uint8_t>(~kIerRdi);
        }
        fifo_on_ = on;
        fifo_bits_ = !on ? 0 : chip_ == UartChip::k16550A ? kIirFifo16550A : kIirFifo16550;
        static constexpr uint8_t kTriggers[4] = {1, 4, 8, 14};
        trigger_ = kTriggers[(value & kFcrTrigger) >> 6];
        PullInput();
        UpdateIrq();
      }
      return;
    case uart_reg::kLcr: {
      bool break_was = (lcr_ & kLcrBreak) != 0;
      lcr_ = value;
      if (line_ == nullptr) return;
      if (!(lcr_ & kLcrDlab) && (Divisor() != format_divisor_ || (lcr_ & 0x3F) != format_lcr_)) {
        format_divisor_ = Divisor();
        format_lcr_ = lcr_ & 0x3F;
        line_->SetFormat(format_divisor_, format_lcr_);
      }
      if (((lcr_ & kLcrBreak) != 0) != break_was) line_->SetBreak((lcr_ & kLcrBreak) != 0);
      return;
    }
    case uart_reg::kMcr: {
      uint8_t old = mcr_;
      mcr_ = value & 0x1F;
      if (line_ != nullptr && ((old ^ mcr_) & (kMcrDtr | kMcrRts))) {
        line_->SetControl(mcr_ & (kMcrDtr | kMcrRts));
      }
      PullInput();
      UpdateIrq();
      return;
    }
    case uart_reg::kLsr:
    case uart_reg::kMsr:
      return;  // factory test registers: writes ignored
    case uart_reg::kScr:
      if (chip_ != UartChip::k8250B) scr_ = value;
      return;
  }
}

// Takes what the modem hands over now (it holds its data while RTS is low and keeps the
// line rate). With the receiver full, a line that holds back keeps the byte, and so does
// one whose byte a program is about to take through the interrupt; anything else is an
// overrun, as on the chip.
void Uart::PullInput() {
  if (line_ == nullptr) return;
  size_t capacity = RxCapacity();
  for (;;) {
    bool room = rx_count_ < capacity;
    if (!room && (line_->HoldsBack() || ReceiveServiced())) return;
    if (!line_->InputDue()) return;
    uint8_t byte = line_->TakeInput();
    if (!room) {
      Overrun(byte);
      continue;
    }
    rx_fifo_[(rx_head_ + rx_count_) & 15] = byte;
    ++rx_count_;
    cond_ |= kIerRdi;
    if (injected_errors_) {
      lsr_ |= injected_errors_;
      injected_errors_ = 0;
      cond_ |= kIerRlsi;
    }
  }
}

// Without a FIFO the new byte replaces the unread one in RBR; a full FIFO keeps its bytes
// and the new one is lost in the shift register.
void Uart::Overrun(uint8_t byte) {
  if (!fifo_on_) rx_fifo_[rx_head_] = byte;
  ++overruns_;
  lsr_ |= kLsrOe;
  cond_ |= kIerRlsi;
}

bool Uart::MoreInputComing() const {
  return line_ != nullptr && (line_->Control() & kLineRts) && line_->HasInput();
}

void Uart::SendHeld() {
  if (!holding_ || line_ == nullptr || !line_->HasRoom()) return;
  holding_ = false;
  line_->Transmit(thr_);
  lsr_ |= kLsrThre | kLsrTemt;
  cond_ |= kIerThri;
  UpdateIrq();
}

// Each register is its own decoder on the bus, so a port access goes straight to the
// register's function; those of the transmit path are served without a further call.
template <uint16_t R>
uint8_t Uart::PortRead(IoDevice* device, uint16_t) {
  Uart* u = static_cast<Uart*>(device);
  if constexpr (R == uart_reg::kIirFcr) {
    return u->ReadIir();
  } else if constexpr (R == uart_reg::kLsr) {
    if ((u->lsr_ & (kLsrThre | kLsrErrors)) == kLsrThre) {
      u->thre_clear_reads_ = 0;
      return static_cast<uint8_t>(u->lsr_ | (u->rx_count_ ? kLsrDr : 0));
    }
    return u->Uart::Read(R);
  } else if constexpr (R == uart_reg::kIer) {
    return (u->lcr_ & kLcrDlab) ? u->dlm_ : u->ier_;
  } else {
    return u->Uart::Read(R);
  }
}

template <uint16_t R>
void Uart::PortWrite(IoDevice* device, uint16_t, uint8_t value) {
  Uart* u = static_cast<Uart*>(device);
  if constexpr (R == uart_reg::kIer) {
    if (!(u->lcr_ & kLcrDlab)) {
      u->WriteIer(value);
      return;
    }
  } else if constexpr (R == uart_reg::kRbrThr) {
    if (!(u->lcr_ & kLcrDlab)) {
      u->WriteThr(value);
      return;
    }
  }
  u->Uart::Write(R, value);
}

void Uart::AttachToBus(uint16_t base) {
  static constexpr PortReader kReaders[8] = {
      PortRead<0>, PortRead<1>, PortRead<2>, PortRead<3>,
      PortRead<4>, PortRead<5>, PortRead<6>, PortRead<7>};
  static constexpr PortWriter kWriters[8] = {
      PortWrite<0>, PortWrite<1>, PortWrite<2>, PortWrite<3>,
      PortWrite<4>, PortWrite<5>, PortWrite<6>, PortWrite<7>};
  for (uint16_t r = 0; r < 8; ++r) {
    AttachDevice(static_cast<uint16_t>(base + r), 1, this, kReaders[r], kWriters[r]);
  }
}

void Uart::LineInput() {
  PullInput();
  UpdateIrq();
}

void Uart::LineRoom() { SendHeld(); }

void Uart::LineStatus() {
  uint8_t now = line_->Status() & 0xF0;
  uint8_t old = msr_ & 0xF0;
  uint8_t deltas = 0;
  if ((now ^ old) & kLineCts) deltas |= kMsrDcts;
  if ((now ^ old) & kLineDsr) deltas |= kMsrDdsr;
  if ((now ^ old) & kLineDcd) deltas |= kMsrDdcd;
  if ((old & kLineRi) && !(now & kLineRi)) deltas |= kMsrTeri;  // trailing edge of ring
  msr_ = static_cast<uint8_t>(now | (msr_ & kMsrDeltas) | deltas);
  if (msr_ & kMsrDeltas) cond_ |= kIerMsi;
  UpdateIrq();
}

}  // namespace quillon::platform::pc
