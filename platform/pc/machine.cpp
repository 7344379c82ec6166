// The machine's UARTs from QUILLON_UART, the safe point that serves them and the exit flush.
#include "platform/pc/machine.h"

#include <cctype>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/pc/bios.h"
#include "platform/pc/hardware.h"
#include "platform/runtime.h"
#include "platform/settings.h"

namespace quillon::platform::pc {
namespace {

// Members go in reverse order: the UART, which holds its line, goes first.
struct Installed {
  uint16_t base;
  std::unique_ptr<Line> line;
  std::unique_ptr<Uart> uart;
};

// Resetting for tests clears the UARTs, the errors and `configured`, but leaves `hooks_installed`
// and `previous_exit` alone, because the hooks stay registered for the life of the process.
struct MachineState {
  bool configured = false;
  bool hooks_installed = false;
  std::vector<std::unique_ptr<Installed>> uarts;
  std::vector<std::string> errors;
  rt::ExitProc previous_exit = nullptr;
};

MachineState& State() {
  static MachineState state;
  return state;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Empty parts are kept, so "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
// Callers rely on this to notice a missing field.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(Trim(s.substr(start, at == std::string::npos ? std::string::npos : at - start)));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// The whole text must be digits of the radix: anything left over fails. A number too big for
// strtoul comes back as its maximum, which is over the limit. `value` is written only on success.
bool ParseNumber(const std::string& text, int radix, uint32_t limit, uint32_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, radix);
  if (*end != '\0' || v > limit) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// All lines are polled before interrupts are delivered, so one delivery covers whatever the
// polling raised on several UARTs.
void ServeLines() {
  for (auto& u : State().uarts) {
    if (u->line) u->line->Poll();
  }
  DeliverInterrupts();
}

void MachineExit() {
  MachineState& s = State();
  // Putting the earlier procedure back first means that whoever looks at the exit procedure next
  // finds that one and not this function again.
  rt::SetExitProcedure(s.previous_exit);
  FlushLines(5000);
}

void InstallHooks() {
  MachineState& s = State();
  // A second pass would save MachineExit as its own predecessor, and the exit would then never get
  // back to the earlier procedure.
  if (s.hooks_installed) return;
  s.hooks_installed = true;
  idle::AddSafePoint(ServeLines);
  s.previous_exit = rt::ExitProcedure();
  rt::SetExitProcedure(MachineExit);
}

}  // namespace

bool ParseUartSetting(const std::string& text, std::vector<UartSpec>& specs,
                      std::string& error) {
  specs.clear();
  if (Trim(text).empty()) return true;
  for (const std::string& entry : Split(text, ';')) {
    // A trailing or doubled ";" is harmless.
    if (entry.empty()) continue;
    // The line may itself hold commas only in no form we accept, so split on all of them.
    std::vector<std::string> f = Split(entry, ',');
    if (f.size() < 4 || f.size() > 6) {
      error = "UART entry '" + entry + "': expected BASE,IRQ,CHIP,LINE[,telnet][,utf8]";
      return false;
    }
    UartSpec uart;
    uint32_t base = 0, irq = 0;
    std::string b = f[0];
    bool ok;
    // The suffix is tested before hexadecimal is tried: "1016d" is read as 1016, the same address
    // as "3F8".
    if (!b.empty() && (b.back() == 'd' || b.back() == 'D')) {
      // The limit leaves room for eight consecutive ports: 0xFFF8 + 7 is 0xFFFF, the last 16-bit
      // address.
      ok = ParseNumber(b.substr(0, b.size() - 1), 10, 0xFFF8, base);
    } else {
      if (b.size() > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) b = b.substr(2);
      ok = ParseNumber(b, 16, 0xFFF8, base);
    }
    if (!ok) {
      error = "UART entry '" + entry + "': bad base address '" + f[0] + "'";
      return false;
    }
    if (!ParseNumber(f[1], 10, 15, irq)) {
      error = "UART entry '" + entry + "': IRQ must be 0 to 15, got '" + f[1] + "'";
      return false;
    }
    auto chip = ParseUartChip(f[2]);
    if (!chip) {
      error = "UART entry '" + entry + "': chip must be 8250B, 16450, 16550 or 16550A";
      return false;
    }
    if (f[3].empty()) {
      error = "UART entry '" + entry + "': no line";
      return false;
    }
    uart.base = static_cast<uint16_t>(base);
    uart.irq = static_cast<uint8_t>(irq);
    uart.chip = *chip;
    uart.line = f[3];
    for (size_t i = 4; i < f.size(); ++i) {
      // Any word other than "telnet" binds to utf8 here, so the check below must reject unknown
      // words before the flag is set. A flag already true means the option was repeated.
      bool& option = f[i] == "telnet" ? uart.telnet : uart.utf8;
      if ((f[i] != "telnet" && f[i] != "utf8") || option) {
        error = "UART entry '" + entry + "': unknown or repeated option '" + f[i] + "'";
        return false;
      }
      option = true;
    }
    // Numbers are compared, not spellings, so "3F8" and "1016d" clash.
    for (const UartSpec& other : specs) {
      if (other.base == uart.base) {
        error = "UART entry '" + entry + "': base address used twice";
        return false;
      }
    }
    specs.push_back(uart);
  }
  return true;
}

void ConfigureMachine() {
  MachineState& s = State();
  if (s.configured) return;
  // Set before the work starts, so a bad setting is reported once and not tried again.
  s.configured = true;
  auto text = Setting("UART");
  if (!text) return;
  std::vector<UartSpec> specs;
  std::string error;
  // One bad entry drops the whole list, including the good entries before it.
  if (!ParseUartSetting(*text, specs, error)) {
    s.errors.push_back("QUILLON_UART: " + error);
    return;
  }
  for (const UartSpec& uart : specs) {
    std::unique_ptr<Line> line;
    if (uart.line != "none") {
      line = OpenHostLine(uart.line, uart.telnet, error);
      if (line && uart.utf8) line->SetUtf8(true);
      if (!line) {
        // The UART is there; its cable leads nowhere, so the caller is absent.
        s.errors.push_back("QUILLON_UART: " + error);
      }
    }
    InstallUart(uart.base, uart.irq, uart.chip, std::move(line));
  }
}

const std::vector<std::string>& MachineErrors() { return State().errors; }

Uart* InstallUart(uint16_t base, uint8_t irq, UartChip chip, std::unique_ptr<Line> line) {
  MachineState& s = State();
  InstallHooks();
  for (auto it = s.uarts.begin(); it != s.uarts.end(); ++it) {
    if ((*it)->base == base) {
      // The device leaves the bus before erase destroys it, or the bus would keep a dangling
      // pointer. The erase invalidates the iterator, hence the break.
      DetachDevice((*it)->uart.get());
      s.uarts.erase(it);
      break;
    }
  }
  // The entry takes the line first because the UART is built with a plain pointer to it.
  auto entry = std::make_unique<Installed>(Installed{base, std::move(line), nullptr});
  entry->uart = std::make_unique<Uart>(chip, irq, entry->line.get());
  // This pointer survives the move of the entry and growth of the vector. It ends when the base is
  // installed again or the machine is reset.
  Uart* uart = entry->uart.get();
  uart->AttachToBus(base);
  s.uarts.push_back(std::move(entry));
  return uart;
}

Uart* FindUart(uint16_t base) {
  for (auto& u : State().uarts) {
    if (u->base == base) return u->uart.get();
  }
  return nullptr;
}

std::vector<Uart*> Uarts() {
  std::vector<Uart*> list;
  for (auto& u : State().uarts) list.push_back(u->uart.get());
  return list;
}

void FlushLines(int max_ms) {
  // One deadline is shared by all lines: with 5000 ms, if the first takes 3000, the second gets
  // 2000. Once it has passed, the remaining lines are still drained, with a wait of 0.
  uint64_t end = clock::Milliseconds() + static_cast<uint64_t>(max_ms < 0 ? 0 : max_ms);
  for (auto& u : State().uarts) {
    if (!u->line) continue;
    uint64_t now = clock::Milliseconds();
    u->line->Drain(now >= end ? 0 : static_cast<int>(end - now));
  }
}

void ResetMachineForTests() {
  MachineState& s = State();
  for (auto& u : s.uarts) DetachDevice(u->uart.get());
  s.uarts.clear();
  s.errors.clear();
  s.configured = false;
  ResetHardwareForTests();
  bios::ResetBiosForTests();
}

}  // namespace quillon::platform::pc
