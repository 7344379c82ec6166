// The door console: the one channel through which the door programs talk to the caller.
// Remote operation sends each byte to the serial port and, once the port took it, draws it
// with the local ANSI display; local operation draws only. Input comes from the caller and
// the local keyboard at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "door/serial_port.h"

namespace quillon::door {

// The values the console is fed with before Open, as plain values (the node layer reads
// them from the node's environment and Wildcat!'s files).
struct ConsoleSetup {
  uint32_t baud = 0;          // 0 keeps the UART's current rate; up to 115200
  uint16_t base_address = 0x3F8;
  uint8_t fifo_level = 0;     // receive FIFO trigger in bytes (16550A)
  uint8_t port_number = 1;    // 1 to 4
  uint8_t irq = 4;
  bool colour = true;         // colour sequences are sent
  bool hardware_flow = false; // RTS/CTS
  bool local_mode = false;    // no serial port: local screen and keyboard only
};

class DoorConsole {
 public:
  DoorConsole() = default;

  // Set-up (before Open).
  // 32 bits wide: a 16-bit rate cannot say 115200, which the driver and modems support.
  void SetBaud(uint32_t baud) { baud_ = baud; }
  void SetBaseAddress(uint16_t base) { base_address_ = base; }
  void SetFifoLevel(uint8_t level) { fifo_level_ = level; }
  void SetPortNumber(uint8_t number) { port_number_ = number; }
  void SetIrq(uint8_t irq) { irq_ = irq; }
  void SetColour(bool colour) { colour_ = colour; }
  void SetHardwareFlow(bool on) { hardware_flow_ = on; }
  // All of it at once, LocalMode included.
  void Apply(const ConsoleSetup& setup);

  void Open();
  void Close();
  void WriteChar(uint8_t c);
  void Write(std::string_view text);
  void WriteLine(std::string_view text);
  void WriteColour(std::string_view text);
  void ClearScreen();
  void GotoColumnRow(uint8_t column, uint8_t row);
  void Bell();
  bool CharWaiting();
  bool CarrierPresent();
  std::string ReadLine();
  void DisplayFile(const std::string& name);

  // The open port (nullptr in local operation, before Open and when opening failed).
  SerialPort* port() const { return port_; }
  // Open could not create the port: the console acts as after a hang-up.
  bool PortFailed() const { return port_failed_; }
  uint16_t input_size() const { return input_size_; }
  bool colour() const { return colour_; }

 private:
  bool HandleInput(uint8_t c, std::string& line);
  void PortFailure(uint16_t status);

  uint32_t baud_ = 0;
  uint16_t input_size_ = 512;
  uint16_t output_size_ = 512;
  uint16_t base_address_ = 1016;
  uint8_t fifo_level_ = 0;
  uint8_t port_number_ = 1;
  uint8_t irq_ = 4;
  bool colour_ = true;
  bool hardware_flow_ = false;

  SerialPort* port_ = nullptr;
  bool port_failed_ = false;
};

// The program's one console and the node's local-logon flag.
DoorConsole& Console();
bool LocalMode();
void SetLocalMode(bool local);

// The programs' shorthand for the console's operations.
void WriteLine(std::string_view text);
void Write(std::string_view text);
void WriteColour(std::string_view text);
void GotoColumnRow(uint8_t column, uint8_t row);
void DisplayFile(const std::string& name);
bool CarrierPresent();

// Tests: closes the console's port and puts console, LocalMode and the ANSI display back.
void ResetConsoleForTests();

}  // namespace quillon::door
