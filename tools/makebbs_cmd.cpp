// `quillon makebbs`: writes a small Wildcat! installation (see tools/bbsmaker).
#include <cstdio>

#include "tools/bbsmaker/bbsmaker.h"
#include "tools/cli.h"
#include "tools/command.h"

namespace quillon::tools {
namespace {

namespace bbsmaker = tools::bbsmaker;

const cli::Spec kSpec{"makebbs", bbsmaker::kMakeBbsUsage, bbsmaker::kMakeBbsHelp};

int MakeBbsMain(int argc, char** argv) {
  if (cli::AsksHelp(argc, argv)) return cli::Help(kSpec);
  bbsmaker::BbsOptions options;
  std::string root, error;
  bool help = false;
  if (!bbsmaker::ParseMakeBbsArguments({argv, argv + argc}, options, root, help, error)) {
    return cli::UsageError(kSpec, error);
  }
  bbsmaker::Bbs made;
  if (!bbsmaker::MakeBbs(root, options, made, error)) return cli::Failure(kSpec, error);
  for (const auto& [name, text] : made.Environment(options.nodes.front().number)) {
    std::printf("%s=%s\n", name.c_str(), text.c_str());
  }
  return 0;
}

const Command kMakeBbs("makebbs", "write a small Wildcat! installation", MakeBbsMain);

}  // namespace
}  // namespace quillon::tools
