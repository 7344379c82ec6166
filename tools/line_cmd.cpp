// `quillon line`: checks the caller's line as the door programs open it (the port check).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/node_env.h"
#include "common/wildcat_files.h"
#include "door/port_check.h"
#include "door/uart_driver.h"
#include "platform/dos.h"
#include "platform/idle.h"
#include "platform/pc/machine.h"
#include "platform/runtime.h"
#include "platform/settings.h"
#include "tools/cli.h"
#include "tools/command.h"

namespace quillon::tools {
namespace {

namespace rt = platform::rt;
namespace pc = platform::pc;

const cli::CommandText kCommand{
    "line", "quillon line [--baud N] [--fifo N] [--flow] [--mono] [--no-wait]",
    "Opens the node's port as the door programs do (WCPORTID, WCIRQID, WCBASEID, the\n"
    "defaults of HOMEPATH's MAKEWILD.DAT, QUILLON_UART), tells the UART type and carrier on\n"
    "the local screen, greets the caller in colour and echoes each line until the caller\n"
    "types QUIT or hangs up.\n"
    "  --baud N    line rate to program (default 0: keep the UART's rate)\n"
    "  --fifo N    16550A receive trigger level in bytes (default MAKEWILD.DAT's, or 8)\n"
    "  --flow      RTS/CTS flow control (also when MAKEWILD.DAT switches it on)\n"
    "  --mono      no colour sequences\n"
    "  --no-wait   do not wait for a caller when there is no carrier\n"
    "Exit code 0 when a caller was served; 1 at once when MAKEWILD.DAT cannot be read or\n"
    "the line cannot be opened, and when no caller came.\n"};

// The node's port as the door programs take it: the serial defaults of MAKEWILD.DAT when
// HOMEPATH names an installation that has one (its FIFO trigger and flow switch too), else
// port 1, IRQ 4 and base 1016; then WCPORTID, WCIRQID and WCBASEID through the node layer's
// own readers, invalid text falling back as it does there. The file is read here rather
// than by the programs' reader, which ends a program with exit code 0 on a damaged file.
bool NodePort(door::ConsoleSetup& setup, std::string& problem) {
  namespace dos = platform::dos;
  uint8_t port = 1, irq = 4;
  uint16_t base = 1016;
  const char* home = std::getenv("HOMEPATH");
  const std::string path = std::string(home != nullptr ? home : "") + "MAKEWILD.DAT";
  std::error_code ec;
  if (home != nullptr && *home != '\0' && std::filesystem::exists(dos::MapPath(path).host, ec)) {
    node::MakeWildConfig config;
    dos::Handle h = dos::kNoHandle;
    uint16_t done = 0;
    uint16_t e = dos::Open(path, dos::kRead | dos::kDenyNone, h);
    if (e == dos::kOk) {
      e = dos::ReadAt(h, 0, config.bytes.data(), static_cast<uint16_t>(config.bytes.size()), done);
      dos::Close(h);
    }
    if (e != dos::kOk) {
      problem = path + ": cannot be read: " + cli::DosErrorText(e);
      return false;
    }
    if (done != config.bytes.size()) {
      problem = path + ": " + std::to_string(done) + " bytes, shorter than its record of " +
                std::to_string(config.bytes.size());
      return false;
    }
    port = config.DefaultPort();
    irq = config.DefaultIrq();
    base = config.DefaultBase();
    setup.fifo_level = config.FifoTrigger();
    setup.hardware_flow = config.HardwareFlow();
  }
  node::GetPortId(port);
  node::GetIrqId(irq);
  node::GetBaseId(base);
  const node::NodeEnvironment& env = node::Environment();
  setup.port_number = env.port;
  setup.irq = env.irq;
  setup.base_address = env.base_address;
  return true;
}

// What QUILLON_UART wires that cannot work, found before anything opens or waits on it: a
// TCP port outside 1 to 65535 (which the resolver would take modulo 65536; a listening line
// may say 0 for a free port, which the check shows), a tty path that is not a terminal
// (whose bytes would be taken for a caller's typing).
std::string WiringProblem() {
  const auto text = platform::Setting("UART");
  if (!text) return "";
  std::vector<pc::UartSpec> specs;
  std::string error;
  if (!pc::ParseUartSetting(*text, specs, error)) return "QUILLON_UART: " + error;
  for (const pc::UartSpec& uart : specs) {
    const std::string& line = uart.line;
    if (line.starts_with("tcp:") || line.starts_with("listen:")) {
      const std::string port = line.substr(line.rfind(':') + 1);
      const int64_t lowest = line.starts_with("listen:") ? 0 : 1;
      int64_t number = 0;
      if (port.find_first_not_of("0123456789") != std::string::npos ||
          !cli::ParseNumber(port, lowest, 65535, number)) {
        return "QUILLON_UART: '" + line + "': port " + port + " is not a number from " +
               std::to_string(lowest) + " to 65535";
      }
    } else if (line.starts_with("tty:")) {
      const std::string path = line.substr(4);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        return "QUILLON_UART: '" + line + "': " + std::strerror(errno);
      }
      bool terminal = false;
      if (S_ISCHR(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        terminal = fd >= 0 && ::isatty(fd) == 1;
        if (fd >= 0) ::close(fd);
      }
      if (!terminal) return "QUILLON_UART: '" + line + "': " + path + " is not a terminal";
    }
  }
  return "";
}

int LineMain(int argc, char** argv) {
  cli::Arguments args;
  int code = 0;
  if (!cli::ParseArguments(
          kCommand, argc, argv,
          {{"--baud", "N"}, {"--fifo", "N"}, {"--flow"}, {"--mono"}, {"--no-wait"}}, {}, 0,
          args, code)) {
    return code;
  }
  int64_t baud = 0, fifo = -1;
  if (!cli::NumberOption(kCommand, args, "--baud", 0, 115200, baud, code) ||
      !cli::NumberOption(kCommand, args, "--fifo", 0, 255, fifo, code)) {
    return code;
  }
  door::ConsoleSetup setup;
  setup.fifo_level = 8;
  std::string problem;
  if (!NodePort(setup, problem)) return cli::Failure(kCommand, problem);
  setup.baud = static_cast<uint32_t>(baud);
  if (fifo >= 0) setup.fifo_level = static_cast<uint8_t>(fifo);
  if (args.Has("--flow")) setup.hardware_flow = true;
  if (args.Has("--mono")) setup.colour = false;
  problem = WiringProblem();
  if (!problem.empty()) return cli::Failure(kCommand, problem);
  rt::SetArguments(argc, argv);
  platform::idle::InstallSignalHandlers();
  pc::ConfigureMachine();
  if (!pc::MachineErrors().empty()) {
    // The check would wait for a caller on a line that leads nowhere.
    return cli::Failure(kCommand, pc::MachineErrors().front());
  }
  const pc::Uart* uart = pc::FindUart(setup.base_address);
  if (uart != nullptr && uart->line() == nullptr) {
    char base[16];
    std::snprintf(base, sizeof base, "%Xh", setup.base_address);
    return cli::Failure(kCommand, std::string("the UART at ") + base +
                                   " has nothing plugged in (QUILLON_UART says none)");
  }
  const door::PortCheckResult result = door::RunPortCheck(setup, !args.Has("--no-wait"));
  if (!result.opened) {
    cli::Failure(kCommand, "the port could not be opened (error " +
                            std::to_string(door::PortStatus()) +
                            "); check QUILLON_UART and WCPORTID/WCIRQID/WCBASEID");
  } else if (!result.caller_seen) {
    cli::Failure(kCommand, "no caller on the line");
  }
  rt::Halt(result.caller_seen ? 0 : cli::kExitFailure);
}

const Command kLine("line", "check the caller's line: open the port, greet, echo lines", LineMain);

}  // namespace
}  // namespace quillon::tools
