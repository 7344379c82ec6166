// `quillon show`: previews a display file the way callers' screens draw it.
#include <cstdio>
#include <cstring>

#include "door/display_preview.h"
#include "platform/idle.h"
#include "platform/runtime.h"
#include "tools/command.h"

namespace quillon::tools {
namespace {

namespace rt = platform::rt;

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

const Command kShow("show", "preview a display file as callers see it", ShowMain);

}  // namespace
}  // namespace quillon::tools
