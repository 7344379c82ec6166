// `quillon makebbs`: writes a small Wildcat! installation (see tools/bbsmaker).
#include <cstdio>

#include "common/day_number.h"
#include "platform/clock.h"
#include "tools/bbsmaker/bbsmaker.h"
#include "tools/cli.h"
#include "tools/command.h"

namespace quillon::tools {
namespace {

namespace bbsmaker = tools::bbsmaker;

const cli::CommandText kCommand{"makebbs", bbsmaker::kMakeBbsUsage, bbsmaker::kMakeBbsHelp};

int MakeBbsMain(int argc, char** argv) {
  if (cli::AsksHelp(argc, argv)) return cli::Help(kCommand);
  bbsmaker::BbsOptions options;
  std::string root, error;
  bool help = false;
  if (!bbsmaker::ParseMakeBbsArguments({argv, argv + argc}, options, root, help, error)) {
    return cli::UsageError(kCommand, error);
  }
  // The files are new on this board: dated now by the clock (QUILLON_CLOCK when set).
  const platform::clock::DateTime now = platform::clock::Now();
  const uint16_t today = node::DayNumber(now.year, now.month, now.day);
  if (today != node::kInvalidDayNumber) {
    options.files_dated = {{today, now.hour * 3600 + now.minute * 60 + now.second}};
  }
  bbsmaker::Bbs made;
  if (!bbsmaker::MakeBbs(root, options, made, error)) return cli::Failure(kCommand, error);
  // Sourced by a shell (set -a; . FILE) as a node's batch file sets them.
  const uint8_t node = options.nodes.front().number;
  std::printf("# node %u of %s: its variables (the caller's line: README, Wiring a node)\n",
              node, made.home_path.c_str());
  for (const auto& [name, text] : made.NodeVariables(node, options)) {
    std::printf("%s\n", bbsmaker::ShellAssignment(name, text).c_str());
  }
  if (!made.bimodem_config.empty()) {
    std::printf("# BiModem.Cfg, the parameter of stagedl and stageul: %s\n",
                made.bimodem_config_text.c_str());
  }
  return 0;
}

const Command kMakeBbs("makebbs", "write a small Wildcat! installation", MakeBbsMain);

}  // namespace
}  // namespace quillon::tools
