// The door console over the serial port object and the local ANSI display.
#include "door/door_console.h"

#include <algorithm>
#include <cstdio>

#include "door/ansi_screen.h"
#include "door/messages.h"
#include "platform/dos.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/pc/machine.h"
#include "platform/screen.h"

namespace quillon::door {

namespace {

constexpr uint16_t kDoorOptions = 0x47;  // raise DTR/RTS at open, keep them at close
constexpr uint8_t kDoorFlowOptions = kFlowRts | kFlowWatchCts;
constexpr uint32_t kCloseDrainTicks = 180;
constexpr uint16_t kDisplayBlock = 2048;
constexpr size_t kMaxString = 255;
constexpr uint8_t kCr = 13, kBs = 8, kBel = 7;
// After the ring is empty the host line may still hold what it batched; the caller gets
// it before the port is let go (bounded, so a stalled line cannot hold the node).
constexpr int kCloseLineFlushMs = 2000;

struct ConsoleState {
  DoorConsole console;
  bool local_mode = false;
  bool local_keyboard_gone = false;
};

// Reached on every byte written: a plain object, no guard on each access.
ConsoleState g_state;
inline ConsoleState& State() { return g_state; }

// Round half away from zero of n * tenths / 10.
uint16_t Tenths(uint16_t n, uint32_t tenths) {
  return static_cast<uint16_t>((uint32_t{n} * tenths + 5) / 10);
}

}  // namespace

DoorConsole& Console() { return State().console; }
bool LocalMode() { return State().local_mode; }
void SetLocalMode(bool local) { State().local_mode = local; }

void DoorConsole::Apply(const ConsoleSetup& setup) {
  SetBaud(setup.baud);
  SetBaseAddress(setup.base_address);
  SetFifoLevel(setup.fifo_level);
  SetPortNumber(setup.port_number);
  SetIrq(setup.irq);
  SetColour(setup.colour);
  SetHardwareFlow(setup.hardware_flow);
  SetLocalMode(setup.local_mode);
}

void DoorConsole::PortFailure(uint16_t status) {
  port_failed_ = true;
  char text[128];
  std::snprintf(text, sizeof text, msg::kPortNotOpened, unsigned{port_number_},
                unsigned{status});
  platform::screen::WriteAt(msg::kPortNotOpenedRow, msg::kPortNotOpenedColumn,
                            msg::kPortNotOpenedAttribute, text);
  // Why the machine has no such UART, when its setting said something unusable.
  const auto& errors = platform::pc::MachineErrors();
  if (!errors.empty()) {
    platform::screen::WriteAt(msg::kPortNotOpenedRow + 1, msg::kPortNotOpenedColumn,
                              msg::kPortNotOpenedAttribute, errors.front().substr(0, 80));
  }
}

void DoorConsole::Open() {
  if (LocalMode() || port_ != nullptr) return;
  port_failed_ = false;
  // A port number outside 1 to 4 names no slot, and an IRQ above 15 no controller line.
  if (port_number_ < 1 || port_number_ > 4 || irq_ > 15) {
    SetPortStatus(kPortBadArgument);
    PortFailure(kPortBadArgument);
    return;
  }
  uint8_t slot = static_cast<uint8_t>(port_number_ - 1);
  uint8_t vector = static_cast<uint8_t>(irq_ < 8 ? irq_ + 8 : irq_ + 0x68);
  Drivers().set_port_resources(slot, base_address_, irq_, vector);
  SetCom3Com4Selection(3);
  port_ = SerialPort::Create(slot, baud_, 0, 8, 1, input_size_, output_size_, kDoorOptions);
  if (port_ == nullptr) {
    PortFailure(PortStatus());
    return;
  }
  if (hardware_flow_) {
    port_->HardwareFlowOff();
    port_->HardwareFlowOn(Tenths(input_size_, 9), Tenths(input_size_, 1), kDoorFlowOptions);
  }
  if (UartType(base_address_, true) == k16550A) SetFifo(base_address_, true, fifo_level_);
}

void DoorConsole::Close() {
  if (LocalMode()) return;
  port_failed_ = false;
  if (port_ == nullptr) return;
  port_->DrainTransmit(kCloseDrainTicks);
  uint16_t base = port_->record()->base;
  if (UartType(base, true) == k16550A) SetFifo(base, false, 0);
  port_->Destroy();
  port_ = nullptr;
  platform::pc::FlushLines(kCloseLineFlushMs);
}

void DoorConsole::WriteChar(uint8_t c) {
  if (!State().local_mode && port_ != nullptr) {
    for (;;) {
      port_->PutChar(c);
      if (PortStatus() == 0) break;
      // The transmit buffer is full: wait for room, but not for a caller who is gone.
      bool dropped = false;
      while (!port_->TransmitReady()) {
        if (!port_->CarrierDetect() || platform::idle::HangupReceived()) {
          dropped = true;
          break;
        }
        platform::idle::Idle();
      }
      if (dropped) break;
    }
  }
  // The sysop's screen shows the program's output also when the caller has gone.
  LocalAnsi().WriteChar(c);
}

void DoorConsole::Write(std::string_view text) {
  if (text.size() > kMaxString) text = text.substr(0, kMaxString);
  for (char c : text) WriteChar(static_cast<uint8_t>(c));
}

void DoorConsole::WriteLine(std::string_view text) {
  std::string line(text.substr(0, std::min(text.size(), kMaxString)));
  line += "\n\r";
  if (line.size() > kMaxString) line.resize(kMaxString);
  for (char c : line) WriteChar(static_cast<uint8_t>(c));
}

void DoorConsole::WriteColour(std::string_view text) {
  if (colour_) Write(text);
}

void DoorConsole::ClearScreen() { Write("\x1b[2J"); }

void DoorConsole::GotoColumnRow(uint8_t column, uint8_t row) {
  if (LocalMode()) return;
  Write("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "f");
}

void DoorConsole::Bell() {
  if (LocalMode()) {
    WriteChar(kBel);
    return;
  }
  if (port_ != nullptr) port_->PutChar(kBel);
}

bool DoorConsole::CharWaiting() {
  if (LocalMode() || port_ == nullptr) return false;
  return port_->ReceiveCount() > 0;
}

bool DoorConsole::CarrierPresent() {
  // The BBS hung the session up: the caller is gone whatever the line still shows.
  if (platform::idle::HangupReceived()) return false;
  // In local operation the sysop is the caller, gone once a line was wanted from a keyboard
  // that can type no more: a script that has ended must not hold the node at a question.
  if (LocalMode()) return !State().local_keyboard_gone;
  return port_ != nullptr && port_->CarrierDetect();
}

bool DoorConsole::HandleInput(uint8_t c, std::string& line) {
  if (c == kCr) return true;
  if (c >= 32 && c <= 127) {
    if (line.size() < kMaxString) {
      WriteChar(c);
      line.push_back(static_cast<char>(c));
    }
  } else if (c == kBs && !line.empty()) {
    line.pop_back();
    Write("\b \b");
  }
  return false;
}

std::string DoorConsole::ReadLine() {
  std::string line;
  for (;;) {
    bool handled = false;
    if (CharWaiting()) {
      handled = true;
      if (HandleInput(port_->GetChar(), line)) break;
    }
    if (platform::keyboard::KeyPressed()) {
      handled = true;
      if (HandleInput(platform::keyboard::ReadKey(), line)) break;
    }
    if (!handled && LocalMode() && platform::keyboard::Ended()) State().local_keyboard_gone = true;
    if (!CarrierPresent()) break;
    if (!handled) platform::idle::Idle();
  }
  if (!line.empty() && line[0] == ' ') line.erase(0, 1);
  WriteLine("");
  return line;
}

void DoorConsole::DisplayFile(const std::string& name) {
  namespace dos = platform::dos;
  dos::Handle handle = dos::kNoHandle;
  // A display file that is missing or unreadable is skipped: the program's own work goes on.
  if (dos::Open(name, dos::kRead | dos::kDenyNone, handle) != dos::kOk) return;
  uint8_t block[kDisplayBlock];
  for (;;) {
    uint16_t done = 0;
    if (dos::Read(handle, block, kDisplayBlock, done) != dos::kOk) break;
    for (uint16_t i = 0; i < done; ++i) WriteChar(block[i]);
    if (done < kDisplayBlock) break;
  }
  dos::Close(handle);
}

void WriteLine(std::string_view text) { Console().WriteLine(text); }
void Write(std::string_view text) { Console().Write(text); }
void WriteColour(std::string_view text) { Console().WriteColour(text); }
void GotoColumnRow(uint8_t column, uint8_t row) { Console().GotoColumnRow(column, row); }
void DisplayFile(const std::string& name) { Console().DisplayFile(name); }
bool CarrierPresent() { return Console().CarrierPresent(); }

void ResetConsoleForTests() {
  ConsoleState& s = State();
  if (s.console.port() != nullptr) {
    s.local_mode = false;
    s.console.Close();
  }
  s = ConsoleState{};
  LocalAnsi().ResetAllForTests();
}

}  // namespace quillon::door
