// The one convention every `quillon` command follows: --help/-h anywhere prints the
// command's help to standard output (exit 0); a usage error is one line on standard error
// naming the problem and giving the usage line (exit 2); a failure is one line on standard
// error naming the file and the reason (exit 1). A new command declares a CommandText and parses
// with ParseArguments; see show_cmd.cpp for the smallest example.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quillon::tools::cli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct CommandText {
  const char* name;   // as typed after "quillon": "show", "store dump"
  const char* usage;  // one line after "usage: ": "quillon show FILE"
  const char* help;   // what --help prints after the usage line (may be empty)
};

// An option: a flag when `value` is null, else the name of the value it takes ("N").
struct Option {
  const char* name;
  const char* value = nullptr;
};

struct Arguments {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> options;  // in order; flags have ""
  bool Has(const std::string& option) const;
  // The last value given to `option`, or nullptr.
  const std::string* Value(const std::string& option) const;
};

// True when --help or -h is among argv[1..].
bool AsksHelp(int argc, char** argv);
// Prints "usage: ..." and the help text to standard output; answers 0.
int Help(const CommandText& command_text);
// "quillon NAME: PROBLEM (usage: USAGE)" on standard error; answers kExitUsage.
int UsageError(const CommandText& command_text, const std::string& problem);
// "quillon NAME: PROBLEM" on standard error; answers kExitFailure.
int Failure(const CommandText& command_text, const std::string& problem);

// Parses argv[1..] against `options`; `operands` names the operands in order ("NAME",
// "FILE"), the last `optional_operands` of them may be left out. Help and usage errors are
// answered here: false with `exit_code` set means the command is done.
bool ParseArguments(const CommandText& command_text, int argc, char** argv,
                    std::initializer_list<Option> options,
                    std::initializer_list<const char*> operands, size_t optional_operands,
                    Arguments& out, int& exit_code);

// A whole number in decimal, 0x.. or $.. hexadecimal, within [low, high].
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t& value);
// The value of a numeric option, checked; false with a usage error answered.
bool NumberOption(const CommandText& command_text, const Arguments& args, const char* option, int64_t low,
                  int64_t high, int64_t& value, int& exit_code);

// What stands in the way of reading `path` as an input file, in words ("no such file",
// "is a directory", "empty file", "Permission denied"); empty when it can be read.
std::string InputFileProblem(const std::string& path);
// What stands in the way of creating a file at `path`: its directory missing, not a
// directory or refusing writes; empty when a file can be created there.
std::string OutputPlaceProblem(const std::string& path);

// A store error number in words with the number after them: "path not found (store error
// 9900)"; "store error N" alone for a number without words.
std::string StoreErrorText(uint16_t error);
// The current store failure: StoreErrorText of its number, then what the store knows
// beside it (the host error, the file, the key and page) after "; ".
std::string StoreFailureText();
// The same for a DOS error number: "access denied (DOS error 5)".
std::string DosErrorText(uint16_t error);

}  // namespace quillon::tools::cli
