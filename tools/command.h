// Subcommands of the `quillon` sysop tool. Each command file registers itself with a
// static Command object; `quillon --help` lists them.
#pragma once

#include <string>

namespace quillon::tools {

// Runs with argv[0] = the subcommand's name; answers the exit code.
using CommandMain = int (*)(int argc, char** argv);

struct Command {
  Command(const char* name, const char* summary, CommandMain main);
};

}  // namespace quillon::tools
