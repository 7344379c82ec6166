// `quillon line` checks the caller's line as the door programs open it; `quillon show`
// previews a display file the way callers' screens draw it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "door/line_check.h"
#include "platform/idle.h"
#include "platform/runtime.h"
#include "tools/command.h"

namespace quillon::tools {
namespace {

namespace rt = platform::rt;

// The node's WCPORTID/WCIRQID/WCBASEID numbers: leading blanks, an optional sign, then
// decimal digits or "$" and hexadecimal digits; anything else is no number. The value must
// fit a 32-bit signed number; its low 16 bits count. (The node layer has the same reader;
// this one lets the tool run without a Wildcat installation.)
std::optional<uint16_t> NodeNumber(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* p = text;
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int base = 10;
  if (*p == '$') {
    base = 16;
    ++p;
  }
  if (*p == '\0') return std::nullopt;
  int64_t value = 0;
  for (; *p != '\0'; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (base == 16 && *p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    else if (base == 16 && *p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
    else return std::nullopt;
    value = value * base + digit;
    if (value > int64_t{0x80000000}) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 0x7FFFFFFF || value < -int64_t{0x80000000}) return std::nullopt;
  return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFF);
}

uint16_t FromEnvironment(const char* name, uint16_t fallback) {
  auto value = NodeNumber(std::getenv(name));
  return value ? *value : fallback;
}

void LineUsage(FILE* out) {
  std::fprintf(out,
               "usage: quillon line [--baud N] [--fifo N] [--flow] [--mono] [--no-wait]\n\n"
               "Opens the node's port as the door programs do (WCPORTID, WCIRQID, WCBASEID and\n"
               "QUILLON_UART), tells the UART type and carrier on the local screen, greets the\n"
               "caller in colour and echoes each line until the caller types QUIT or hangs up.\n"
               "  --baud N    line rate to program (default 0: keep the UART's rate)\n"
               "  --fifo N    16550A receive trigger level in bytes (default 8)\n"
               "  --flow      RTS/CTS flow control\n"
               "  --mono      no colour sequences\n"
               "  --no-wait   do not wait for a caller when there is no carrier\n"
               "Exit code 0 when a caller was served, 1 when the port or the caller was missing.\n");
}

int LineMain(int argc, char** argv) {
  door::ConsoleSetup setup;
  setup.port_number = static_cast<uint8_t>(FromEnvironment("WCPORTID", 1) & 0xFF);
  setup.irq = static_cast<uint8_t>(FromEnvironment("WCIRQID", 4) & 0xFF);
  setup.base_address = FromEnvironment("WCBASEID", 1016);
  setup.fifo_level = 8;
  bool wait = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&](long max) -> std::optional<long> {
      if (i + 1 >= argc) return std::nullopt;
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0 || v > max) return std::nullopt;
      return v;
    };
    if (arg == "--help" || arg == "-h") {
      LineUsage(stdout);
      return 0;
    } else if (arg == "--baud") {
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
  rt::SetArguments(argc, argv);
  platform::idle::InstallSignalHandlers();
  door::LineCheckResult result = door::RunLineCheck(setup, wait);
  rt::Halt(result.caller_seen ? 0 : 1);
}

int ShowMain(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "usage: quillon show FILE\n\n"
                 "Draws a display file (QUILLON.SCR, QUILLON.BBS) on the local screen exactly as\n"
                 "the door console's ANSI display draws it and leaves it there until a key is\n"
                 "pressed; with QUILLON_SCREEN_FILE the drawn screen is written there.\n");
    return argc == 2 ? 0 : 2;
  }
  rt::SetArguments(argc, argv);
  platform::idle::InstallSignalHandlers();
  if (!door::PreviewDisplayFile(argv[1])) {
    std::fprintf(stderr, "quillon show: cannot open %s\n", argv[1]);
    return 2;
  }
  rt::Halt(0);
}

const Command kLine("line", "check the caller's line: open the port, greet, echo lines", LineMain);
const Command kShow("show", "preview a display file as callers see it", ShowMain);

}  // namespace
}  // namespace quillon::tools
