// The sysop tool's shared convention: help, usage errors, failures, argument parsing and
// the checks of files named on the command line.
#include "tools/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/dos.h"
#include "store/status.h"

namespace quillon::tools::cli {

// Gives the tool's commands one way to parse arguments, report problems and check files.
// ParseArguments sorts the words into options and operands, which a command then queries by name
// or reads as numbers. Functions returning bool say whether to go on, with the exit code filled in
// by those that report a problem themselves; the file checks return a text that is empty when
// nothing is wrong. The last part turns store and DOS error numbers into readable messages.
bool Arguments::Has(const std::string& option) const { return Value(option) != nullptr; }

// Runs through the whole list, so the last of several equal options wins: "--start-wait 10
// --start-wait 20" gives "20". The pointer leads into options and is valid only while that list is
// unchanged. A flag yields a pointer to an empty string, not null, which is what Has relies on.
const std::string* Arguments::Value(const std::string& option) const {
  const std::string* found = nullptr;
  for (const auto& [name, value] : options) {
    if (name == option) found = &value;
  }
  return found;
}

// Looks at every word, including one that stands as another option's value.
bool AsksHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// Goes to standard output with code 0, as help that was asked for is a result, while the two
// functions below write to standard error.
int Help(const CommandText& command_text) {
  std::printf("usage: %s\n", command_text.usage);
  if (command_text.help != nullptr && *command_text.help != '\0') std::printf("\n%s", command_text.help);
  std::fflush(stdout);
  return 0;
}

// For a wrongly typed command, so the usage is repeated; Failure leaves it out because there the
// command was well formed and its work failed.
int UsageError(const CommandText& command_text, const std::string& problem) {
  std::fprintf(stderr, "quillon %s: %s (usage: %s)\n", command_text.name, problem.c_str(), command_text.usage);
  return kExitUsage;
}

int Failure(const CommandText& command_text, const std::string& problem) {
  std::fprintf(stderr, "quillon %s: %s\n", command_text.name, problem.c_str());
  return kExitFailure;
}

// On false the caller returns exit_code at once; on true exit_code has not been set. The last
// optional_operands of the operand names may be left out.
bool ParseArguments(const CommandText& command_text, int argc, char** argv,
                    std::initializer_list<Option> options,
                    std::initializer_list<const char*> operands, size_t optional_operands,
                    Arguments& out, int& exit_code) {
  out = Arguments{};
  // Asked before anything is checked, so help appears even beside a wrong option or a missing
  // operand.
  if (AsksHelp(argc, argv)) {
    exit_code = Help(command_text);
    return false;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" counts as an operand. Anything longer that starts with a dash must be a known
    // option, so "-5" cannot be an operand.
    if (arg.size() > 1 && arg[0] == '-') {
      const Option* known = nullptr;
      for (const Option& o : options) {
        if (arg == o.name) known = &o;
      }
      if (known == nullptr) {
        exit_code = UsageError(command_text, "unknown option '" + arg + "'");
        return false;
      }
      // An option declared without a value name is a flag; it is stored with empty text so that
      // Has finds it.
      if (known->value == nullptr) {
        out.options.emplace_back(arg, "");
        continue;
      }
      // A following option is not taken for the value ("--key --records").
      if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--")) {
        // Only two dashes block a value: "--start-wait -5" is taken here and left for the number
        // check to refuse.
        exit_code = UsageError(command_text, arg + " needs " + known->value);
        return false;
      }
      out.options.emplace_back(arg, argv[++i]);
    } else {
      out.operands.push_back(arg);
    }
  }
  const size_t most = operands.size();
  // With HOMEPATH and FILE, one of them optional, most is 2 and least is 1. The min keeps the
  // unsigned subtraction from wrapping.
  const size_t least = most - std::min(optional_operands, most);
  if (out.operands.size() < least) {
    // The number of operands present is also the index of the first missing name; being below
    // least, it is inside the list.
    exit_code = UsageError(command_text, std::string(operands.begin()[out.operands.size()]) + " missing");
    return false;
  }
  if (out.operands.size() > most) {
    exit_code = UsageError(command_text, "unexpected argument '" + out.operands[most] + "'");
    return false;
  }
  return true;
}

// Reads decimal, 0x or $ numbers with an optional minus in front: "$3F8" is 3 * 256 + 15 * 16 + 8
// = 1016. The value may be used only when the result is true, since one outside the range is
// stored too.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t& value) {
  std::string_view t = text;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  int base = 10;
  if (t.starts_with("0x") || t.starts_with("0X")) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.starts_with("$")) {
    base = 16;
    t.remove_prefix(1);
  }
  // Twelve digits are at most 16^12 = 2^48, so the sum below cannot overflow an int64_t. A bare
  // "-", "0x" or "$" has nothing left and is refused.
  if (t.empty() || t.size() > 12) return false;
  int64_t v = 0;
  for (char c : t) {
    // 99 is above either base, so the one test below turns away both foreign characters and hex
    // letters in a decimal number.
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : 99;
    if (d >= base) return false;
    v = v * base + d;
  }
  value = negative ? -v : v;
  return value >= low && value <= high;
}

// A missing option is a success that leaves value alone, so the caller puts the default there
// first.
bool NumberOption(const CommandText& command_text, const Arguments& args, const char* option, int64_t low,
                  int64_t high, int64_t& value, int& exit_code) {
  const std::string* text = args.Value(option);
  if (text == nullptr) return true;
  if (ParseNumber(*text, low, high, value)) return true;
  exit_code = UsageError(command_text, std::string(option) + ": '" + *text + "' is not a number from " +
                                   std::to_string(low) + " to " + std::to_string(high));
  return false;
}

std::string InputFileProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "no such file" : std::strerror(errno);
  }
  // Needed because a directory can be opened for reading and would pass the test below.
  if (S_ISDIR(st.st_mode)) return "is a directory, not a file";
  // Opening shows whether this process really may read the file, which the mode from stat does not
  // settle.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  // Limited to regular files, as pipes and devices may report size 0 and still deliver data.
  if (S_ISREG(st.st_mode) && st.st_size == 0) return "empty file";
  return "";
}

std::string OutputPlaceProblem(const std::string& path) {
  namespace fs = std::filesystem;
  std::string dir = fs::path(path).parent_path().string();
  // A bare file name has no parent path and belongs to the current directory.
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return errno == ENOENT ? "directory " + dir + " does not exist"
                           : "directory " + dir + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
  // Proven by trying, since permission bits do not bind root and some refusals
  // (read-only mounts, immutable directories) show in no bit.
  std::string probe = dir + "/.quillon-probe-" + std::to_string(::getpid());
  // O_EXCL makes the call fail rather than open a file already there, so the probe removed
  // afterwards is the one made here. The process number keeps simultaneous runs apart.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "directory " + dir + " refuses new files: " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return "";
}

namespace {

// Keeps the number visible in either case: "disk full (store error N)" with words, "store error N"
// when words is null.
std::string WithNumber(const char* words, const char* kind, uint16_t error) {
  const std::string number = std::string(kind) + " error " + std::to_string(error);
  return words == nullptr ? number : std::string(words) + " (" + number + ")";
}

// Null for a code without words, which WithNumber then shows by its number alone; a code added to
// the store needs no change here to be reported.
const char* StoreWords(uint16_t error) {
  using namespace store;
  switch (error) {
    case kErrCreatePath: return "path not found";
    case kErrTooManyFiles: return "too many open files";
    case kErrNotFound: return "file not found";
    case kErrInvalidAccess: return "access refused";
    case kErrOpenRefused: return "index cannot be opened, or ModifiedMark set";
    case kErrAlreadyOpen: return "store already open";
    case kErrRecordLength: return "record length out of range";
    case kErrKeyCount: return "key count out of range";
    case kErrKeyLength: return "key length out of range";
    case kErrShortRead: return "file shorter than expected";
    case kErrShortWrite: return "disk full";
    case kErrDriveNotReady: return "drive not ready";
    case kErrDos: return "DOS error";
    case kErrJournal: return "journal damaged";
    case kErrDamaged: return "damaged store";
    case kErrKeyExists: return "key exists already";
    case kErrLock: return "lock refused: another program holds the store";
    default: return nullptr;
  }
}

const char* DosWords(uint16_t error) {
  namespace dos = platform::dos;
  switch (error) {
    case dos::kFileNotFound: return "file not found";
    case dos::kPathNotFound: return "path not found";
    case dos::kTooManyOpenFiles: return "too many open files";
    case dos::kAccessDenied: return "access denied";
    case dos::kInvalidDrive: return "invalid drive";
    case dos::kDriveNotReady: return "drive not ready";
    case dos::kReadFault: return "read fault";
    case dos::kWriteFault: return "write fault";
    case dos::kSharingViolation: return "sharing violation";
    case dos::kLockViolation: return "lock violation";
    default: return nullptr;
  }
}

}  // namespace

std::string StoreErrorText(uint16_t error) { return WithNumber(StoreWords(error), "store", error); }

// Takes the code from the store's shared status at the time of the call, not from a parameter, and
// adds the store's detail after "; " when there is one.
std::string StoreFailureText() {
  const std::string detail = store::ErrorDetailText();
  return StoreErrorText(store::StoreStatus.error) + (detail.empty() ? "" : "; " + detail);
}
std::string DosErrorText(uint16_t error) { return WithNumber(DosWords(error), "DOS", error); }

}  // namespace quillon::tools::cli
