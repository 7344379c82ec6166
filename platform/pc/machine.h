// The machine the programs run on: which UARTs exist, where, and what each is wired to.
//
// Setting QUILLON_UART lists the UARTs, ";" between them, each
// "BASE,IRQ,CHIP,LINE[,telnet][,utf8]" (utf8: the caller's terminal speaks UTF-8):
//   QUILLON_UART="0x3F8,4,16550A,listen:127.0.0.1:2323,telnet;0x2F8,3,16450,tty:/dev/ttyS1"
// Unset or empty: the machine has no UART (a port opened there fails with 8906).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pc/line.h"
#include "platform/pc/uart.h"

namespace quillon::platform::pc {

struct UartSpec {
  uint16_t base = 0;
  uint8_t irq = 0;
  UartChip chip = UartChip::k16550A;
  std::string line;  // see OpenHostLine; "none" for a UART with nothing plugged in
  bool telnet = false;
  bool utf8 = false;
};

// Parses the setting's text. BASE: "0x3F8" or "3F8" (hexadecimal, as I/O addresses are
// written) or a decimal number with a trailing "d" ("1016d"); IRQ 0 to 15 in decimal.
bool ParseUartSetting(const std::string& text, std::vector<UartSpec>& specs,
                      std::string& error);

// Builds the machine from QUILLON_UART once; later calls do nothing. What could not be
// set up is left out and told in MachineErrors().
void ConfigureMachine();
const std::vector<std::string>& MachineErrors();

// Puts a UART on the bus (the machine owns it and its line; `line` may be null).
Uart* InstallUart(uint16_t base, uint8_t irq, UartChip chip, std::unique_ptr<Line> line);
Uart* FindUart(uint16_t base);
std::vector<Uart*> Uarts();

// Writes what the lines still hold, waiting at most `max_ms` in all (also run from the exit
// chain, so a caller sees the last bytes a program sent).
void FlushLines(int max_ms);

// Tests: no UARTs, the bus, the interrupt controllers and the BIOS at power-on; the next
// ConfigureMachine reads the setting again.
void ResetMachineForTests();

}  // namespace quillon::platform::pc
