// Register-level models of the PC's serial UARTs: 8250B (no scratch register), 8250A/16450,
// 16550 (FIFO that the IIR does not vouch for) and 16550A (working FIFO).
//
// The register file reads like the chips' data sheets; UpdateIrq derives the one pending
// interrupt from the state in priority order after every change. The serial side is a Line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/pc/hardware.h"
#include "platform/pc/line.h"

namespace quillon::platform::pc {

enum class UartChip : uint8_t { k8250B, k16450, k16550, k16550A };
std::optional<UartChip> ParseUartChip(const std::string& name);
const char* UartChipName(UartChip chip);

// Register offsets from the base address.
namespace uart_reg {
constexpr uint16_t kRbrThr = 0;  // receive buffer / transmit holding; DLL with DLAB
constexpr uint16_t kIer = 1;     // interrupt enable; DLM with DLAB
constexpr uint16_t kIirFcr = 2;  // interrupt identification (read) / FIFO control (write)
constexpr uint16_t kLcr = 3;
constexpr uint16_t kMcr = 4;
constexpr uint16_t kLsr = 5;
constexpr uint16_t kMsr = 6;
constexpr uint16_t kScr = 7;
}  // namespace uart_reg

// IER
constexpr uint8_t kIerRdi = 0x01;   // received data available
constexpr uint8_t kIerThri = 0x02;  // transmit holding register empty
constexpr uint8_t kIerRlsi = 0x04;  // receiver line status
constexpr uint8_t kIerMsi = 0x08;   // modem status
// IIR
constexpr uint8_t kIirNoInt = 0x01;
constexpr uint8_t kIirMsi = 0x00;
constexpr uint8_t kIirThri = 0x02;
constexpr uint8_t kIirRdi = 0x04;
constexpr uint8_t kIirRlsi = 0x06;
constexpr uint8_t kIirCti = 0x0C;        // character timeout (FIFO mode)
constexpr uint8_t kIirFifo16550 = 0x80;  // FIFO enabled, not reliable
constexpr uint8_t kIirFifo16550A = 0xC0;
// FCR
constexpr uint8_t kFcrEnable = 0x01;
constexpr uint8_t kFcrClearRx = 0x02;
constexpr uint8_t kFcrClearTx = 0x04;
constexpr uint8_t kFcrTrigger = 0xC0;
// LCR
constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kLcrBreak = 0x40;
// MCR
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;  // gates the interrupt output onto the bus
constexpr uint8_t kMcrLoop = 0x10;
// LSR
constexpr uint8_t kLsrDr = 0x01;    // data ready
constexpr uint8_t kLsrOe = 0x02;    // overrun
constexpr uint8_t kLsrPe = 0x04;    // parity error
constexpr uint8_t kLsrFe = 0x08;    // framing error
constexpr uint8_t kLsrBi = 0x10;    // break received
constexpr uint8_t kLsrThre = 0x20;  // transmit holding register empty
constexpr uint8_t kLsrTemt = 0x40;  // transmitter empty
constexpr uint8_t kLsrErrors = kLsrOe | kLsrPe | kLsrFe | kLsrBi;
// MSR
constexpr uint8_t kMsrDcts = 0x01;
constexpr uint8_t kMsrDdsr = 0x02;
constexpr uint8_t kMsrTeri = 0x04;
constexpr uint8_t kMsrDdcd = 0x08;
constexpr uint8_t kMsrDeltas = 0x0F;

class Uart final : public IoDevice, public LineClient {
 public:
  // `line` may be null: a UART with nothing plugged in (carrier absent, bytes vanish).
  Uart(UartChip chip, uint8_t irq, Line* line);
  ~Uart() override;

  uint8_t Read(uint16_t offset) override;
  void Write(uint16_t offset, uint8_t value) override;
  // Puts the eight registers on the bus at `base`, each with its own access functions.
  void AttachToBus(uint16_t base);

  void LineInput() override;
  void LineRoom() override;
  void LineStatus() override;

  UartChip chip() const { return chip_; }
  uint8_t irq() const { return irq_; }
  Line* line() const { return line_; }

  // Tests: look at the chip without touching its read side effects.
  uint8_t ModemControl() const { return mcr_; }
  uint8_t LineControl() const { return lcr_; }
  uint16_t Divisor() const { return static_cast<uint16_t>(dll_ | (dlm_ << 8)); }
  uint8_t InterruptEnable() const { return ier_; }
  bool FifoEnabled() const { return fifo_on_; }
  uint8_t FifoTrigger() const { return trigger_; }
  bool IrqOutput() const { return irq_level_; }
  // Tests: the next byte taken from the line arrives with these LSR error bits.
  void InjectLineError(uint8_t lsr_bits) { injected_errors_ |= lsr_bits & kLsrErrors; }
  // Bytes lost because the receiver was full when they came (a line that cannot hold back).
  uint64_t Overruns() const { return overruns_; }

 private:
  template <uint16_t R>
  static uint8_t PortRead(IoDevice* device, uint16_t offset);
  template <uint16_t R>
  static void PortWrite(IoDevice* device, uint16_t offset, uint8_t value);
  void UpdateIrq();
  uint8_t ReadIir();
  void WriteIer(uint8_t value);
  void WriteThr(uint8_t value);
  void WriteThrSlow(uint8_t value);
  void PullInput();
  void Overrun(uint8_t byte);
  void SendHeld();
  size_t RxCapacity() const { return fifo_on_ ? rx_fifo_.size() : 1; }
  bool MoreInputComing() const;
  // The received-data interrupt reaches the bus: a program will empty the receiver.
  bool ReceiveServiced() const { return (ier_ & kIerRdi) && (mcr_ & kMcrOut2); }

  const UartChip chip_;
  const uint8_t irq_;
  Line* const line_;

  uint8_t ier_ = 0;
  uint8_t iir_ = kIirNoInt;
  uint8_t lcr_ = 0x03;  // 8N1 and 9600 baud, as MODE and the BIOS leave a port
  uint8_t mcr_ = 0;
  uint8_t lsr_ = kLsrThre | kLsrTemt;
  uint8_t msr_ = 0;
  uint8_t scr_ = 0;
  uint8_t dll_ = 12;
  uint8_t dlm_ = 0;
  uint8_t last_rbr_ = 0;
  bool fifo_on_ = false;
  uint8_t fifo_bits_ = 0;  // IIR bits 6-7 while the FIFO is on
  uint8_t trigger_ = 1;

  std::array<uint8_t, 16> rx_fifo_{};
  uint8_t rx_head_ = 0;
  uint8_t rx_count_ = 0;
  uint8_t injected_errors_ = 0;
  uint64_t overruns_ = 0;

  // Interrupt conditions present, at their IER bits' places (received data, THR empty,
  // line status, modem status); the one pending interrupt is derived from cond_ & ier_.
  uint8_t cond_ = 0;
  bool holding_ = false;  // a byte waits in THR for the line to take it
  uint8_t thr_ = 0;
  // LSR reads in a row (no RBR or IIR read between) that found THR full: the program
  // polls for the transmitter, so the line is given time to make room.
  int thre_clear_reads_ = 0;
  bool irq_level_ = false;
  uint16_t format_divisor_ = 0;
  uint8_t format_lcr_ = 0;
};

}  // namespace quillon::platform::pc
