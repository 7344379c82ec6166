// `quillon line`: checks the caller's line as the door programs open it (the port check).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/node_env.h"
#include "common/wildcat_files.h"
#include "door/port_check.h"
#include "platform/dos.h"
#include "platform/idle.h"
#include "platform/runtime.h"
#include "tools/command.h"

namespace quillon::tools {
namespace {

namespace rt = platform::rt;

// The node's port as the door programs take it: the serial defaults of MAKEWILD.DAT when
// HOMEPATH names an installation that has one (its FIFO trigger and flow switch too), else
// port 1, IRQ 4 and base 1016; then WCPORTID, WCIRQID and WCBASEID through the node layer's
// own readers, invalid text falling back as it does there.
void NodePort(door::ConsoleSetup& setup) {
  uint8_t port = 1, irq = 4;
  uint16_t base = 1016;
  const char* home = std::getenv("HOMEPATH");
  if (home != nullptr && *home != '\0' &&
      platform::dos::FileExists(std::string(home) + "MAKEWILD.DAT")) {
    node::GetHomePath();
    node::Open_ConfigFile();  // a damaged file ends the tool with the programs' report
    const node::WildcatFiles& files = node::Files();
    port = files.config.DefaultPort();
    irq = files.config.DefaultIrq();
    base = files.config.DefaultBase();
    setup.fifo_level = files.fifo_trigger;
    setup.hardware_flow = files.hardware_flow;
    node::CloseConfigFile();
  }
  node::GetPortId(port);
  node::GetIrqId(irq);
  node::GetBaseId(base);
  const node::NodeEnvironment& env = node::Environment();
  setup.port_number = env.port;
  setup.irq = env.irq;
  setup.base_address = env.base_address;
}

void LineUsage(FILE* out) {
  std::fprintf(out,
               "usage: quillon line [--baud N] [--fifo N] [--flow] [--mono] [--no-wait]\n\n"
               "Opens the node's port as the door programs do (WCPORTID, WCIRQID, WCBASEID, the\n"
               "defaults of HOMEPATH's MAKEWILD.DAT, QUILLON_UART), tells the UART type and carrier on the local screen, greets the\n"
               "caller in colour and echoes each line until the caller types QUIT or hangs up.\n"
               "  --baud N    line rate to program (default 0: keep the UART's rate)\n"
               "  --fifo N    16550A receive trigger level in bytes (default MAKEWILD.DAT's, or 8)\n"
               "  --flow      RTS/CTS flow control (also when MAKEWILD.DAT switches it on)\n"
               "  --mono      no colour sequences\n"
               "  --no-wait   do not wait for a caller when there is no carrier\n"
               "Exit code 0 when a caller was served, 1 when the port or the caller was missing.\n");
}

int LineMain(int argc, char** argv) {
  door::ConsoleSetup setup;
  setup.fifo_level = 8;
  bool wait = true;
  // Help never needs the installation; everything else starts from the node's port.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      LineUsage(stdout);
      return 0;
    }
  }
  rt::SetArguments(argc, argv);
  NodePort(setup);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&](long max) -> std::optional<long> {
      if (i + 1 >= argc) return std::nullopt;
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0 || v > max) return std::nullopt;
      return v;
    };
    if (arg == "--baud") {
      auto v = number(115200);
      if (!v) return LineUsage(stderr), 2;
      setup.baud = static_cast<uint32_t>(*v);
    } else if (arg == "--fifo") {
      auto v = number(255);
      if (!v) return LineUsage(stderr), 2;
      setup.fifo_level = static_cast<uint8_t>(*v);
    } else if (arg == "--flow") {
      setup.hardware_flow = true;
    } else if (arg == "--mono") {
      setup.colour = false;
    } else if (arg == "--no-wait") {
      wait = false;
    } else {
      std::fprintf(stderr, "quillon line: unknown option '%s'\n\n", arg.c_str());
      LineUsage(stderr);
      return 2;
    }
  }
  platform::idle::InstallSignalHandlers();
  door::PortCheckResult result = door::RunPortCheck(setup, wait);
  rt::Halt(result.caller_seen ? 0 : 1);
}

const Command kLine("line", "check the caller's line: open the port, greet, echo lines", LineMain);

}  // namespace
}  // namespace quillon::tools
