// quillon: the sysop's tool. `quillon COMMAND --help` tells each command's use.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "tools/command.h"

namespace quillon::tools {
namespace {

// Subcommands are collected while static objects are being built, before main runs: constructing a
// Command stores its summary and function under its name in one shared map. main then answers
// help, a missing name and an unknown name by itself; for a known name it passes control to the
// stored function and returns that function's exit code.
struct Entry {
  const char* summary;
  CommandMain main;
};

// The map is built on the first call, so Command objects in other source files can register
// whatever order their initializers run in.
std::map<std::string, Entry>& Registry() {
  static std::map<std::string, Entry> registry;
  return registry;
}

void Usage(FILE* out) {
  std::fprintf(out, "usage: quillon COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& [name, entry] : Registry()) {
    std::fprintf(out, "  %-10s %s\n", name.c_str(), entry.summary);
  }
  std::fprintf(out, "\n`quillon COMMAND --help` shows a command's options.\n");
}

}  // namespace

Command::Command(const char* name, const char* summary, CommandMain main) {
  Registry()[name] = Entry{summary, main};
}

}  // namespace quillon::tools

int main(int argc, char** argv) {
  using quillon::tools::Registry;
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    quillon::tools::Usage(stdout);
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "quillon: COMMAND missing (usage: quillon COMMAND [ARGS...]; "
                         "quillon --help lists the commands)\n");
    return 2;
  }
  auto it = Registry().find(argv[1]);
  if (it == Registry().end()) {
    std::fprintf(stderr, "quillon: unknown command '%s' (usage: quillon COMMAND [ARGS...]; "
                         "quillon --help lists the commands)\n", argv[1]);
    return 2;
  }
  return it->second.main(argc - 1, argv + 1);
}
