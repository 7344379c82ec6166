// The serial side of a UART: a host line carrying the caller's bytes and modem lines.
//
// A line keeps what arrived until the UART takes it and batches what the UART sends, so a
// displayed file costs a few system calls per kilobyte, not one per byte. Carrier follows
// the line: a socket or standard input is "carrier" while open, a terminal device reports
// its DCD, a pseudo-terminal has carrier while a terminal program holds its other side.
// Once carrier is gone, bytes sent are dropped as a modem without a connection drops them.
//
// The caller's modem hands received bytes to the UART no faster than the programmed rate
// (one character time each, a FIFO's worth of burst at most) and only while RTS is up: it
// behaves as if RTS/CTS were wired. A line that can hold bytes back (a socket, pty, pipe or
// standard input) keeps them, and stops reading its host side, while RTS is low or the
// UART has no room, so its caller waits instead of losing anything; a terminal device
// cannot hold back, and there a byte the UART has no room for is an overrun.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace quillon::platform::pc {

// Modem status lines, at their places in the modem status register.
constexpr uint8_t kLineCts = 0x10;
constexpr uint8_t kLineDsr = 0x20;
constexpr uint8_t kLineRi = 0x40;
constexpr uint8_t kLineDcd = 0x80;
// Modem control outputs, at their places in the modem control register.
constexpr uint8_t kLineDtr = 0x01;
constexpr uint8_t kLineRts = 0x02;

// Told by the line when something changed (the UART).
class LineClient {
 public:
  virtual ~LineClient() = default;
  virtual void LineInput() = 0;   // bytes arrived
  virtual void LineRoom() = 0;    // output has room again
  virtual void LineStatus() = 0;  // modem status lines changed
};

// Bytes batched for the host. The UART's bytes are appended one at a time on the hot path,
// so appending is a store and an increment while there is room.
class ByteBatch {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const uint8_t* data() const { return data_.get(); }
  const uint8_t* begin() const { return data_.get(); }
  const uint8_t* end() const { return data_.get() + size_; }
  bool HasSpace() const { return size_ < capacity_; }
  void PushUnchecked(uint8_t b) { data_[size_++] = b; }
  void push_back(uint8_t b) {
    if (size_ == capacity_) Grow(size_ + 1);
    data_[size_++] = b;
  }
  void Append(std::initializer_list<uint8_t> bytes);
  void clear() { size_ = 0; }
  void EraseFront(size_t n);

 private:
  void Grow(size_t need);
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class Line {
 public:
  virtual ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void Attach(LineClient* client) { client_ = client; }

  // Receive side, oldest byte first. HasInput: bytes are held for the UART. InputDue: the
  // modem hands the next one over now (RTS up, and on a paced line its character time has
  // come); when it is not time yet, the client hears LineInput once it is.
  bool HasInput() const { return in_read_ < in_.size(); }
  bool InputDue();
  uint8_t TakeInput();
  // Whether the caller waits while the UART cannot take its bytes (else: overrun).
  bool HoldsBack() const { return holds_back_; }
  // One character's time on the wire at the programmed format, in nanoseconds.
  uint64_t CharacterNanos() const { return char_ns_; }

  // Transmit side. Without carrier every byte is taken and dropped.
  bool HasRoom() const { return wire_.size() < out_limit_ || !(status_ & kLineDcd); }
  void Transmit(uint8_t byte) {
    if (plain_ && wire_.size() + 1 < flush_at_ && wire_.HasSpace()) [[likely]] {
      wire_.PushUnchecked(byte);
      return;
    }
    TransmitSlow(byte);
  }

  // Modem status lines (kLineCts | kLineDsr | kLineRi | kLineDcd).
  uint8_t Status() const { return status_; }
  bool Carrier() const { return (status_ & kLineDcd) != 0; }

  // The UART's outputs: DTR and RTS, the line format (divisor of 115200, LCR), break.
  virtual void SetControl(uint8_t dtr_rts);
  virtual void SetFormat(uint32_t divisor, uint8_t lcr);
  virtual void SetBreak(bool on) { break_ = on; }
  uint8_t Control() const { return control_; }

  // What the line is, for the sysop: "listen 127.0.0.1:2323", "tty /dev/ttyS0", ...
  virtual std::string Describe() const = 0;

  // Writes what is batched without blocking; keeps the rest for later.
  virtual void Flush() {}
  // Safe point: watch for changes that no descriptor reports (modem lines, a pty's
  // other side) and write what is batched.
  virtual void Poll() { Flush(); }
  // Waits at most `ms` until output can go on (the UART's transmitter is full).
  virtual void WaitForRoom(int ms) { (void)ms; }
  // Writes everything batched, waiting at most `ms` in total.
  virtual void Drain(int ms) { (void)ms; }
  bool OutputPending() const { return !wire_.empty(); }

  // Telnet mode: IAC escaped, negotiations answered or stripped, CR NUL and CR LF from a
  // client in non-binary mode arrive as CR.
  void SetTelnet(bool on);
  bool Telnet() const { return telnet_; }

  // UTF-8 mode, for a caller whose terminal speaks UTF-8: bytes 128 to 255 sent (CP437) go
  // out as their glyphs in UTF-8, and UTF-8 typed comes in as the CP437 byte of the same
  // glyph ("?" when CP437 has none). Bytes below 128 pass as they are both ways. Off, the
  // caller gets exactly the bytes the programs send.
  void SetUtf8(bool on);
  bool Utf8() const { return utf8_; }

 protected:
  Line();
  // Bytes that came in from the host side (telnet decoding applies).
  void Receive(const uint8_t* data, size_t count);
  void SetStatus(uint8_t status);
  // Telnet: the greeting that asks the client to leave echo to us and go character mode.
  void StartTelnet();
  // Pacing clock (monotonic) and the wake that brings the next due byte (FdLine: a timer);
  // false when no wake can be had, and the byte is handed over at once instead.
  virtual uint64_t NowNanos() const;
  virtual bool WakeAt(uint64_t ns) {
    (void)ns;
    return true;
  }
  // Tells the client that the next held byte may be due (the wake came).
  void Woken();
  // The held bytes fell below hold_limit_: the host side may be read again.
  virtual void ResumeReading() {}

  std::vector<uint8_t> in_;
  size_t in_read_ = 0;
  size_t hold_limit_ = 65536;  // bytes held before the host side is no longer read
  bool holds_back_ = false;
  bool paced_ = false;
  ByteBatch wire_;  // bytes for the host, telnet-encoded
  size_t flush_at_ = 4096;
  size_t out_limit_ = 16384;
  LineClient* client_ = nullptr;

 private:
  void TransmitSlow(uint8_t byte);
  void TelnetByte(uint8_t b);
  void Input(uint8_t b);  // a byte of the caller's, after telnet decoding
  void TelnetOption(uint8_t command, uint8_t option);
  void Negotiate(uint8_t command, uint8_t option);
  void UpdatePlain() { plain_ = (status_ & kLineDcd) && !telnet_ && !utf8_; }

  void UpdateCharacterTime();

  uint8_t status_ = 0;
  uint8_t control_ = 0;
  uint32_t divisor_ = 12;  // the UART's rate and format at power-on: 9600 8N1
  uint8_t lcr_ = 0x03;
  bool break_ = false;
  // Pacing: line time the modem has had for its next byte, capped at a FIFO's worth.
  uint64_t char_ns_ = 0;
  uint64_t credit_ns_ = 0;
  uint64_t credit_at_ = 0;
  uint64_t wake_at_ = 0;  // a wake is armed for then; 0: none

  bool telnet_ = false;
  bool utf8_ = false;
  uint32_t utf8_code_ = 0;  // the sequence read so far and how many bytes it still needs
  int utf8_need_ = 0;
  bool plain_ = false;  // carrier, no telnet, no UTF-8: a byte goes into the batch as it is
  enum class TelnetState : uint8_t { kData, kIac, kOption, kSub, kSubIac, kAfterCr };
  TelnetState tstate_ = TelnetState::kData;
  uint8_t tcommand_ = 0;
  bool we_do_[256] = {};       // options we perform (WILL agreed)
  bool we_asked_[256] = {};    // WILL sent, answer pending
  bool they_do_[256] = {};     // options the client performs (DO agreed)
  bool they_asked_[256] = {};  // DO sent, answer pending
};

// A line inside the process, for tests: bytes fed in, bytes sent kept, status set by hand.
// It holds the caller back, and hands bytes over at once unless paced.
class MemoryLine final : public Line {
 public:
  explicit MemoryLine(uint8_t status = kLineCts | kLineDsr | kLineDcd);
  void Feed(const std::string& bytes);
  void SetLines(uint8_t status) { SetStatus(status); }
  // Everything transmitted so far (taken out of the line).
  std::string TakeSent();
  // Tests of a full line: at most `limit` bytes are held before the UART must wait.
  void SetOutputLimit(size_t limit);
  // Makes room by taking `n` sent bytes away (as if the wire had carried them).
  std::string Carry(size_t n);
  // Tests of pacing: the line keeps the programmed rate on a clock moved by Advance, and
  // holds the caller back (or, with holds_back false, lets the UART overrun).
  void Pace(bool holds_back = true);
  void Advance(uint64_t ns);
  uint64_t WakeTime() const { return wake_time_; }
  // How often the UART gave the line time to make room for output.
  int RoomWaits() const { return room_waits_; }
  std::string Describe() const override { return "memory"; }
  void Flush() override {}
  void Poll() override {}
  void WaitForRoom(int) override { ++room_waits_; }

 private:
  uint64_t NowNanos() const override { return now_ns_; }
  bool WakeAt(uint64_t ns) override {
    wake_time_ = ns;
    return true;
  }
  uint64_t now_ns_ = 1;
  uint64_t wake_time_ = 0;
  int room_waits_ = 0;
};

// Host lines. Each answers nullptr and an error text when it cannot be set up.
//   fd:N           an inherited, connected socket descriptor
//   tcp:HOST:PORT  a TCP connection made at start
//   listen:HOST:PORT  a TCP listener; carrier while a caller is connected
//   tty:PATH       a terminal device (serial port, modem)
//                  (one end of a pseudo-terminal pair: no modem lines, carrier on until the
//                  other end is gone)
//   stdio          standard input and output
std::unique_ptr<Line> OpenHostLine(const std::string& wiring, bool telnet, std::string& error);

}  // namespace quillon::platform::pc
