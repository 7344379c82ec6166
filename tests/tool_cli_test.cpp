// The sysop tool's convention, command by command: every subcommand against --help, -h, an
// unknown option, a missing argument, a nonexistent file, a directory for a file, a
// read-only directory, an empty file and a file that is not a store. Each case runs the
// built `quillon` in a scratch directory and checks the exit code, that standard error
// holds exactly one line (or nothing), and that no file is left behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;
using quillon::scenario::ReadFile;
using quillon::platform::testing::TempDir;
using quillon::platform::testing::WriteFile;

// Every path under `dir` with its size: what a failed command must leave as it was.
std::map<std::string, uintmax_t> Listing(const std::string& dir) {
  // The map is sorted by relative path, so two listings of the same tree compare equal whatever
  // order the directory entries come in.
  std::map<std::string, uintmax_t> listing;
  std::error_code ec;
  // The iterator calls that take an error code throw nothing. A failure to open or advance sets
  // `ec` and ends the walk, so a `dir` that cannot be opened gives an empty listing.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // A directory is entered as 0, because file_size has no portable meaning for one. Its path
    // still counts, so a stray empty directory shows up as a difference.
    listing[rel] = it->is_directory() ? 0 : it->file_size(ec);
  }
  return listing;
}

// Answers by really creating a file, since permission bits say nothing about what root may do. The
// probe is removed again at once, so a later Listing does not hold it.
bool RefusesNewFiles(const std::string& dir) {
  const std::string probe = dir + "/probe";
  // O_EXCL makes the call create the file or fail. A file already named `probe` is therefore
  // reported as a refusal instead of being opened and then unlinked.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return true;
  ::close(fd);
  ::unlink(probe.c_str());
  return false;
}

// Makes `dir` refuse new files for root too: the immutable flag where the file system
// has one, else permission bits (which bind users other than root). False when neither
// works here.
bool Freeze(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  // The flags are read before they are written because FS_IOC_SETFLAGS replaces the whole set;
  // writing the immutable bit alone would clear the others. The result of setting them is not
  // looked at here, since the probe below shows whether the flag took effect.
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
  // The permission bits change only when a new file could still be made. 0555 keeps the directory
  // readable and searchable, so commands that just read from it go on working.
  if (!RefusesNewFiles(dir)) ::chmod(dir.c_str(), 0555);
  // The second probe decides the result, so true means that a new file was really refused, not
  // merely that a call succeeded.
  return RefusesNewFiles(dir);
}

// Undoes both means Freeze may have used, without being told which one took effect. It is also
// called after a Freeze that returned false, because the mode has been changed to 0555 by then.
void Thaw(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  // The flag has to go before the mode is set back: an immutable directory refuses a chmod too,
  // and its entries cannot be removed while the flag stands.
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
  ::chmod(dir.c_str(), 0755);
}

// A loopback port nobody listens on: bound, and closed again without listening.
std::string ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves sin_port at 0, which asks the kernel to pick a free port at bind.
  // getsockname then reports the port that was picked.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  // sin_port is in network byte order, so without ntohs a little-endian machine would name another
  // port: 8080 (0x1F90) would read as 36895 (0x901F).
  return std::to_string(ntohs(a.sin_port));
}

// The installation the cases draw on (made by `quillon makebbs`), and the runs of the tool
// in a scratch directory with a clean standard input.
class Fixture {
 public:
  static Fixture& Get() {
    // The first call builds the installation and later calls share it, so the cost of making a
    // board is paid once per test process. As the object is never deleted, its destructors do not
    // run at exit.
    static Fixture* fixture = new Fixture;  // lives to the end of the run
    return *fixture;
  }
  quillon::scenario::Result Tool(const std::vector<std::string>& args, const std::string& cwd,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
    // The environment is copied as a whole and put back after the run, because the installation is
    // shared: a HOMEPATH or QUILLON_UART set for one case would otherwise reach the next.
    const std::map<std::string, std::string> saved = bbs.env();
    bbs.env()["CWD"] = cwd;
    for (const auto& [name, value] : env) {
      std::string v = value;
      // Each pass replaces one {W}, three characters long, until none is left. `cwd` must end with
      // its separator: with /tmp/x/ the value "tty:{W}nodevice" becomes "tty:/tmp/x/nodevice".
      // Only values are expanded, not names or arguments.
      for (size_t at; (at = v.find("{W}")) != std::string::npos;) v.replace(at, 3, cwd);
      // The port is picked here, just before the run, and not when the table is built, which keeps
      // short the time in which another process could take it.
      for (size_t at; (at = v.find("{PORT}")) != std::string::npos;) v.replace(at, 6, ClosedPort());
      bbs.env()[name] = v;
    }
    // 20 s at most: a case that hangs (as `line` did on a dead line) fails instead.
    quillon::scenario::Result run = bbs.Run("quillon", args, "", 20);
    // Assigning the whole map also removes names the case added, which resetting single values
    // would not do.
    bbs.env() = saved;
    return run;
  }
  quillon::scenario::Bbs bbs;
  std::string users_dat, users_ix, users_json;
  bool ok = false;

 private:
  // Takes the ALLUSERS store of the fresh board as bytes and as exported JSON, which Populate then
  // writes into each scratch directory. If a step fails, `ok` stays false and the parameterized
  // test stops with the board's error.
  Fixture() {
    if (!bbs.ok()) return;
    const auto exported = bbs.Run("quillon", {"store", "export", bbs / "ALLUSERS"});
    users_dat = ReadFile(bbs / "ALLUSERS.DAT");
    users_ix = ReadFile(bbs / "ALLUSERS.IX");
    users_json = exported.out;
    // Empty contents count as failure, because cases such as StoreImport_Works would otherwise
    // fail for a reason that has nothing to do with the command under test.
    ok = exported.exit_code == 0 && !users_dat.empty() && !users_json.empty();
  }
};

// The table fills this aggregate by position, so the order of the fields matters. A new field
// belongs at the end with a default value, or the existing entries shift: in the skipped cells,
// `skip` is reached by spelling out the seven fields before it.
struct Case {
  std::string name;               // the test's name: command, then the case
  std::vector<std::string> args;  // after `quillon`
  // 0 is success or help, 1 a command that was understood but failed, 2 a command line that was
  // refused. The test also expects a usage hint in the error line for 2.
  int code = 0;
  std::string says;  // what the one line on standard error holds; for help, the usage
  std::vector<std::pair<std::string, std::string>> env = {};
  bool read_only = false;         // RO/ refuses new files while the case runs
  std::vector<std::string> creates = {};  // a case that succeeds in making these
  std::string skip = {};          // why a cell does not apply to this command
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages in place of a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The scratch directory each case starts from.
void Populate(const std::string& w) {
  // The fixture must be ok before this runs, as its contents are copied unchecked. `w` is joined
  // to names directly, so it has to end with a separator.
  const Fixture& f = Fixture::Get();
  // Two of these directories carry file names on purpose: DIR.DAT stands where `store dump DIR`
  // looks for its data file, and home-dir/MAKEWILD.DAT where a home's configuration is read.
  // create_directories makes the parents on the way, so RO exists before files go into it.
  for (const char* dir : {"RO", "DIR.DAT", "adir", "home-dir/MAKEWILD.DAT", "home-empty", "home"}) {
    fs::create_directories(w + dir);
  }
  // The same store lies in a writable place and in RO, so a reader can be run against identical
  // data with and without the directory frozen.
  for (const std::string& base : {std::string("ALLUSERS"), std::string("RO/ALLUSERS")}) {
    WriteFile(w + base + ".DAT", f.users_dat);
    WriteFile(w + base + ".IX", f.users_ix);
  }
  WriteFile(w + "users.json", f.users_json);
  WriteFile(w + "NOT.DAT", "This is a letter to the sysop, not a store of records.\r\n");
  WriteFile(w + "EMPTY.DAT", "");
  WriteFile(w + "home-empty/MAKEWILD.DAT", "");
  WriteFile(w + "AFILE", "a file where a directory should be\n");
  WriteFile(w + "RO/SHOW.BBS", "\x1b[1;33mWelcome\x1b[0m\r\n");
  // The home directory gets just these two files of the real board. The `bimodemcfg write` cases
  // take it as their HOMEPATH, and its BIMODEM directory is absent so that the command has to make
  // it.
  for (const char* name : {"MAKEWILD.DAT", "FILEAREA.DAT"}) {
    WriteFile(w + "home/" + name, ReadFile(f.bbs / name));
  }
}

// Builds the whole table: general cases, ten cases for each of the four store readers, then the
// cases particular to one command. It touches neither the Fixture nor the disk, so it can be
// evaluated before any test runs.
std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"Quillon_Help", {"--help"}, 0, "quillon COMMAND"},
      {"Quillon_MissingCommand", {}, 2, "COMMAND missing"},
      {"Quillon_UnknownCommand", {"bogus"}, 2, "unknown command 'bogus'"},
      {"Store_Help", {"store", "-h"}, 0, "quillon store COMMAND"},
      {"Store_MissingCommand", {"store"}, 2, "COMMAND missing"},
      {"Store_UnknownCommand", {"store", "bogus", "ALLUSERS"}, 2, "unknown command 'bogus'"},
  };
  // The readers of a store: the same table for each.
  for (const std::string sub : {"dump", "check", "stats", "export"}) {
    std::string n = "Store" + sub;
    // Index 5 is the first letter after "Store", so "Storedump" becomes "StoreDump" and the names
    // match those written out by hand below.
    n[5] = static_cast<char>(std::toupper(n[5]));
    // The expected texts name the data file with its extension although the argument has none:
    // `store dump NOPE` must complain about NOPE.DAT. The frozen directory is a success here,
    // since a reader has no need to create a file beside the store.
    const std::vector<Case> reader = {
        {n + "_Help", {"store", sub, "--help"}, 0, "quillon store " + sub},
        {n + "_ShortHelpAnywhere", {"store", sub, "ALLUSERS", "-h"}, 0, "quillon store " + sub},
        {n + "_UnknownOption", {"store", sub, "ALLUSERS", "--bogus"}, 2,
         "unknown option '--bogus'"},
        {n + "_MissingArgument", {"store", sub}, 2, "NAME missing"},
        {n + "_NonexistentFile", {"store", sub, "NOPE"}, 1, "NOPE.DAT: no such file"},
        {n + "_DirectoryForAFile", {"store", sub, "DIR"}, 1, "DIR.DAT: is a directory"},
        {n + "_ReadOnlyDirectory", {"store", sub, "RO/ALLUSERS"}, 0, "", {}, true},
        {n + "_EmptyFile", {"store", sub, "EMPTY"}, 1, "EMPTY.DAT: empty file"},
        {n + "_NotAStore", {"store", sub, "NOT"}, 1, "NOT.DAT: "},
        {n + "_ExtraArgument", {"store", sub, "ALLUSERS", "MORE"}, 2, "unexpected argument 'MORE'"},
    };
    cases.insert(cases.end(), reader.begin(), reader.end());
  }
  // A condition that makes no sense for a command stays in the table with a reason in `skip`, so
  // it is reported as skipped instead of being silently absent. Names must be unique and hold only
  // letters, digits and underscores, because they become test names.
  const std::vector<Case> rest = {
      {"StoreDump_KeyWithoutNumber", {"store", "dump", "ALLUSERS", "--key"}, 2, "--key needs N"},
      {"StoreDump_KeyOutOfRange", {"store", "dump", "ALLUSERS", "--key", "0"}, 2,
       "--key: '0' is not a number from 1"},

      {"StoreImport_Help", {"store", "import", "--help"}, 0, "quillon store import"},
      {"StoreImport_ShortHelpAnywhere", {"store", "import", "NEW", "users.json", "-h"}, 0,
       "quillon store import"},
      {"StoreImport_UnknownOption", {"store", "import", "--bogus", "NEW", "users.json"}, 2,
       "unknown option '--bogus'"},
      {"StoreImport_MissingArgument", {"store", "import", "NEW"}, 2, "FILE missing"},
      {"StoreImport_NonexistentFile", {"store", "import", "NEW", "nope.json"}, 1,
       "nope.json: no such file"},
      {"StoreImport_DirectoryForAFile", {"store", "import", "NEW", "adir"}, 1,
       "adir: is a directory"},
      {"StoreImport_ReadOnlyDirectory", {"store", "import", "RO/NEW", "users.json"}, 1,
       "RO/NEW.DAT: directory RO refuses new files", {}, true},
      {"StoreImport_FileForADirectory", {"store", "import", "AFILE/NEW", "users.json"}, 1,
       "AFILE is not a directory"},
      {"StoreImport_MissingDirectory", {"store", "import", "nodir/NEW", "users.json"}, 1,
       "directory nodir does not exist"},
      {"StoreImport_EmptyFile", {"store", "import", "NEW", "EMPTY.DAT"}, 1,
       "EMPTY.DAT: empty file"},
      {"StoreImport_NotAStore", {"store", "import", "NEW", "NOT.DAT"}, 1, "NOT.DAT: invalid JSON"},
      {"StoreImport_StoreExists", {"store", "import", "ALLUSERS", "users.json"}, 1,
       "ALLUSERS.DAT: exists already"},
      {"StoreImport_Works", {"store", "import", "NEW", "users.json"}, 0, "", {}, false,
       {"NEW.DAT", "NEW.IX"}},

      {"StoreRebuild_Help", {"store", "rebuild", "--help"}, 0, "quillon store rebuild"},
      {"StoreRebuild_ShortHelpAnywhere", {"store", "rebuild", "ALLUSERS", "-h"}, 0,
       "quillon store rebuild"},
      {"StoreRebuild_UnknownOption", {"store", "rebuild", "ALLUSERS", "--bogus"}, 2,
       "unknown option '--bogus'"},
      {"StoreRebuild_MissingArgument", {"store", "rebuild", "--users"}, 2, "NAME missing"},
      {"StoreRebuild_NonexistentFile", {"store", "rebuild", "NOPE", "--users"}, 1,
       "NOPE.DAT: no such file"},
      {"StoreRebuild_DirectoryForAFile", {"store", "rebuild", "DIR", "--users"}, 1,
       "DIR.DAT: is a directory"},
      {"StoreRebuild_ReadOnlyDirectory", {"store", "rebuild", "RO/ALLUSERS"}, 1, "RO/ALLUSERS", {},
       true},
      {"StoreRebuild_EmptyFile", {"store", "rebuild", "EMPTY", "--users"}, 1,
       "EMPTY.DAT: empty file"},
      {"StoreRebuild_NotAStore", {"store", "rebuild", "NOT", "--users"}, 1, "NOT: "},
      {"StoreRebuild_NeitherDatabase", {"store", "rebuild", "NOT"}, 2,
       "NOT is neither ALLUSERS nor ALLFILES"},
      {"StoreRebuild_RecordLengthNotANumber", {"store", "rebuild", "ALLUSERS", "--record-length",
       "x"}, 2, "--record-length"},
      {"StoreExport_RecordLengthWithoutSalvage", {"store", "export", "ALLUSERS",
       "--record-length", "870"}, 2, "--record-length goes with --salvage"},
      {"StoreExport_RecordLengthOfAnotherStore", {"store", "export", "NOT", "--salvage",
       "--record-length", "870"}, 2, "--record-length is for ALLUSERS and ALLFILES"},

      {"StoreClean_Help", {"store", "clean", "--help"}, 0, "quillon store clean"},
      {"StoreClean_UnknownOption", {"store", "clean", "ALLUSERS", "--bogus"}, 2,
       "unknown option '--bogus'"},
      {"StoreClean_MissingArgument", {"store", "clean"}, 2, "NAME missing"},
      {"StoreClean_ExtraArgument", {"store", "clean", "ALLUSERS", "MORE"}, 2,
       "unexpected argument 'MORE'"},
      {"StoreClean_NothingLeft", {"store", "clean", "RO/ALLUSERS"}, 0, "", {}, true},

      {"Show_Help", {"show", "--help"}, 0, "quillon show"},
      {"Show_ShortHelpAnywhere", {"show", "RO/SHOW.BBS", "-h"}, 0, "quillon show"},
      {"Show_UnknownOption", {"show", "--bogus", "RO/SHOW.BBS"}, 2, "unknown option '--bogus'"},
      {"Show_MissingArgument", {"show"}, 2, "FILE missing"},
      {"Show_NonexistentFile", {"show", "nope.bbs"}, 1, "nope.bbs: no such file"},
      {"Show_DirectoryForAFile", {"show", "adir"}, 1, "adir: is a directory"},
      {"Show_ReadOnlyDirectory", {"show", "RO/SHOW.BBS"}, 0, "", {}, true},
      {"Show_EmptyFile", {"show", "EMPTY.DAT"}, 1, "EMPTY.DAT: empty file"},
      {"Show_NotAStore", {}, 0, "", {}, false, {}, "show draws the bytes of any file"},
      {"Show_ExtraArgument", {"show", "RO/SHOW.BBS", "MORE"}, 2, "unexpected argument 'MORE'"},

      {"Line_Help", {"line", "--help"}, 0, "quillon line"},
      {"Line_ShortHelpAnywhere", {"line", "--mono", "-h"}, 0, "quillon line"},
      {"Line_UnknownOption", {"line", "--bogus"}, 2, "unknown option '--bogus'"},
      {"Line_MissingArgument", {"line", "--baud"}, 2, "--baud needs N"},
      {"Line_BadNumber", {"line", "--baud", "abc"}, 2, "--baud: 'abc' is not a number"},
      {"Line_NonexistentFile", {"line"}, 1, "No such file",
       {{"QUILLON_UART", "0x3F8,4,16550A,tty:{W}nodevice"}}},
      {"Line_DirectoryForAFile", {"line"}, 1, "home-dir/MAKEWILD.DAT: cannot be read",
       {{"HOMEPATH", "{W}home-dir/"}}},
      {"Line_ReadOnlyDirectory", {}, 0, "", {}, false, {}, "line writes no file"},
      {"Line_EmptyFile", {"line"}, 1, "home-empty/MAKEWILD.DAT: 0 bytes",
       {{"HOMEPATH", "{W}home-empty/"}}},
      {"Line_NotATerminal", {"line"}, 1, "NOT.DAT is not a terminal",
       {{"QUILLON_UART", "0x3F8,4,16550A,tty:{W}NOT.DAT"}}},
      {"Line_PortOutOfRange", {"line"}, 1, "port 99999 is not a number from 0 to 65535",
       {{"QUILLON_UART", "0x3F8,4,16550A,listen:127.0.0.1:99999"}}},
      {"Line_ConnectToPortZero", {"line"}, 1, "port 0 is not a number from 1 to 65535",
       {{"QUILLON_UART", "0x3F8,4,16550A,tcp:127.0.0.1:0"}}},
      {"Line_ConnectionRefused", {"line"}, 1, "Connection refused",
       {{"QUILLON_UART", "0x3F8,4,16550A,tcp:127.0.0.1:{PORT}"}}},
      {"Line_ListenOnAFreePortWithoutWaiting", {"line", "--no-wait"}, 1, "no caller on the line",
       {{"QUILLON_UART", "0x3F8,4,16550A,listen:127.0.0.1:0"}}},
      {"Line_UnknownKind", {"line"}, 1, "unknown line 'bogus:1'",
       {{"QUILLON_UART", "0x3F8,4,16550A,bogus:1"}}},
      {"Line_ClosedDescriptor", {"line"}, 1, "descriptor 99 is not open",
       {{"QUILLON_UART", "0x3F8,4,16550A,fd:99"}}},
      {"Line_NothingPluggedIn", {"line"}, 1, "nothing plugged in",
       {{"QUILLON_UART", "0x3F8,4,16550A,none"}}},
      {"Line_NoUart", {"line"}, 1, "the port could not be opened (error 8906)"},

      {"Summary_Help", {"summary", "--help"}, 0, "quillon summary"},
      {"Summary_ShortHelpAnywhere", {"summary", "home-dir", "-h"}, 0, "quillon summary"},
      {"Summary_UnknownOption", {"summary", "--bogus", "home-dir"}, 2, "unknown option '--bogus'"},
      {"Summary_MissingArgument", {"summary", "--no-activity"}, 2, "HOMEPATH missing"},
      {"Summary_NonexistentFile", {"summary", "nohome"}, 1, "nohome/MAKEWILD.DAT: no such file"},
      {"Summary_DirectoryForAFile", {"summary", "home-dir"}, 1,
       "home-dir/MAKEWILD.DAT: is a directory"},
      {"Summary_ReadOnlyDirectory", {}, 0, "", {}, false, {}, "summary writes no file"},
      {"Summary_EmptyFile", {"summary", "home-empty"}, 1, "home-empty/MAKEWILD.DAT: empty file"},
      {"Summary_NotAStore", {}, 0, "", {}, false, {},
       "summary finds its stores through MAKEWILD.DAT"},

      {"Transfer_Help", {"transfer", "--help"}, 0, "quillon transfer"},
      {"Transfer_ShortHelpAnywhere", {"transfer", "NOT.DAT", "-h"}, 0, "quillon transfer"},
      {"Transfer_UnknownOption", {"transfer", "--bogus", "NOT.DAT"}, 2,
       "unknown option '--bogus'"},
      {"Transfer_MissingArgument", {"transfer"}, 2, "BIMODEM.CFG missing"},
      {"Transfer_NonexistentFile", {"transfer", "nope.cfg"}, 1, "nope.cfg: no such file"},
      {"Transfer_DirectoryForAFile", {"transfer", "adir"}, 1, "adir: it is a directory"},
      {"Transfer_ReadOnlyDirectory", {}, 0, "", {}, false, {},
       "transfer writes only for a staged node; its scenarios cover that"},
      {"Transfer_EmptyFile", {"transfer", "EMPTY.DAT"}, 1, "(0 bytes, 655 expected)"},
      {"Transfer_NotAStore", {"transfer", "NOT.DAT"}, 1, "NOT.DAT is not a BiModem configuration"},

      {"BiModemCfg_Help", {"bimodemcfg", "--help"}, 0, "quillon bimodemcfg"},
      {"BiModemCfg_ShortHelpAnywhere", {"bimodemcfg", "show", "NOT.DAT", "-h"}, 0,
       "quillon bimodemcfg show"},
      {"BiModemCfg_UnknownOption", {"bimodemcfg", "write", "--bogus", "home/"}, 2,
       "unknown option '--bogus'"},
      {"BiModemCfg_MissingArgument", {"bimodemcfg", "show"}, 2, "FILE missing"},
      {"BiModemCfg_NonexistentFile", {"bimodemcfg", "show", "nope.cfg"}, 1,
       "nope.cfg: no such file"},
      {"BiModemCfg_DirectoryForAFile", {"bimodemcfg", "show", "adir"}, 1, "adir: is a directory"},
      {"BiModemCfg_ReadOnlyDirectory", {"bimodemcfg", "write", "home/", "RO/NEW.CFG"}, 1,
       "RO/NEW.CFG", {}, true},
      {"BiModemCfg_EmptyFile", {"bimodemcfg", "show", "EMPTY.DAT"}, 1, "EMPTY.DAT: empty file"},
      {"BiModemCfg_NotAStore", {"bimodemcfg", "show", "NOT.DAT"}, 1,
       "NOT.DAT: not a BiModem configuration"},
      {"BiModemCfg_WriteMakesItsDirectory", {"bimodemcfg", "write", "home/"}, 0, "", {}, false,
       {"home/BIMODEM/BIMODEM.CFG"}},
      {"BiModemCfg_NeverOverAnExistingFile", {"bimodemcfg", "write", "home/", "NOT.DAT"}, 1,
       "NOT.DAT exists already"},
      {"BiModemCfg_HomeWithoutSeparator", {"bimodemcfg", "write", "home"}, 2,
       "HOMEPATH ends with its separator"},

      {"MakeBbs_Help", {"makebbs", "--help"}, 0, "quillon makebbs"},
      {"MakeBbs_ShortHelpAnywhere", {"makebbs", "NEW", "-h"}, 0, "quillon makebbs"},
      {"MakeBbs_UnknownOption", {"makebbs", "--bogus", "NEW"}, 2, "unknown option '--bogus'"},
      {"MakeBbs_MissingArgument", {"makebbs", "--nodes", "2"}, 2, "DIRECTORY missing"},
      {"MakeBbs_NonexistentDirectoryIsMade", {"makebbs", "a/b/c"}, 0, "", {}, false,
       {"a/b/c/MAKEWILD.DAT", "a/b/c/ALLUSERS.DAT", "a/b/c/FILES/GENERAL/README.TXT"}},
      {"MakeBbs_FileForADirectory", {"makebbs", "AFILE"}, 1, "AFILE"},
      {"MakeBbs_FileInThePath", {"makebbs", "AFILE/NEW"}, 1, "AFILE"},
      {"MakeBbs_ReadOnlyDirectory", {"makebbs", "RO/NEW"}, 1, "RO/NEW", {}, true},
      {"MakeBbs_EmptyFile", {}, 0, "", {}, false, {}, "makebbs reads no file"},
      {"MakeBbs_NotAStore", {}, 0, "", {}, false, {}, "makebbs reads no store"},
      {"MakeBbs_ExistingDatabase", {"makebbs", "RO"}, 1, "exists already"},
      {"MakeBbs_UnknownArea", {"makebbs", "--file", "A.ZIP,99", "NEW"}, 1,
       "file A.ZIP: area 99 is not one of the 3 areas"},
      {"MakeBbs_UnknownLevel", {"makebbs", "--user", "X,NOLEVEL", "NEW"}, 2,
       "no security level NOLEVEL"},
      {"MakeBbs_CallerGivenAsUser", {"makebbs", "--user", "john doe", "NEW"}, 2,
       "the node's caller JOHN DOE is a user already"},
  };
  cases.insert(cases.end(), rest.begin(), rest.end());
  return cases;
}

class ToolConvention : public ::testing::TestWithParam<Case> {};

TEST_P(ToolConvention, ExitCodeOneLineAndNothingLeftBehind) {
  const Case& c = GetParam();
  // This comes first because a skipped case has empty `args`; run as it stands, it would be the
  // plain `quillon` call that exits with 2.
  if (!c.skip.empty()) GTEST_SKIP() << c.skip;
  ASSERT_TRUE(Fixture::Get().ok) << Fixture::Get().bbs.error();
  TempDir work;
  Populate(work.path());
  // RO is frozen after Populate has filled it, and before the first listing. If freezing fails,
  // the directory is thawed all the same, because its mode may already be 0555.
  if (c.read_only && !Freeze(work / "RO")) {
    Thaw(work / "RO");
    GTEST_SKIP() << "no way to make a directory refuse root's new files on this file system";
  }
  // The listing is taken once the setup is complete, so that whatever differs afterwards comes
  // from the command alone.
  const auto before = Listing(work.path());
  const quillon::scenario::Result run = Fixture::Get().Tool(c.args, work.path(), c.env);
  auto after = Listing(work.path());
  // Thawing comes before the checks and before `work` goes out of scope, as a frozen RO could not
  // be emptied. Nothing between Freeze and this line returns early; an ASSERT placed there would
  // leave the directory frozen.
  if (c.read_only) Thaw(work / "RO");

  EXPECT_EQ(run.exit_code, c.code) << "stderr: " << run.err << "stdout: " << run.out;
  // The help option may stand anywhere among the arguments, as in `store import NEW users.json
  // -h`, so the whole list is searched.
  const bool help = std::find_if(c.args.begin(), c.args.end(), [](const std::string& a) {
                      return a == "--help" || a == "-h";
                    }) != c.args.end();
  if (c.code == 0) {
    EXPECT_EQ(run.err, "");
    if (!help) {
      // Guards the table itself: on a success without help, `says` is compared with nothing, so a
      // text entered there would look tested without being so.
      EXPECT_TRUE(c.says.empty());
    }
    // A help case names the command whose usage line comes first.
    if (help) {
      // The match is anchored at the start of standard output. For `store dump ALLUSERS -h` it
      // wants "usage: quillon store dump", so the general usage of `store` would not pass.
      EXPECT_TRUE(run.out.starts_with("usage: " + c.says)) << c.says << "\n" << run.out;
    }
  } else {
    // One line end in all, together with a line end as the last character, means exactly one
    // complete line: neither a second message nor an unfinished one gets through.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
    EXPECT_TRUE(run.err.starts_with("quillon")) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << "want: " << c.says << "\n" << run.err;
    // A refused command line must also show how the command is used, within that same single line.
    // Failures with code 1 are not held to this.
    if (c.code == 2) {
      EXPECT_NE(run.err.find("(usage: quillon"), std::string::npos) << run.err;
    }
    // A failed command must keep standard output empty, so a partial dump or export cannot be
    // taken for a result by whatever reads it.
    EXPECT_EQ(run.out, "");
  }
  // The promised files are looked for before the next step, which drops them from `after`.
  for (const std::string& made : c.creates) EXPECT_TRUE(after.contains(made)) << made;
  if (!c.creates.empty()) {
    // Drops each path that is new, not just the ones named in `creates`: `makebbs a/b/c` also
    // makes the directories a and a/b and further files. What remains to compare are the paths
    // that were there before, which must still exist with the same sizes.
    std::erase_if(after, [&](const auto& entry) { return !before.contains(entry.first); });
  }
  EXPECT_EQ(after, before) << "files changed or left behind";
}

// Cases() is evaluated when GoogleTest registers the tests, even if a filter then runs none of
// them. The lambda uses the case's name as the suffix, so a single case can be picked with a
// filter such as *StoreDump_EmptyFile.
INSTANTIATE_TEST_SUITE_P(Tool, ToolConvention, ::testing::ValuesIn(Cases()),
                         [](const auto& test_case) { return test_case.param.name; });

}  // namespace

namespace {

// The files of a new board: dated by the clock in their records and on disk alike, and
// uploaded by a user of ALLUSERS.
TEST(ToolMakeBbs, FilesAreDatedByTheClockAndUploadedByTheCaller) {
  quillon::scenario::Bbs bbs({"--caller", "ann smith"});  // made at 1993-06-01 10:00:00 UTC
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  struct stat st {};
  ASSERT_EQ(::stat((bbs / "FILES/GENERAL/README.TXT").c_str(), &st), 0);
  std::tm tm{};
  ::gmtime_r(&st.st_mtime, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the 93 and 5 that stand for June 1993.
  EXPECT_EQ(tm.tm_year + 1900, 1993);
  EXPECT_EQ(tm.tm_mon + 1, 6);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 10);
  const auto dump = bbs.Run("quillon", {"store", "dump", bbs / "ALLFILES", "--records"});
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  // The hour is fixed, but minutes and seconds are taken from the file on disk, because the clock
  // may have moved on while the board was made. A file stamped 10:00:07 must be recorded with
  // FileTime 36007.
  const std::string seconds = std::to_string(10 * 3600 + tm.tm_min * 60 + tm.tm_sec);
  // 34119 is the number of days from 1900-01-01 to 1993-06-01: 93 years of 365 days, 23 leap days,
  // and 151 days from January to May.
  EXPECT_NE(dump.out.find("FileDate 34119 (1993-06-01)  FileTime " + seconds), std::string::npos)
      << dump.out;
  EXPECT_EQ(dump.out.find("1993-05-01"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("Uploader \"ANN SMITH\""), std::string::npos) << dump.out;
  // JOHN DOE is the caller when no --caller is given, so his absence shows that the option reached
  // the file records too.
  EXPECT_EQ(dump.out.find("JOHN DOE"), std::string::npos) << dump.out;
}

// The loop variable is unsigned so that the bytes of UTF-8 text, 0x80 and above, do not turn
// negative and count as below 32. Tab and carriage return do count as control characters here.
bool HasControlBesidesLineEnds(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 32 && c != '\n') || c == 127) return true;
  }
  return false;
}

// A description and an activity line holding an ESC sequence, a bell and a line end (as a
// record written before the settlement dropped them, or by another program): the sysop's
// tools show them escaped, so nothing acts on the terminal or forges a line.
TEST(ToolSummary, ControlCharactersAreShownEscaped) {
  quillon::scenario::Bbs bbs;
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  const std::string failed = bbs.EditStoreRecords("ALLFILES", [](int32_t, std::string& bytes) {
    quillon::db::FileRecord file;
    // A record may be shorter than the fixed part, so at most its own length is copied, in and
    // out. Bytes past the fixed part, such as attached text, stay untouched.
    const size_t n = std::min(bytes.size(), quillon::db::FileRecord::kFixedLength);
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(n), file.bytes.begin());
    if (file.FileName() != "README.TXT") return;
    // An ASSERT in a lambda leaves just the lambda: a failure marks the test as failed, but the
    // remaining records are still visited.
    ASSERT_TRUE(file.SetDescription("Clear\x1b[2J\x07 me\r\nfile FAKE.ZIP caf\x82"));
    std::copy(file.bytes.begin(), file.bytes.begin() + static_cast<long>(n), bytes.begin());
  });
  ASSERT_EQ(failed, "");
  WriteFile(bbs / "ACTIVITY.001", "      * File [A.ZIP\x1b]0;owned\x07] UPLOADED\r\n");

  const auto summary = bbs.Run("quillon", {"summary", bbs.home()});
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_FALSE(HasControlBesidesLineEnds(summary.out)) << summary.out;
  // The line end inside the description must come out as \x0D\x0A, or the words after it would
  // start a line of their own. The byte 0x82 is é in code page 437 and appears as its UTF-8 form
  // C3 A9, so escaping must leave printable text alone.
  EXPECT_NE(summary.out.find("\"Clear\\x1B[2J\\x07 me\\x0D\\x0Afile FAKE.ZIP caf\xC3\xA9\""),
            std::string::npos)
      << summary.out;
  // The CR LF that ends the activity line becomes a plain line end, while the ESC and bell within
  // it are escaped.
  EXPECT_NE(summary.out.find("  * File [A.ZIP\\x1B]0;owned\\x07] UPLOADED\n"), std::string::npos)
      << summary.out;
  // For these two commands the test asks that no raw control byte is printed and leaves open how
  // it is written instead.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"store", "dump", bbs / "ALLFILES", "--records", "--key", "2"},
        std::vector<std::string>{"store", "export", bbs / "ALLFILES"}}) {
    const auto shown = bbs.Run("quillon", args);
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_FALSE(HasControlBesidesLineEnds(shown.out)) << args[1] << "\n" << shown.out;
  }
}

// ALLFILES records span several slots: stats counts the records as check does.
TEST(ToolStore, StatsAndCheckCountTheSameRecords) {
  quillon::scenario::Bbs bbs;
  ASSERT_TRUE(bbs.ok()) << bbs.error();
  const auto stats = bbs.Run("quillon", {"store", "stats", bbs / "ALLFILES"});
  const auto check = bbs.Run("quillon", {"store", "check", bbs / "ALLFILES"});
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  ASSERT_EQ(check.exit_code, 0) << check.out;
  // Three sample files; the one with attached text takes a second slot.
  EXPECT_TRUE(stats.out.starts_with("records 3 in 4 slots, free slots 0")) << stats.out;
  // The opening bracket is part of the text looked for, so a count of 13 records would not pass as
  // 3.
  EXPECT_NE(check.out.find("(3 records"), std::string::npos) << check.out;
}

}  // namespace
