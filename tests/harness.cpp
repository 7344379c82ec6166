// Scenario harness: processes, the BBS maker, the caller's socket and the screen file.
#include "tests/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/bimodem_log.h"
#include "common/database_check.h"
#include "common/node_env.h"

namespace quillon::scenario {

namespace fs = std::filesystem;

// An absolute path is returned as it stands, and otherwise QUILLON_TEST_BIN_DIR wins over the
// directory built in at compile time. An empty name yields the directory itself with a trailing
// slash, which the demo test passes on as QUILLON_DEMO_BIN.
std::string Program(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;  // a script or program named by its path
  if (const char* dir = std::getenv("QUILLON_TEST_BIN_DIR")) return std::string(dir) + "/" + name;
  return std::string(QUILLON_BIN_DIR) + "/" + name;
}

std::string ReadFile(const std::string& path) { return platform::testing::ReadFile(path); }

// Records go out back to back with no header or separator, so their fixed size is the only thing
// that lets ReadBiModemLog find them again.
void WriteBiModemLog(const std::string& path, const std::vector<LogEntry>& entries) {
  std::string bytes;
  for (const LogEntry& e : entries) {
    node::BiModemLogRecord record;
    record.SetDirection(e.direction);
    record.SetStatus(e.status);
    record.SetPathField(e.path);
    record.SetDescriptionField(e.description);
    record.SetRate(e.rate);
    bytes.append(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
  }
  platform::testing::WriteFile(path, bytes);
}

std::vector<node::BiModemLogRecord> ReadBiModemLog(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::vector<node::BiModemLogRecord> out;
  // The bound asks for a whole record, so a cut-off tail shorter than kSize is dropped rather than
  // read past the end.
  for (size_t at = 0; at + node::BiModemLogRecord::kSize <= bytes.size();
       at += node::BiModemLogRecord::kSize) {
    node::BiModemLogRecord r;
    std::copy(bytes.begin() + at, bytes.begin() + at + r.bytes.size(), r.bytes.begin());
    out.push_back(r);
  }
  return out;
}

// --- Screen ---------------------------------------------------------------------------------

namespace {

// Splits one UTF-8 row into its glyphs.
std::vector<std::string> Glyphs(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, anything
    // else four. For example 0xE2 >> 4 is 14, so a box-drawing character takes three bytes. If the
    // text ends inside a glyph, substr returns just what is left.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

namespace {

// One screen from `in`; ok false at the end or on a damaged one.
Screen ParseScreen(std::istream& in) {
  Screen s;
  std::string line;
  // Each screen opens with its cursor line. At the end of the input getline fails here, and the
  // screen goes back with ok unset, which is how ReadScreens knows to stop.
  if (!std::getline(in, line) || std::sscanf(line.c_str(), "cursor %d %d", &s.cursor_row,
                                             &s.cursor_column) != 2) {
    return s;
  }
  // One more row and column than the 25 by 80 screen, so that the 1-based positions used by Text
  // and Attr index directly; row 0 and column 0 stay unused.
  s.cells.assign(26, std::vector<std::string>(81, " "));
  s.attrs.assign(26, std::vector<uint8_t>(81, 0));
  for (int row = 1; row <= 25 && std::getline(in, line); ++row) {
    // A text line is the five characters "text|", the row, and one closing character, hence the
    // minimum of 6 and the size less 6 below. The row is split into glyphs first because a column
    // is one glyph, not one byte.
    if (line.rfind("text|", 0) != 0 || line.size() < 6) return s;
    std::vector<std::string> g = Glyphs(line.substr(5, line.size() - 6));
    for (size_t c = 0; c < g.size() && c < 80; ++c) s.cells[row][c + 1] = g[c];
  }
  for (int row = 1; row <= 25 && std::getline(in, line); ++row) {
    if (line.rfind("attr|", 0) != 0) return s;
    // Each attribute is two hex digits, so column c + 1 stands at 5 + 2 * c: the first at
    // characters 5 and 6, the second at 7 and 8. The bound requires both digits to be present, and
    // columns beyond a short line keep attribute 0.
    for (int c = 0; c < 80 && 5 + 2 * c + 1 < static_cast<int>(line.size()); ++c) {
      s.attrs[row][c + 1] = static_cast<uint8_t>(std::stoi(line.substr(5 + 2 * c, 2), nullptr, 16));
    }
  }
  s.ok = true;
  return s;
}

}  // namespace

Screen ReadScreen(const std::string& path) {
  std::istringstream in(ReadFile(path));
  return ParseScreen(in);
}

// The history holds screens one after another, each a cursor line, 25 text lines and 25 attribute
// lines, so every parse leaves the stream at the next cursor line. A missing file gives an empty
// list, and reading ends at the first screen that does not parse.
std::vector<Screen> ReadScreens(const std::string& path) {
  std::vector<Screen> out;
  if (!fs::exists(path)) return out;
  std::istringstream in(ReadFile(path));
  for (;;) {
    Screen s = ParseScreen(in);
    if (!s.ok) break;
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the earliest screen with the text. The pointer leads into this Result's own vector, so
// it is good only while the Result lives and `screens` is left unchanged.
const Screen* Result::Showing(const std::string& text) const {
  for (const Screen& s : screens) {
    if (s.Shows(text)) return &s;
  }
  return nullptr;
}

// Positions are 1-based and the range is clipped to the screen: Text(1, -1, 4) covers columns -1
// to 2 and returns columns 1 and 2. The length counts cells, so the string may have more bytes
// than that.
std::string Screen::Text(int row, int column, int length) const {
  std::string out;
  if (!ok || row < 1 || row > 25) return out;
  for (int c = column; c < column + length && c <= 80; ++c) {
    if (c >= 1) out += cells[row][c];
  }
  return out;
}

// Trailing blanks are cut, so tests can compare a row without padding it to 80 columns.
std::string Screen::Row(int row) const {
  std::string out = Text(row, 1, 80);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

uint8_t Screen::Attr(int row, int column) const {
  if (!ok || row < 1 || row > 25 || column < 1 || column > 80) return 0;
  return attrs[row][column];
}

// Rows are searched one by one in their trimmed form, so text that runs over from one row to the
// next is not found, nor are blanks that pad out the end of a row.
bool Screen::Shows(const std::string& text) const {
  for (int row = 1; row <= 25; ++row) {
    if (Row(row).find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Screen::Dump() const {
  std::string out;
  for (int row = 1; row <= 25; ++row) {
    std::string r = Row(row);
    if (!r.empty()) out += std::to_string(row) + ": " + r + "\n";
  }
  return out;
}

// --- Processes ------------------------------------------------------------------------------

namespace {

struct Launched {
  pid_t pid = -1;
};

// Starts `path args` with `env` applied over this process's environment, `keyboard` on
// standard input and standard output and error into files.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& keyboard,
            const std::string& out_file, const std::string& err_file, const std::string& cwd) {
  int in[2];
  if (pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      // An empty value means "remove this variable", not "set it to nothing". This is how
      // QUILLON_UART and the demo's QUILLON_DELAY are kept from being inherited from the tester's
      // environment. The changes are made after the fork, so the test process keeps its own
      // environment.
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    dup2(in[0], 0);
    close(in[0]);
    // The child must drop its copy of the write end too; while it held one, its standard input
    // would never reach end of file.
    close(in[1]);
    // The output files are opened before the chdir below, so a relative name would still be taken
    // from the test's directory.
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    // 126 marks a working directory that could not be entered and 127 a program that could not be
    // started. _exit is used so the forked copy does not flush the test's buffered output or run
    // its exit handlers.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  // A program may end without reading its input; writing to its pipe would then raise SIGPIPE and
  // end the whole test process. Ignored, it turns into a failed write.
  signal(SIGPIPE, SIG_IGN);
  if (!keyboard.empty()) {
    ssize_t unused = write(in[1], keyboard.data(), keyboard.size());
    (void)unused;
  }
  // Closing the write end gives the program end of file once it has read the keyboard text, or at
  // once if there was none.
  close(in[1]);
  return pid;
}

// Polls every 5 ms instead of blocking, so that the time limit can be enforced. The result follows
// the shell's convention: the exit code itself, or 128 plus the signal number, for example 139 for
// signal 11. -1 means that waitpid failed.
int Collect(pid_t pid, int timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed process still has to be reaped, or it would stay behind as a zombie. The caller
      // then sees 137, the same as for a SIGKILL from elsewhere.
      waitpid(pid, &status, 0);
      return 128 + SIGKILL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Builds the sample BBS by running makebbs and takes the NAME=value lines it prints as the
// environment for later runs. Failures are kept in error_ rather than thrown, so a test has to ask
// ok() before using the object.
Bbs::Bbs(const std::vector<std::string>& makebbs_options) {
  if (dir_.path().empty()) {
    error_ = "no temporary directory";
    return;
  }
  std::vector<std::string> args{"makebbs"};
  args.insert(args.end(), makebbs_options.begin(), makebbs_options.end());
  args.push_back(dir_.path() + "bbs");
  // A fixed clock and time zone make the sample the same on every run. Programs later start at
  // 10:30, half an hour after the BBS was made.
  std::map<std::string, std::string> env{{"QUILLON_CLOCK", "1993-06-01 10:00:00"},
                                         {"QUILLON_SCREEN", "none"}, {"TZ", "UTC"}};
  pid_t pid = Spawn(Program("quillon"), args, env, "", dir_.path() + "makebbs.out",
                    dir_.path() + "makebbs.err", "");
  int code = Collect(pid, 120);
  std::string out = ReadFile(dir_.path() + "makebbs.out");
  if (code != 0) {
    error_ = "makebbs exit " + std::to_string(code) + ": " + ReadFile(dir_.path() + "makebbs.err");
    return;
  }
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    // The scenarios wire the port themselves (Caller::Wire) or run without one.
    if (name.rfind("WC", 0) == 0 && name != "WCNODEID") continue;
    if (name == "QUILLON_UART") continue;
    // Values may be quoted for the shell. Inside the outer quotes a literal quote is written '\''
    // so 'it'\''s' becomes it's: the four characters add one quote, with i moved on by 3 here and
    // by 1 in the loop.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      std::string plain;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value.compare(i, 4, "'\\''") == 0) {
          plain += '\'';
          i += 3;
        } else {
          plain += value[i];
        }
      }
      value = plain;
    }
    env_[name] = value;
  }
  // Indexing creates an empty entry if makebbs did not print the name; the check of both paths at
  // the end turns that into an error.
  home_ = env_["HOMEPATH"];
  node_ = env_["NODEPATH"];
  // Set after the loop so that these win over whatever makebbs printed. The virtual delay, fixed
  // clock and fixed seed make runs repeatable. The empty QUILLON_UART has Spawn remove the
  // variable until Caller::Wire sets one.
  env_["QUILLON_SCREEN"] = "none";
  env_["QUILLON_DELAY"] = "virtual";
  env_["QUILLON_CLOCK"] = "1993-06-01 10:30:00";
  env_["QUILLON_RANDOM_SEED"] = "1";
  env_["TZ"] = "UTC";
  env_["QUILLON_UART"] = "";
  ok_ = !home_.empty() && !node_.empty();
  if (!ok_) error_ = "makebbs printed no HOMEPATH/NODEPATH: " + out;
}

// Maps a DOS path to the host through the QUILLON_DRIVE_ variable of its letter. With
// QUILLON_DRIVE_C=/tmp/x/ the path C:\WC\NODE1 gives the rest /WC/NODE1, the root loses its slash,
// and the result is /tmp/x/WC/NODE1. A path without a drive letter, or with a drive that has no
// variable, comes back unchanged.
std::string Bbs::Host(const std::string& path) const {
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) {
    return path;
  }
  std::string variable = "QUILLON_DRIVE_";
  variable += static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  auto drive = env_.find(variable);
  if (drive == env_.end()) return path;
  std::string rest = path.substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string root = drive->second;
  if (!root.empty() && root.back() == '/' && !rest.empty() && rest.front() == '/') root.pop_back();
  if (rest.empty() || rest.front() != '/') root += '/';
  return root + rest;
}

pid_t Bbs::Start(const std::string& program, const std::vector<std::string>& args,
                 const std::string& keyboard) {
  return StartWith(env_, program, args, keyboard);
}

std::map<std::string, std::string> Bbs::NodeEnv(int n) const {
  std::map<std::string, std::string> env = env_;
  const bool dos = !home_.empty() && home_.back() == '\\';
  env["NODEPATH"] = home_ + "NODE" + std::to_string(n) + (dos ? "\\" : "/");
  env["WCNODEID"] = std::to_string(n);
  // Nodes on two hosts (the NFS rig): the even nodes run through the other host's launcher.
  const char* other_host = std::getenv("QUILLON_TEST_SECOND_HOST");
  if (other_host != nullptr && *other_host != '\0' && n % 2 == 0) env["LAUNCHER"] = other_host;
  return env;
}

pid_t Bbs::StartWith(const std::map<std::string, std::string>& start_env,
                     const std::string& program, const std::vector<std::string>& args,
                     const std::string& keyboard) {
  // Every run gets its own number and so its own files, which lets several programs run at once.
  // The store tools below draw on the same counter.
  std::string tag = dir_.path() + "run" + std::to_string(++runs_);
  std::map<std::string, std::string> env = start_env;
  env["QUILLON_SCREEN_FILE"] = tag + ".screen";
  env["QUILLON_SCREEN_HISTORY"] = tag + ".history";
  // CWD and LAUNCHER are instructions to this method carried in the map, not variables for the
  // program, so each is taken out before the start. Without a CWD the program starts in the BBS
  // home directory, in its host form.
  std::string cwd = env.count("CWD") ? env["CWD"] : Host(home_);
  env.erase("CWD");
  const std::string launcher = env.count("LAUNCHER") ? env["LAUNCHER"] : "";
  env.erase("LAUNCHER");
  pid_t pid;
  if (launcher.empty()) {
    pid = Spawn(Program(program), args, env, keyboard, tag + ".out", tag + ".err", cwd);
  } else {
    // The launcher receives the program's full path as its first argument, followed by the
    // program's own arguments.
    std::vector<std::string> launched{Program(program)};
    launched.insert(launched.end(), args.begin(), args.end());
    pid = Spawn(launcher, launched, env, keyboard, tag + ".out", tag + ".err", cwd);
  }
  // Wait finds the output files through this entry, so only processes that really started are
  // entered.
  if (pid > 0) screen_files_[pid] = tag;
  return pid;
}

Result Bbs::Wait(pid_t pid, int timeout_s) {
  Result r;
  r.exit_code = Collect(pid, timeout_s);
  std::string tag = screen_files_[pid];
  // The system may give the same pid to a later process, so the entry goes once it has been used.
  // A pid can therefore be waited for only once, and it must come from Start or StartWith.
  screen_files_.erase(pid);
  r.out = ReadFile(tag + ".out");
  r.err = ReadFile(tag + ".err");
  r.screen = ReadScreen(tag + ".screen");
  r.screens = ReadScreens(tag + ".history");
  // The final screen joins the history as its last entry, so Result::Showing covers it as well.
  if (r.screen.ok) r.screens.push_back(r.screen);
  return r;
}

Result Bbs::Run(const std::string& program, const std::vector<std::string>& args,
                const std::string& keyboard, int timeout_s) {
  return Wait(Start(program, args, keyboard), timeout_s);
}

// Returns an empty string when the check exits with 0, otherwise the exit code and all output, so
// that a test comparing with "" shows the reason on failure. RebuildStore and EditStoreRecords
// report in the same way.
std::string Bbs::CheckStore(const std::string& name) {
  std::map<std::string, std::string> saved = env_;
  std::string tag = dir_.path() + "check" + std::to_string(++runs_);
  pid_t pid = Spawn(Program("quillon"), {"store", "check", (*this) / name}, {{"QUILLON_SCREEN", "none"}},
                    "", tag + ".out", tag + ".err", "");
  int code = Collect(pid, 120);
  if (code == 0) return "";
  return "exit " + std::to_string(code) + "\n" + ReadFile(tag + ".out") + ReadFile(tag + ".err");
}

std::string Bbs::RebuildStore(const std::string& name) {
  std::string tag = dir_.path() + "rebuild" + std::to_string(++runs_);
  pid_t pid = Spawn(Program("quillon"), {"store", "rebuild", (*this) / name},
                    {{"QUILLON_SCREEN", "none"}}, "", tag + ".out", tag + ".err", "");
  int code = Collect(pid, 120);
  if (code == 0) return "";
  return "exit " + std::to_string(code) + "\n" + ReadFile(tag + ".out") + ReadFile(tag + ".err");
}

// Changes records through the store tool: export as JSON, overwrite the hex digits of each record
// with what `edit` left in `bytes`, then import the result as a new store. `edit` is called once
// per exported record and may change bytes but not their number.
std::string Bbs::EditStoreRecords(
    const std::string& name, const std::function<void(int32_t ref, std::string& bytes)>& edit) {
  const std::string store = (*this) / name;
  const std::string tag = dir_.path() + "edit" + std::to_string(++runs_);
  auto tool = [&](const std::vector<std::string>& args) {
    pid_t pid = Spawn(Program("quillon"), args, {{"QUILLON_SCREEN", "none"}}, "", tag + ".out",
                      tag + ".err", "");
    int code = Collect(pid, 120);
    return code == 0 ? std::string()
                     : "exit " + std::to_string(code) + "\n" + ReadFile(tag + ".out") +
                           ReadFile(tag + ".err");
  };
  if (std::string failed = tool({"store", "export", store}); !failed.empty()) return failed;
  // The text has to be read now, because the import below writes its own output to the same file.
  std::string json = ReadFile(tag + ".out");
  // Records are lines of the form {"ref": N, "hex": "..."}.
  const std::string ref_mark = "{\"ref\": ", hex_mark = "\"hex\": \"";
  for (size_t at = json.find(ref_mark); at != std::string::npos; at = json.find(ref_mark, at)) {
    at += ref_mark.size();
    // Twelve characters hold any 32-bit number, the longest being the 11 of -2147483648, and stoi
    // stops at the comma after it.
    int32_t ref = std::stoi(json.substr(at, 12));
    size_t hex = json.find(hex_mark, at);
    if (hex == std::string::npos) return "no hex for record " + std::to_string(ref);
    hex += hex_mark.size();
    size_t end = json.find('"', hex);
    std::string bytes;
    for (size_t i = hex; i + 1 < end; i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(json.substr(i, 2), nullptr, 16)));
    }
    const size_t length = bytes.size();
    edit(ref, bytes);
    // The digits are replaced in place, so a different length cannot be fitted in. This return
    // comes before any store file is removed, leaving the store as it was.
    if (bytes.size() != length) return "record " + std::to_string(ref) + " changed its length";
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
      // High half first: the byte 0xA7 is written as 'a' and then '7'. The cast to unsigned keeps
      // bytes from 0x80 up from becoming negative indexes.
      json[hex + 2 * i] = kDigits[static_cast<uint8_t>(bytes[i]) >> 4];
      json[hex + 2 * i + 1] = kDigits[static_cast<uint8_t>(bytes[i]) & 15];
    }
    at = end;
  }
  platform::testing::WriteFile(tag + ".json", json);
  // From here on the contents exist only in the edited JSON, which is why it is written out first.
  // A file that is not there is no error for fs::remove.
  for (const char* extension : {".DAT", ".IX", ".DIA"}) fs::remove(store + extension);
  return tool({"store", "import", store, tag + ".json"});
}

// Maps each path below `dir` to its contents, so comparing two snapshots shows what was added,
// removed or changed. Directories are entered as "<dir>" so that empty ones count too. A directory
// that cannot be opened gives an empty map.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const std::string relative = fs::relative(it->path(), dir).string();
    files[relative] = it->is_directory() ? "<dir>" : ReadFile(it->path().string());
  }
  return files;
}

// --- Reading back ---------------------------------------------------------------------------

std::vector<db::FileRecord> Bbs::Files() const {
  std::vector<db::FoundRecord> found;
  std::string error;
  std::vector<db::FileRecord> out;
  // A store that cannot be read gives the same empty list as a store without records; the error
  // text is not passed on.
  if (!db::ReadFileRecords((*this) / "ALLFILES", found, error)) return out;
  for (const db::FoundRecord& f : found) {
    db::FileRecord r;
    // Copies no more than either side holds: a shorter stored record leaves the remaining bytes as
    // they were initialised, and a longer one is cut.
    std::copy_n(f.bytes.begin(), std::min(f.bytes.size(), r.bytes.size()), r.bytes.begin());
    out.push_back(r);
  }
  return out;
}

// Names are compared without regard to case, unlike in User, where the name must match exactly.
// The record is cleared first, so nothing from an earlier lookup remains when the result is false.
// The store is read anew on each call and shows its current state.
bool Bbs::File(const std::string& name, db::FileRecord& record) const {
  record = db::FileRecord{};
  auto upper = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  for (const db::FileRecord& r : Files()) {
    if (upper(r.FileName()) == upper(name)) {
      record = r;
      return true;
    }
  }
  return false;
}

bool Bbs::User(const std::string& name, db::UserRecord& record) const {
  record = db::UserRecord{};
  std::vector<db::FoundRecord> found;
  std::string error;
  if (!db::ReadUserRecords((*this) / "ALLUSERS", found, error)) return false;
  for (const db::FoundRecord& f : found) {
    db::UserRecord r;
    std::copy_n(f.bytes.begin(), std::min(f.bytes.size(), r.bytes.size()), r.bytes.begin());
    if (r.UserName() == name) {
      record = r;
      return true;
    }
  }
  return false;
}

node::NodeInfoRecord Bbs::NodeRecord(int n) const {
  node::NodeInfoRecord r;
  std::string bytes = ReadFile((*this) / "NODEINFO.DAT");
  // Record n starts at n times the record size. Record 0 is the master record, so node 1 is the
  // second one. If the file is too short, the caller gets a freshly initialised record.
  size_t at = static_cast<size_t>(n) * r.bytes.size();
  if (bytes.size() >= at + r.bytes.size()) std::copy_n(bytes.begin() + at, r.bytes.size(), r.bytes.begin());
  return r;
}

node::MasterInfoRecord Bbs::Master() const {
  node::MasterInfoRecord m;
  // The master record is read as node 0 and its bytes are taken over whole, which relies on both
  // record types having the same size.
  m.bytes = NodeRecord(0).bytes;
  return m;
}

void Bbs::SetNodeRecord(int n, const node::NodeInfoRecord& record) const {
  std::string bytes = ReadFile((*this) / "NODEINFO.DAT");
  size_t at = static_cast<size_t>(n) * record.bytes.size();
  // Writing beyond the end fills the gap with zero bytes, so nodes in between read as all-zero
  // records. The whole file is then rewritten, so no program should be updating it at the same
  // time.
  if (bytes.size() < at + record.bytes.size()) bytes.resize(at + record.bytes.size(), '\0');
  std::copy(record.bytes.begin(), record.bytes.end(), bytes.begin() + at);
  platform::testing::WriteFile((*this) / "NODEINFO.DAT", bytes);
}

std::string Bbs::Activity(int n) const {
  std::string path = (*this) / ("ACTIVITY." + node::NodeSuffix(static_cast<uint8_t>(n)));
  return fs::exists(path) ? ReadFile(path) : "";
}

void Bbs::WriteUlArea(uint16_t area, int n) const {
  // Two bytes, low one first: area 300 is 0x012C and is written as 2C 01.
  std::string bytes{static_cast<char>(area & 0xFF), static_cast<char>(area >> 8)};
  platform::testing::WriteFile(NodeDir(n) + "EP/ULAREA." + node::NodeSuffix(static_cast<uint8_t>(n)),
                               bytes);
}

// --- Caller ---------------------------------------------------------------------------------

Caller::Caller() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, so tests running side by side do not collide;
  // getsockname then tells which one it was. Once listen succeeds, a program can connect even
  // before the test calls Accept.
  a.sin_port = 0;
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 4) == 0) {
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
}

Caller::~Caller() {
  if (conn_ >= 0) close(conn_);
  if (listener_ >= 0) close(listener_);
}

// Has to come before the program is started, because StartWith copies the environment at that
// moment. The address and interrupt are given twice, in QUILLON_UART and in the WC variables, and
// the two must agree: 0x3F8 with $3F8, and 4 with 4.
void Caller::Wire(Bbs& bbs, bool telnet) const {
  bbs.env()["QUILLON_UART"] =
      "0x3F8,4,16550A,tcp:127.0.0.1:" + std::to_string(port_) + (telnet ? ",telnet" : "");
  bbs.env()["WCPORTID"] = "1";
  bbs.env()["WCIRQID"] = "4";
  bbs.env()["WCBASEID"] = "$3F8";
}

bool Caller::Accept(int timeout_ms) {
  pollfd p{listener_, POLLIN, 0};
  // accept would block without limit, so the wait is done by poll, which has a timeout.
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  conn_ = accept(listener_, nullptr, nullptr);
  return conn_ >= 0;
}

// Adds whatever has arrived to received_, up to 4096 bytes. False stands alike for a timeout, a
// closed line and a read error.
bool Caller::ReadSome(int timeout_ms) {
  if (conn_ < 0) return false;
  pollfd p{conn_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char chunk[4096];
  ssize_t n = read(conn_, chunk, sizeof chunk);
  if (n <= 0) return false;
  received_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool Caller::WaitFor(const std::string& want, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The search begins after the previous match, so each piece of text is used once. With "Name?
    // Password? " received, waiting for "Password?" moves seen_ to 15, and a later wait for
    // "Name?" needs a new one. Searching the whole buffer before reading finds text that has
    // already arrived or came split over several reads.
    size_t at = received_.find(want, seen_);
    if (at != std::string::npos) {
      seen_ = at + want.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !ReadSome(static_cast<int>(left))) return false;
  }
}

void Caller::Send(const std::string& bytes) {
  if (conn_ < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed line into
    // an error return instead of SIGPIPE, and the remainder is then dropped without a report.
    ssize_t n = send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Caller::HangUp() {
  if (conn_ >= 0) close(conn_);
  // With -1 the other methods treat the line as closed and the destructor does not close it twice.
  // The listener stays open, so Accept can take another call.
  conn_ = -1;
}

// Collects output until the other side closes or the time runs out. seen_ is not moved, so a later
// WaitFor can still find what was gathered here.
void Caller::Drain(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (conn_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd p{conn_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return;
    char chunk[4096];
    ssize_t n = read(conn_, chunk, sizeof chunk);
    if (n <= 0) return;
    received_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace quillon::scenario
