// The command interpreter's work: "/C NAME ARGS" taken apart, NAME.BAT found as DOS finds
// it, and the batch file run by the POSIX shell with each argument as one argument.
//
// Nothing of the command tail ever reaches a shell command line: the shell gets the batch
// file's path and the arguments as separate argv entries and reads only the batch file, so
// a name holding ";", "|", "&", "`", "$(...)" or quotes arrives as plain bytes.
#pragma once

#include <string>
#include <vector>

namespace quillon::platform::command {

struct Command {
  bool valid = false;  // "/C" and a name were there
  std::string name;
  std::vector<std::string> arguments;  // blank-separated, each kept byte for byte
};
// The command tail: "/C" (either case), the command name, its arguments; blanks are spaces
// and tabs.
Command ParseTail(const std::string& tail);

// NAME.BAT (NAME itself when it ends in ".BAT") in the current directory, then along PATH
// (`path_value`); only in its own directory when NAME has one. "" when there is none or
// NAME names another kind of program.
std::string FindBatch(const std::string& name, const std::string& path_value);

// argv for the shell: the shell, the batch file's host path (never taken for an option or
// looked up along PATH), the arguments.
std::vector<std::string> ShellArguments(const std::string& shell, const std::string& batch,
                                        const std::vector<std::string>& arguments);

// Replaces the process with the shell running the batch file; returns only when that
// cannot be done (the reason in errno).
void RunBatch(const std::string& batch, const std::vector<std::string>& arguments);

// The interpreter's main: the exit code of the batch file, 1 when there is none
// ("Bad command or file name" on standard error) or the tail is not understood.
int Main(int argc, char** argv);

inline constexpr char kShell[] = "/bin/sh";
inline constexpr char kBadCommand[] = "Bad command or file name";
inline constexpr char kUsage[] = "usage: quillon-command /C NAME [ARGUMENTS]";

}  // namespace quillon::platform::command
