// The port check: what the sysop sees locally, and the greeting and echo the caller gets.
#include "door/port_check.h"

#include <cctype>
#include <cstdio>

#include "door/uart_driver.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/pc/machine.h"
#include "platform/screen.h"

namespace quillon::door {

namespace screen = platform::screen;

namespace {

// Runs one session with a caller on the door console while keeping the sysop informed on the local
// screen. RunPortCheck configures the machine, describes the UART, opens the console, waits for
// carrier if asked to, then greets and echoes until QUIT or loss of carrier. Text passed to Tell
// stays local, while text written through the console goes to the caller. The result fills in step
// by step, so an early return leaves the later fields at their defaults.
constexpr uint8_t kInfoAttribute = 0x0B;
constexpr uint8_t kNoteAttribute = 0x0E;

// A line for the sysop only: written on the local screen, never sent to the caller.
void Tell(uint8_t attr, const std::string& text) {
  uint8_t saved = screen::Attribute();
  screen::SetAttribute(attr);
  screen::Write(text);
  screen::Write("\r\n");
  // The console draws on the same screen, so the sysop's colour must not leak into what it writes
  // next.
  screen::SetAttribute(saved);
}

// 0x3F8 becomes "3F8h". A 32-bit value needs at most ten characters with the suffix and
// terminator, so 16 are enough.
std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%Xh", value);
  return text;
}

// The whole line must be the word, in either case: "quit" matches, "quit " with its five
// characters is echoed.
bool IsQuit(const std::string& line) {
  if (line.size() != 4) return false;
  std::string upper;
  // toupper is undefined for negative values other than EOF, which a signed char above 127 would
  // give.
  for (char c : line) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return upper == "QUIT";
}

}  // namespace

PortCheckResult RunPortCheck(const ConsoleSetup& setup, bool wait_for_caller) {
  PortCheckResult result;
  platform::pc::ConfigureMachine();
  Tell(kInfoAttribute, "Quillon line check: COM" + std::to_string(setup.port_number) + " at " +
                           Hex(setup.base_address) + ", IRQ " + std::to_string(setup.irq));
  for (const std::string& error : platform::pc::MachineErrors()) Tell(kNoteAttribute, error);
  if (platform::pc::Uart* uart = platform::pc::FindUart(setup.base_address)) {
    platform::pc::Line* line = uart->line();
    Tell(kInfoAttribute, std::string("Line: ") + (line ? line->Describe() : "none") +
                             ", wired to IRQ " + std::to_string(uart->irq()));
  }
  // Works on a copy, so the caller's setup keeps its own local_mode while the check always uses
  // the serial line.
  ConsoleSetup remote = setup;
  remote.local_mode = false;
  DoorConsole& console = Console();
  console.Apply(remote);
  console.Open();
  if (console.port() == nullptr) {
    Tell(kNoteAttribute, "The port could not be opened (error " + std::to_string(PortStatus()) +
                             "); check QUILLON_UART and WCPORTID/WCIRQID/WCBASEID.");
    console.Close();
    return result;
  }
  result.opened = true;
  Tell(kInfoAttribute, std::string("UART type: ") + UartTypeName(UartType(setup.base_address, true)));
  bool carrier = console.CarrierPresent();
  Tell(kInfoAttribute, std::string("Carrier: ") + (carrier ? "present" : "absent"));
  if (!carrier && wait_for_caller) {
    Tell(kInfoAttribute, "Waiting for a caller; any local key stops the check.");
    while (!console.CarrierPresent() && !platform::keyboard::KeyPressed()) {
      platform::idle::Idle();
    }
    carrier = console.CarrierPresent();
    // Takes the key that ended the wait, so it is not left for whoever reads the keyboard next.
    if (!carrier) platform::keyboard::ReadKey();
  }
  if (!carrier) {
    Tell(kNoteAttribute, "No caller on the line.");
    console.Close();
    return result;
  }
  result.caller_seen = true;
  console.WriteColour("\x1b[1;33m");
  console.Write("Quillon line check");
  console.WriteColour("\x1b[0m");
  console.WriteLine("");
  console.WriteLine("Each line you type comes back. Type QUIT to end.");
  for (;;) {
    console.WriteColour("\x1b[1;32m");
    console.Write("> ");
    console.WriteColour("\x1b[0m");
    std::string line = console.ReadLine();
    // ReadLine also returns when the caller hangs up. Testing carrier first keeps a half-typed
    // line such as "abc" from being echoed or counted.
    if (!console.CarrierPresent()) break;
    if (IsQuit(line)) {
      result.quit = true;
      console.WriteLine("Line check ended. Goodbye.");
      break;
    }
    console.WriteColour("\x1b[36m");
    console.Write("Echo: ");
    console.WriteColour("\x1b[0m");
    console.WriteLine(line);
    ++result.lines_echoed;
  }
  // Sampled before Close, so the report describes the caller and not the state closing leaves
  // behind.
  bool hung_up = !console.CarrierPresent();
  console.Close();
  Tell(kInfoAttribute, std::string("Line check over: ") + std::to_string(result.lines_echoed) +
                           " line(s) echoed, " + (hung_up ? "the caller hung up." : "QUIT typed."));
  return result;
}

}  // namespace quillon::door
