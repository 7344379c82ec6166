// The serial port object over the UART driver.
#include "door/serial_port.h"

#include <algorithm>
#include <cctype>
#include <new>

#include "platform/heap.h"
#include "platform/idle.h"
#include "platform/pc/bios.h"
#include "platform/pc/hardware.h"

namespace quillon::door {

namespace pc = platform::pc;

// Wraps one driver port record in an object: Create opens the record, thin methods pass it to the
// driver's free functions, and Destroy closes it and frees the object. Reads and writes go byte by
// byte through the driver's GetChar and PutChar or, in the Direct forms, straight between the
// rings and the caller's memory with interrupts off. Outcomes travel through the shared port
// status, which many methods clear on entry, so it must be read before the next call. The waiting
// forms idle while polling a PortTimer and the abort hook.
DelimiterSet Delimiters(std::string_view bytes) {
  DelimiterSet set;
  for (char c : bytes) set.set(static_cast<uint8_t>(c));
  return set;
}

// The end may lie past midnight, beyond any value the tick count reaches; ExpiredAt allows for
// that. Waits are capped at one day because only a single wrap of the counter can be undone.
void PortTimer::Start(uint32_t ticks) {
  start = pc::bios::TickCount();
  end = start + std::min(ticks, pc::bios::kTicksPerDay);
}

// Expiry needs a tick strictly past the end: start 100 with 0 ticks expires at 101. If a day has D
// ticks, start D-10 with 30 ticks ends at D+20; after midnight a count of 20 is still in time and
// 21 has expired.
bool PortTimer::ExpiredAt(uint32_t now) const {
  if (now > end) return true;
  return now < start && now + pc::bios::kTicksPerDay > end;  // midnight passed
}

bool PortTimer::Expired() const { return ExpiredAt(pc::bios::TickCount()); }

// Returns null on failure, with the reason in the port status. On success the object lives in a
// block from the platform heap, so it must be released with Destroy and not with delete.
SerialPort* SerialPort::Create(uint8_t slot, uint32_t baud, uint8_t parity, uint8_t data_bits,
                               uint8_t stop_bits, uint16_t rx_size, uint16_t tx_size,
                               uint16_t options) {
  void* raw = platform::heap::Allocate(sizeof(SerialPort));
  if (raw == nullptr) {
    SetPortStatus(kPortNoMemory);
    return nullptr;
  }
  // The derived type adds no members, so it fits the block sized for SerialPort.
  struct Made : SerialPort {};
  SerialPort* port = new (raw) Made();
  SetPortStatus(0);
  OpenPort(port->record_, slot, baud, parity, data_bits, stop_bits, rx_size, tx_size, options);
  if (PortStatus() != 0) {
    // Kept aside and set again last, so the caller sees the reason the open failed whatever the
    // cleanup does to the status.
    uint16_t error = PortStatus();
    port->~SerialPort();
    platform::heap::Free(raw);
    SetPortStatus(error);
    return nullptr;
  }
  port->slot_ = slot;
  return port;
}

// The driver's record is closed while the object still holds it, then the object is destroyed and
// its block freed. No pointer to the port may be used afterwards.
void SerialPort::Destroy() {
  if (record_ != nullptr) ClosePort(record_);
  void* raw = this;
  this->~SerialPort();
  platform::heap::Free(raw);
}

void SerialPort::SetLine(uint32_t baud, uint8_t parity, uint8_t data_bits, uint8_t stop_bits) {
  // The door:: prefix here and in the methods below selects the driver's function; without it the
  // name would resolve to the member itself.
  door::SetLine(record_, baud, parity, data_bits, stop_bits);
}
void SerialPort::GetLine(bool from_uart, uint32_t& baud, uint8_t& parity, uint8_t& data_bits,
                         uint8_t& stop_bits) {
  door::GetLine(record_, from_uart, baud, parity, data_bits, stop_bits);
}
void SerialPort::SetModemControl(bool dtr, bool rts) { door::SetModemControl(record_, dtr, rts); }
void SerialPort::GetModemControl(bool& dtr, bool& rts) { door::GetModemControl(record_, dtr, rts); }
uint8_t SerialPort::GetChar() { return door::GetChar(record_); }
uint8_t SerialPort::PeekChar(uint16_t n) { return door::PeekChar(record_, n); }
void SerialPort::PutChar(uint8_t byte) { door::PutChar(record_, byte); }
void SerialPort::StartTransmit() { door::StartTransmit(record_); }
bool SerialPort::CharReady() { return door::CharReady(record_); }
bool SerialPort::TransmitReady() { return door::TransmitReady(record_); }
void SerialPort::SendBreak() { door::SendBreak(record_); }
void SerialPort::ActivateInterrupts(bool install) { door::ActivateInterrupts(record_, install); }
void SerialPort::DeactivateInterrupts(bool restore) {
  door::DeactivateInterrupts(record_, restore);
}
void SerialPort::SaveUartState(UartStateArea& area) { door::SaveUartState(record_, area); }
void SerialPort::RestoreUartState(const UartStateArea& area) {
  door::RestoreUartState(record_, area);
}
void SerialPort::ReportError(uint16_t error) { door::ReportError(error, record_); }

// With kOptCaseless, a letter given in one case also ends a read in the other: 'q' (113) adds 'Q'
// (81). Only A to Z are paired; other bytes stay as given.
DelimiterSet SerialPort::Widened(const DelimiterSet& delimiters) const {
  if (!(record_->options & kOptCaseless)) return delimiters;
  DelimiterSet set = delimiters;
  for (int c = 'A'; c <= 'Z'; ++c) {
    if (delimiters[c] || delimiters[c + 32]) {
      set.set(c);
      set.set(c + 32);
    }
  }
  return set;
}

// Looks at the nth waiting byte, counted from 1, without taking it. With a 512-byte ring and the
// read position at 510, n = 4 gives 513, which wraps to 1. One subtraction is enough as long as n
// does not exceed the ring size; the caller must keep n within rx_count.
uint8_t SerialPort::PeekRing(uint16_t n) const {
  size_t offset = static_cast<size_t>(record_->rx_read - record_->rx_buffer) + (n - 1);
  if (offset >= record_->rx_size) offset -= record_->rx_size;
  return record_->rx_buffer[offset];
}

// Tells whether a read could finish now, by length or by a delimiter already in the ring, and
// takes nothing out. A length of 0 means no length limit, so only a delimiter can complete it.
bool SerialPort::CompleteWaiting(uint16_t length, const DelimiterSet& delimiters) const {
  uint16_t count = record_->rx_count;
  if (length > 0 && count >= length) return true;
  if (delimiters.none()) return false;
  for (uint16_t n = 1; n <= count; ++n) {
    if (delimiters[PeekRing(n)]) return true;
  }
  return false;
}

// Ends at a delimiter or at max_length bytes, whichever comes first; a max_length of 0 leaves only
// the delimiter, so both missing is an error. The delimiter counts towards the length: "ab" and CR
// with a maximum of 3 completes and returns "ab" unless kOptKeepDelimiter is set.
std::string SerialPort::ReadString(uint8_t max_length, const DelimiterSet& delimiters) {
  SetPortStatus(0);
  std::string result;
  if (max_length == 0 && delimiters.none()) {
    ReportError(kReported + kPortBadArgument);
    return result;
  }
  DelimiterSet set = Widened(delimiters);
  // Without kOptReadAnyString an unfinished string stays in the ring untouched, so a later call
  // can read it whole.
  if (!(record_->options & kOptReadAnyString) && !CompleteWaiting(max_length, set)) {
    ReportError(kReported + kPortReceiveEmpty);
    return result;
  }
  bool at_delimiter = false, complete = false;
  while (door::CharReady(record_)) {
    uint8_t c = door::GetChar(record_);
    result.push_back(static_cast<char>(c));  // a line error does not lose its byte
    if (PortStatus() != 0) return result;
    at_delimiter = set[c];
    if (at_delimiter || (max_length > 0 && result.size() == max_length)) {
      complete = true;
      break;
    }
    // Tested after completion, so a max_length of 255 succeeds on its last byte. The 255 bytes
    // returned with the error have already left the ring.
    if (result.size() == 255) {
      ReportError(kReported + kPortTooLong);
      return result;
    }
  }
  if (complete) {
    if (at_delimiter && !(record_->options & kOptKeepDelimiter)) result.pop_back();
    SetPortStatus(0);
    return result;
  }
  // The ring ran dry first. What was read, possibly nothing, is returned and will not be delivered
  // again.
  ReportError(kReported + kPortIncomplete);
  return result;
}

// Like ReadString, but into the caller's buffer, and never beyond its size. With length 0 the
// buffer size is the limit and a delimiter is required, though filling the buffer also counts as
// success.
uint16_t SerialPort::ReadBlock(std::span<uint8_t> buffer, uint16_t length,
                               const DelimiterSet& delimiters) {
  SetPortStatus(0);
  size_t limit = length == 0 ? buffer.size() : std::min<size_t>(length, buffer.size());
  if ((length == 0 && delimiters.none()) || limit == 0) {
    ReportError(kReported + kPortBadArgument);
    return 0;
  }
  DelimiterSet set = Widened(delimiters);
  if (!(record_->options & kOptReadAnyString) &&
      !CompleteWaiting(static_cast<uint16_t>(limit), set)) {
    ReportError(kReported + kPortReceiveEmpty);
    return 0;
  }
  size_t stored = 0;
  bool at_delimiter = false;
  while (stored < limit && door::CharReady(record_)) {
    uint8_t c = door::GetChar(record_);
    buffer[stored++] = c;
    if (PortStatus() != 0) return static_cast<uint16_t>(stored);
    if (set[c]) {
      at_delimiter = true;
      break;
    }
  }
  if (at_delimiter) {
    SetPortStatus(0);
    // The delimiter is stored in the buffer even when it is not counted: "ab" and CR returns 2
    // with the CR in buffer[2].
    return static_cast<uint16_t>((record_->options & kOptKeepDelimiter) ? stored : stored - 1);
  }
  if (stored < limit) {
    ReportError(kReported + (stored > 0 ? kPortShortBlock : kPortReceiveEmpty));
  } else {
    SetPortStatus(0);
  }
  return static_cast<uint16_t>(stored);
}

// GetChar lets the flow lines and XON go once the reader has made room; a direct copy must
// do the same, or a held sender would wait for good.
void SerialPort::ReleaseFlowAfterRead() {
  PortRecord* r = record_;
  // Release needs the count strictly below low_water: with 51, it happens at 50. The flow bits are
  // replaced by their active levels and the rest is kept, so a shadow of 0x09 with RTS (0x02)
  // active high becomes 0x0B. For an active-low line the same expression clears the bit.
  if (r->flow_lines && r->rx_held_lines && r->rx_count < r->low_water) {
    r->mcr_shadow = static_cast<uint8_t>((r->mcr_shadow & ~r->flow_lines) | r->active_levels);
    pc::Out(static_cast<uint16_t>(r->base + 4), r->mcr_shadow);
    r->rx_held_lines = false;
  }
  if (r->soft_flow && r->xoff_sent && r->rx_count < r->xon_threshold) {
    r->xoff_sent = false;
    door::PutChar(r, r->xon_char);
  }
}

// Takes what is waiting in one pass, without first asking whether the read can complete. A short
// result is therefore possible regardless of kOptReadAnyString, and those bytes are gone from the
// ring.
uint16_t SerialPort::ReadBlockDirect(std::span<uint8_t> buffer, uint16_t length,
                                     const DelimiterSet& delimiters) {
  SetPortStatus(0);
  size_t limit = length == 0 ? buffer.size() : std::min<size_t>(length, buffer.size());
  if ((length == 0 && delimiters.none()) || limit == 0) {
    ReportError(kReported + kPortBadArgument);
    return 0;
  }
  DelimiterSet set = Widened(delimiters);
  PortRecord* r = record_;
  // The read position and count must change as one step; a byte received between reading rx_count
  // and storing it back would otherwise drop out of the count.
  bool flag = pc::DisableInterrupts();
  size_t available = std::min<size_t>(limit, r->rx_count);
  size_t copied = 0;
  bool at_delimiter = false;
  while (copied < available) {
    uint8_t c = *r->rx_read;
    if (++r->rx_read == r->rx_end) r->rx_read = r->rx_buffer;
    buffer[copied++] = c;
    if (set[c]) {
      at_delimiter = true;
      break;
    }
  }
  // Subtracts a delimiter too, even if the returned length leaves it out, because it has left the
  // ring.
  r->rx_count = static_cast<uint16_t>(r->rx_count - copied);
  pc::RestoreInterrupts(flag);
  ReleaseFlowAfterRead();
  // Sending XON goes through PutChar, which can set the status, so it is cleared again before this
  // read's own outcome is reported.
  SetPortStatus(0);
  if (at_delimiter) {
    return static_cast<uint16_t>((r->options & kOptKeepDelimiter) ? copied : copied - 1);
  }
  if (copied == 0) ReportError(kReported + kPortReceiveEmpty);
  else if (copied < limit) ReportError(kReported + kPortShortBlock);
  return static_cast<uint16_t>(copied);
}

// Without kOptNoRoomCheck the text goes in whole or not at all. With it, bytes are offered until
// PutChar reports an error, and those already accepted stay queued; the caller is not told how
// many.
void SerialPort::WriteString(std::string_view text) {
  SetPortStatus(0);
  if (!(record_->options & kOptNoRoomCheck) && TransmitFree() < text.size()) {
    ReportError(kReported + kPortBufferFull);
    return;
  }
  for (char c : text) {
    door::PutChar(record_, static_cast<uint8_t>(c));
    if (PortStatus() != 0) return;
  }
}

// Returns the number of bytes accepted. Unlike in ReadBlock, a length of 0 is an error here.
uint16_t SerialPort::WriteBlock(std::span<const uint8_t> buffer, uint16_t length) {
  SetPortStatus(0);
  size_t n = std::min<size_t>(length, buffer.size());
  if (n == 0) {
    ReportError(kReported + kPortBadArgument);
    return 0;
  }
  if (!(record_->options & kOptNoRoomCheck) && TransmitFree() < n) {
    ReportError(kReported + kPortBufferFull);
    return 0;
  }
  size_t done = 0;
  while (done < n) {
    door::PutChar(record_, buffer[done]);
    // Checked before counting, so the byte that failed is not included in the result.
    if (PortStatus() != 0) break;
    ++done;
  }
  return static_cast<uint16_t>(done);
}

uint16_t SerialPort::WriteBlockDirect(std::span<const uint8_t> buffer, uint16_t length) {
  SetPortStatus(0);
  size_t n = std::min<size_t>(length, buffer.size());
  if (n == 0) {
    ReportError(kReported + kPortBadArgument);
    return 0;
  }
  uint16_t free_bytes = TransmitFree();
  if (!(record_->options & kOptNoRoomCheck) && free_bytes < n) {
    ReportError(kReported + kPortBufferFull);
    return 0;
  }
  // With kOptNoRoomCheck the block is cut to the room left: 500 bytes queued in a 512-byte ring
  // take 12 of a 20-byte block, and the result is 12 with kPortBufferFull.
  n = std::min<size_t>(n, free_bytes);
  PortRecord* r = record_;
  bool flag = pc::DisableInterrupts();
  for (size_t i = 0; i < n; ++i) {
    *r->tx_write = buffer[i];
    if (++r->tx_write == r->tx_end) r->tx_write = r->tx_buffer;
  }
  r->tx_count = static_cast<uint16_t>(r->tx_count + n);
  pc::RestoreInterrupts(flag);
  // The copy bypassed PutChar, so transmission has to be started explicitly or the bytes could sit
  // in an idle ring.
  door::StartTransmit(r);
  if (n < length) ReportError(kReported + kPortBufferFull);
  return static_cast<uint16_t>(n);
}

// This and the three counters below clear the port status, so an earlier error must be read before
// asking for a count.
uint16_t SerialPort::ReceiveCount() {
  SetPortStatus(0);
  return record_->rx_count;
}
uint16_t SerialPort::ReceiveFree() {
  SetPortStatus(0);
  return static_cast<uint16_t>(record_->rx_size - record_->rx_count);
}
uint16_t SerialPort::TransmitCount() {
  SetPortStatus(0);
  return record_->tx_count;
}
uint16_t SerialPort::TransmitFree() {
  SetPortStatus(0);
  return static_cast<uint16_t>(record_->tx_size - record_->tx_count);
}

// Discards waiting bytes by moving the read position up to the write position. An empty ring is
// below every permitted low-water mark, so a held sender is released without comparing counts.
void SerialPort::FlushReceive() {
  SetPortStatus(0);
  PortRecord* r = record_;
  bool flag = pc::DisableInterrupts();
  r->rx_read = r->rx_write;
  r->rx_count = 0;
  pc::RestoreInterrupts(flag);
  if (r->rx_held_lines) {
    r->rx_held_lines = false;
    r->mcr_shadow = static_cast<uint8_t>((r->mcr_shadow & ~r->flow_lines) | r->active_levels);
    pc::Out(static_cast<uint16_t>(r->base + 4), r->mcr_shadow);
  }
  if (r->soft_flow && r->xoff_sent) {
    r->xoff_sent = false;
    door::PutChar(r, r->xon_char);
  }
}

// Drops only what is still in the ring; bytes the UART has already taken are not recalled.
void SerialPort::FlushTransmit() {
  SetPortStatus(0);
  bool flag = pc::DisableInterrupts();
  record_->tx_read = record_->tx_write;
  record_->tx_count = 0;
  pc::RestoreInterrupts(flag);
}

// One poll of a wait loop; false ends the wait. The timer is asked first, so a timeout wins over
// an abort in the same round. The status is set without kReported, which ReportWaitEnd adds once
// the loop is over.
bool SerialPort::TimedCheck(const PortTimer& timer) {
  if (timer.Expired()) {
    SetPortStatus(kPortTimeout);
    return false;
  }
  if (TimedAbortRequested()) {
    SetPortStatus(kPortAborted);
    return false;
  }
  return true;
}

void SerialPort::ReportWaitEnd() {
  uint16_t status = PortStatus();
  if (status == kPortTimeout || status == kPortAborted) {
    ReportError(static_cast<uint16_t>(kReported + status));
  }
}

// Waits for the ring to empty, not for the UART to finish: the last bytes may still be on their
// way out when this returns with status 0.
void SerialPort::DrainTransmit(uint32_t ticks) {
  SetPortStatus(0);
  PortTimer timer;
  timer.Start(ticks);
  while (PortStatus() == 0 && record_->tx_count > 0 && TimedCheck(timer)) {
    platform::idle::Idle();
  }
  ReportWaitEnd();
}

// Accepts 10 <= xon_threshold <= xoff_threshold <= ring size. For a 512-byte ring 461 and 51 pass,
// while 600 and 51 are refused and leave the old settings alone.
void SerialPort::SoftwareFlowOn(uint16_t xoff_threshold, uint16_t xon_threshold) {
  SetPortStatus(0);
  if (xoff_threshold < 10 || xoff_threshold > record_->rx_size || xon_threshold < 10 ||
      xon_threshold > xoff_threshold) {
    ReportError(kReported + kPortBadSize);
    return;
  }
  record_->xoff_threshold = xoff_threshold;
  record_->xon_threshold = xon_threshold;
  // Switched on last, so whoever sees the flag set finds both thresholds in place.
  record_->soft_flow = true;
}

void SerialPort::SoftwareFlowOff() {
  SetPortStatus(0);
  record_->soft_flow = false;
}

// Returns 0 for off, 1 for running freely, 2 when our sending is held, 3 when we have sent XOFF
// and 4 for both. The combined case must be tested first or it would be reported as 3.
uint8_t SerialPort::SoftwareFlowState() {
  SetPortStatus(0);
  const PortRecord* r = record_;
  if (!r->soft_flow) return 0;
  if (r->xoff_sent && r->tx_held_xoff) return 4;
  if (r->xoff_sent) return 3;
  if (r->tx_held_xoff) return 2;
  return 1;
}

// Lifts an XOFF hold without waiting for an XON, then restarts the queue, since clearing the flag
// alone sends nothing.
void SerialPort::ResumeTransmit() {
  SetPortStatus(0);
  if (!record_->tx_held_xoff) return;
  record_->tx_held_xoff = false;
  if (record_->tx_count > 0) door::StartTransmit(record_);
}

void SerialPort::SetFlowChars(uint8_t xon, uint8_t xoff) {
  SetPortStatus(0);
  record_->xon_char = xon;
  record_->xoff_char = xoff;
}

void SerialPort::HardwareFlowOn(uint16_t high_water, uint16_t low_water, uint8_t options) {
  SetPortStatus(0);
  if (options == 0) {
    ReportError(kReported + kPortBadArgument);
    return;
  }
  PortRecord* r = record_;
  if (high_water < 10 || high_water > r->rx_size || low_water < 10 || low_water > high_water) {
    ReportError(kReported + kPortBadSize);
    return;
  }
  // Lines and active are modem control bits (DTR 0x01, RTS 0x02); watched and expected are modem
  // status bits (DSR 0x20, CTS 0x10). Either option of a pair selects the line, and the Low one
  // wins if both are given. kFlowRts with kFlowWatchCts yields 0x02, 0x02, 0x10 and 0x10.
  uint8_t lines = 0, active = 0, watched = 0, expected = 0;
  if (options & (kFlowDtr | kFlowDtrLow)) {
    lines |= 0x01;
    if (!(options & kFlowDtrLow)) active |= 0x01;
  }
  if (options & (kFlowRts | kFlowRtsLow)) {
    lines |= 0x02;
    if (!(options & kFlowRtsLow)) active |= 0x02;
  }
  if (options & (kFlowWatchDsr | kFlowDsrLow)) {
    watched |= 0x20;
    if (!(options & kFlowDsrLow)) expected |= 0x20;
  }
  if (options & (kFlowWatchCts | kFlowCtsLow)) {
    watched |= 0x10;
    if (!(options & kFlowCtsLow)) expected |= 0x10;
  }
  // Masks and levels belong together; an interrupt halfway through could judge a newly watched
  // line by the old expected level.
  bool flag = pc::DisableInterrupts();
  r->high_water = high_water;
  r->low_water = low_water;
  r->flow_lines = lines;
  r->active_levels = active;
  r->watched_lines = watched;
  r->expected_levels = expected;
  pc::RestoreInterrupts(flag);
}

void SerialPort::HardwareFlowOff() {
  SetPortStatus(0);
  PortRecord* r = record_;
  bool flag = pc::DisableInterrupts();
  r->flow_lines = 0;
  r->watched_lines = 0;
  // Bytes held only by the modem lines would otherwise wait for a change that no longer
  // matters.
  bool restart = r->hold_reason == 1 && r->tx_count > 0;
  pc::RestoreInterrupts(flag);
  if (restart) door::StartTransmit(r);
}

// Uses the same 0 to 4 numbering as SoftwareFlowState, with a hold reason of 1 meaning that the
// modem lines stop our sending.
uint8_t SerialPort::HardwareFlowState() {
  SetPortStatus(0);
  const PortRecord* r = record_;
  if (r->flow_lines == 0 && r->watched_lines == 0) return 0;
  bool held_out = r->hold_reason == 1;
  if (r->rx_held_lines && held_out) return 4;
  if (held_out) return 2;
  if (r->rx_held_lines) return 3;
  return 1;
}

// Answers from the shadow copy, not from the UART; LineControl does the same.
uint8_t SerialPort::ModemControlLines() {
  SetPortStatus(0);
  return record_->mcr_shadow;
}

// Returns the shadow as it was, then keeps only the bits in mask. A shadow of 0xB1 with mask 0xF0
// returns 0xB1 and leaves 0xB0, so the change bits are seen once; 0xFF clears nothing.
uint8_t SerialPort::ModemStatus(uint8_t mask) {
  SetPortStatus(0);
  bool flag = pc::DisableInterrupts();
  uint8_t value = record_->msr_shadow;
  record_->msr_shadow &= mask;
  pc::RestoreInterrupts(flag);
  return value;
}

uint8_t SerialPort::LineControl() {
  SetPortStatus(0);
  return record_->lcr_shadow;
}

uint8_t SerialPort::LineStatus() {
  SetPortStatus(0);
  bool flag = pc::DisableInterrupts();
  uint8_t value = record_->lsr_shadow;
  // Forgets the overrun, parity, framing and break bits once they are returned: 0x63 is reported
  // and 0x61 remains.
  record_->lsr_shadow &= static_cast<uint8_t>(~0x1E);
  pc::RestoreInterrupts(flag);
  return value;
}

bool SerialPort::AbortRequested() {
  SetPortStatus(0);
  return record_->abort_hook != nullptr && record_->abort_hook();
}

// Leaves the status alone, unlike AbortRequested, so polling inside a wait cannot wipe an error
// that DrainTransmit's loop tests for.
bool SerialPort::TimedAbortRequested() {
  return record_->abort_hook != nullptr && record_->abort_hook();
}

// Bit 7 of the modem status is carrier detect. The full mask keeps the change bits for other
// readers.
bool SerialPort::CarrierDetect() { return (ModemStatus(0xFF) & 0x80) != 0; }

// 0xFF is returned on timeout or abort but may also be a received byte, so only the port status
// tells them apart.
uint8_t SerialPort::GetCharWait(uint32_t ticks) {
  SetPortStatus(0);
  if (record_->rx_count == 0) {
    PortTimer timer;
    timer.Start(ticks);
    while (record_->rx_count == 0 && TimedCheck(timer)) platform::idle::Idle();
    // Tested again because the loop also ends on timeout or abort; a byte that arrived in that
    // last round is still delivered.
    if (record_->rx_count == 0) {
      ReportWaitEnd();
      return 0xFF;
    }
  }
  return GetChar();
}

// Waits until n bytes are in the ring, since the nth is the one wanted, and takes none of them.
// Positions count from 1, so 0 is refused.
uint8_t SerialPort::PeekCharWait(uint16_t n, uint32_t ticks) {
  SetPortStatus(0);
  if (n == 0) {
    ReportError(kReported + kPortBadArgument);
    return 0xFF;
  }
  PortTimer timer;
  timer.Start(ticks);
  while (record_->rx_count < n && TimedCheck(timer)) platform::idle::Idle();
  if (record_->rx_count < n) {
    ReportWaitEnd();
    return 0xFF;
  }
  return PeekChar(n);
}

std::string SerialPort::ReadStringWait(uint8_t max_length, const DelimiterSet& delimiters,
                                       uint32_t ticks) {
  SetPortStatus(0);
  if (max_length == 0 && delimiters.none()) {
    ReportError(kReported + kPortBadArgument);
    return std::string();
  }
  DelimiterSet set = Widened(delimiters);
  PortTimer timer;
  timer.Start(ticks);
  while (!CompleteWaiting(max_length, set) && TimedCheck(timer)) platform::idle::Idle();
  if (!CompleteWaiting(max_length, set)) {
    ReportWaitEnd();
    // After a timeout or abort the partial string stays in the ring, unless kOptReadAnyString lets
    // ReadString take it; its own status then replaces the one reported here.
    if (!(record_->options & kOptReadAnyString)) return std::string();
  }
  // Gets the original set because ReadString widens it itself.
  return ReadString(max_length, delimiters);
}

}  // namespace quillon::door
