// SerialPort: one open port of the UART driver as an object with a table of virtual
// operations; strings and blocks, buffer counts, flushes, flow settings and timed waits.
//
// Time limits count BIOS ticks (about 18.2 a second); every wait goes through Idle.
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "door/uart_driver.h"

namespace quillon::door {

using DelimiterSet = std::bitset<256>;
DelimiterSet Delimiters(std::string_view bytes);

// Start and end tick of a time limit; knows that the counter wraps at midnight.
struct PortTimer {
  uint32_t start = 0;
  uint32_t end = 0;
  void Start(uint32_t ticks);
  bool Expired() const;
  bool ExpiredAt(uint32_t now) const;
};

// Hardware flow options of HardwareFlowOn.
constexpr uint8_t kFlowDtr = 0x01;         // DTR signals "ready to receive"
constexpr uint8_t kFlowRts = 0x02;         // RTS signals "ready to receive"
constexpr uint8_t kFlowWatchDsr = 0x04;    // send only while DSR is high
constexpr uint8_t kFlowWatchCts = 0x08;    // send only while CTS is high
constexpr uint8_t kFlowDtrLow = 0x10;      // DTR is a flow line, active low
constexpr uint8_t kFlowRtsLow = 0x20;      // RTS is a flow line, active low
constexpr uint8_t kFlowDsrLow = 0x40;      // send only while DSR is low
constexpr uint8_t kFlowCtsLow = 0x80;      // send only while CTS is low

class SerialPort {
 public:
  // Opens the port; nullptr when that failed (PortStatus tells why).
  static SerialPort* Create(uint8_t slot, uint32_t baud, uint8_t parity, uint8_t data_bits,
                            uint8_t stop_bits, uint16_t rx_size, uint16_t tx_size,
                            uint16_t options);

  // Slots 0 to 16: the driver routine of the same name on this port's record.
  virtual void Destroy();
  virtual void SetLine(uint32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits);
  virtual void GetLine(bool from_uart, uint32_t& baud, uint8_t& parity, uint8_t& data_bits,
                       uint8_t& stop_bits);
  virtual void SetModemControl(bool dtr, bool rts);
  virtual void GetModemControl(bool& dtr, bool& rts);
  virtual uint8_t GetChar();
  virtual uint8_t PeekChar(uint16_t n);
  virtual void PutChar(uint8_t byte);
  virtual void StartTransmit();
  virtual bool CharReady();
  virtual bool TransmitReady();
  virtual void SendBreak();
  virtual void ActivateInterrupts(bool install_vector);
  virtual void DeactivateInterrupts(bool restore_vector);
  virtual void SaveUartState(UartStateArea& area);
  virtual void RestoreUartState(const UartStateArea& area);
  virtual void ReportError(uint16_t error);
  // Slots 17 to 43.
  virtual std::string ReadString(uint8_t max_length, const DelimiterSet& delimiters);
  // Length 0 reads up to the buffer's size.
  virtual uint16_t ReadBlock(std::span<uint8_t> buffer, uint16_t length,
                             const DelimiterSet& delimiters);
  virtual uint16_t ReadBlockDirect(std::span<uint8_t> buffer, uint16_t length,
                                   const DelimiterSet& delimiters);
  virtual void WriteString(std::string_view text);
  virtual uint16_t WriteBlock(std::span<const uint8_t> buffer, uint16_t length);
  virtual uint16_t WriteBlockDirect(std::span<const uint8_t> buffer, uint16_t length);
  virtual uint16_t ReceiveCount();
  virtual uint16_t ReceiveFree();
  virtual uint16_t TransmitCount();
  virtual uint16_t TransmitFree();
  virtual void FlushReceive();
  virtual void FlushTransmit();
  virtual void DrainTransmit(uint32_t ticks);
  virtual void SoftwareFlowOn(uint16_t xoff_threshold, uint16_t xon_threshold);
  virtual void SoftwareFlowOff();
  virtual uint8_t SoftwareFlowState();
  virtual void ResumeTransmit();
  virtual void SetFlowChars(uint8_t xon, uint8_t xoff);
  virtual void HardwareFlowOn(uint16_t high_water, uint16_t low_water, uint8_t flow_options);
  virtual void HardwareFlowOff();
  virtual uint8_t HardwareFlowState();
  virtual uint8_t ModemControlLines();
  virtual uint8_t ModemStatus(uint8_t mask);
  virtual uint8_t LineControl();
  virtual uint8_t LineStatus();
  virtual bool AbortRequested();
  virtual bool TimedAbortRequested();

  bool CarrierDetect();
  uint8_t GetCharWait(uint32_t ticks);
  uint8_t PeekCharWait(uint16_t n, uint32_t ticks);
  std::string ReadStringWait(uint8_t max_length, const DelimiterSet& delimiters,
                             uint32_t ticks);

  PortRecord* record() const { return record_; }
  uint8_t slot() const { return slot_; }

 protected:
  SerialPort() = default;
  virtual ~SerialPort() = default;

 private:
  DelimiterSet Widened(const DelimiterSet& delimiters) const;
  bool CompleteWaiting(uint16_t length, const DelimiterSet& delimiters) const;
  uint8_t PeekRing(uint16_t n) const;
  // The timed check of the waits: false (and PortStatus 2923 or 2926) when the wait ends.
  bool TimedCheck(const PortTimer& timer);
  void ReportWaitEnd();
  void ReleaseFlowAfterRead();

  PortRecord* record_ = nullptr;
  uint8_t slot_ = 0;
};

}  // namespace quillon::door
