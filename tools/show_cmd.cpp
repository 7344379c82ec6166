// `quillon show`: previews a display file the way callers' screens draw it.
#include "door/display_preview.h"
#include "platform/idle.h"
#include "platform/runtime.h"
#include "tools/cli.h"
#include "tools/command.h"

namespace quillon::tools {
namespace {

// Checks the single FILE operand, then hands it to the door console's preview and ends the program
// through the runtime's Halt. Usage and file problems come back as ordinary exit codes instead,
// and the arguments and signal handlers are set up only after the file has passed its check.
const cli::CommandText kCommand{
    "show", "quillon show FILE",
    "Draws a display file (QUILLON.SCR, QUILLON.BBS) on the local screen as the door\n"
    "console's ANSI display draws it for callers, up to the file's end-of-file byte (Ctrl-Z)\n"
    "if it has one, and leaves it there until a key is pressed; with QUILLON_SCREEN_FILE the\n"
    "drawn screen is written there. Bells ring without holding the drawing up.\n"};

int ShowMain(int argc, char** argv) {
  cli::Arguments args;
  int code = 0;
  if (!cli::ParseArguments(kCommand, argc, argv, {}, {"FILE"}, 0, args, code)) return code;
  const std::string& file = args.operands[0];
  // This check can name the reason, such as a directory or an empty file, where the preview's
  // result only says that it failed.
  if (std::string problem = cli::InputFileProblem(file); !problem.empty()) {
    return cli::Failure(kCommand, file + ": " + problem);
  }
  platform::rt::SetArguments(argc, argv);
  platform::idle::InstallSignalHandlers();
  if (!door::PreviewDisplayFile(file)) return cli::Failure(kCommand, file + ": cannot be opened");
  platform::rt::Halt(0);
}

const Command kShow("show", "preview a display file as callers see it", ShowMain);

}  // namespace
}  // namespace quillon::tools
