// quillon-command: the command interpreter that COMSPEC names ("/C NAME ARGS").
#include "platform/command/command_line.h"

int main(int argc, char** argv) { return quillon::platform::command::Main(argc, argv); }
