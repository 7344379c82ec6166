// `quillon transfer` plays BiModem's part in a cycle: it reads BiModem.Cfg as the staging
// programs left it and the node's path list, takes the caller's files into the upload (or
// abort) directory, sends the files the caller asked for from the listed directories, and
// writes BIMODEM.LOG as the settlement programs read it. With --protocol zmodem the files
// really cross the caller's line (tools/zmodem_transfer.h); without, the caller's side is
// played from the command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bimodem_config.h"
#include "common/bimodem_log.h"
#include "common/db_keys.h"
#include "common/node_env.h"
#include "platform/dos.h"
#include "tools/cli.h"
#include "tools/command.h"
#include "tools/zmodem_transfer.h"

namespace quillon::tools {
namespace {

namespace dos = platform::dos;

// Plays one transfer in two phases: a chain of checks that fills a Plan and a Transfer, then a
// single step that does the moving. ReadCommandLine and the script reader turn the caller's steps
// into Plan entries; the later checks map directories, test each file and build the log records or
// the list of files to send. Each check gives an empty Done to go on or an exit code to stop. The
// last step is either WriteTransfer, which copies files and writes the log locally, or
// RunOnTheLine, which hands the prepared plan to the ZMODEM engine.
constexpr char kHelp[] =
    "Plays BiModem for one transfer on a node: reads BIMODEM.CFG (the upload and abort\n"
    "directories STAGEDL or STAGEUL wrote into it) and the node's path list\n"
    "NODEPATH\\EP\\BIMODEM.nnn, copies the files the caller sends into the upload directory\n"
    "(a cancelled one into the abort directory), finds the files the caller asks for along\n"
    "the path list, and writes BIMODEM.LOG with one record a file. Everything is checked\n"
    "before anything is written: on an error no file is copied and no log is written.\n"
    "A file of the same name already in the upload or abort directory is not overwritten.\n"
    "\n"
    "What the caller does (in order; also as lines of a --script file, without the dashes):\n"
    "  --send FILE          the caller sends FILE (a file on this machine); its name must\n"
    "                       be a DOS name without blanks or commas\n"
    "  --password TEXT      the last sent file carries TEXT as its password (extra field)\n"
    "  --desc TEXT          the last sent file's description (80 characters at most)\n"
    "  --cancelled          the caller cancelled the last sent file (status A)\n"
    "  --get NAME           the caller asks for NAME; found in a listed directory, it is\n"
    "                       sent and logged, otherwise it is reported and left out\n"
    "  --rate N             the rate logged for the files that follow, in tenths of a\n"
    "                       character a second as BiModem logs it (default 1650, which\n"
    "                       the settlement programs show as CPS = 165)\n"
    "  --script FILE        read more of the above from FILE, one a line (`send X`,\n"
    "                       `desc Some words`, ...); blank lines and # comments are skipped\n"
    "\n"
    "Where:\n"
    "  --log FILE           the log to write (default NODEPATH + BIMODEM.LOG)\n"
    "  --node-path DIR      the node directory (default $NODEPATH)\n"
    "  --node N             the node number for the path list's name (default $WCNODEID,\n"
    "                       else 1)\n"
    "\n"
    "A real transfer on the caller's line:\n"
    "  --protocol zmodem    the node's line (QUILLON_UART, the entry at WCBASEID or the only\n"
    "                       one) carries ZMODEM, with lrzsz's sz and rz as the engine: the\n"
    "                       --get files are sent, then what the caller sends is received\n"
    "                       into the upload directory under DOS names; a file broken off\n"
    "                       goes to the abort directory, logged as cancelled (A). The log\n"
    "                       holds what really arrived, also when the caller hangs up.\n"
    "                       --send, --desc, --password, --cancelled, --rate and --script\n"
    "                       are the caller's to do then, and are refused.\n"
    "  --line WIRING        another line than QUILLON_UART's (fd:N, tcp:HOST:PORT,\n"
    "                       listen:HOST:PORT, tty:PATH, stdio; ',telnet' after it)\n"
    "  --wait SECONDS       how long the caller may take to connect, to start, or to go on\n"
    "                       (default BIMODEM.CFG's start-up wait, else 60)\n"
    "  --verbose            sz's and rz's own reports on standard error\n"
    "  --get-listed         ask for every file the BBS queued in NODEPATH\\EP\\FILES.LST\n"
    "                       (one name a line), as well as any --get\n"
    "\n"
    "DOS paths (C:\\...) are mapped through QUILLON_DRIVE_<L> as the programs map them.\n"
    "Exit codes: 0 done, 1 a file could not be read or written, 2 a usage error.\n";

// Counted in tenths, so 1650 stands for 165 characters a second. The help text states the same
// default and has to follow a change here.
constexpr int16_t kDefaultRate = 1650;

struct Sent {  // a file the caller sends
  std::string source;  // host path
  std::string name;    // its DOS name
  std::string password, description;
  bool cancelled = false;
  int16_t rate = kDefaultRate;
};

struct Asked {  // a file the caller asks for
  std::string name;
  int16_t rate = kDefaultRate;
};

struct Plan {
  std::vector<Sent> sent;
  std::vector<Asked> asked;
  std::string config, log, node_path;
  // 0 means not given; CheckModeAndNode replaces it with a number from 1 to 255 before the path
  // list's name is made from it.
  int node = 0;
  // The running rate: a `rate` step changes it, and each later `send` or `get` takes its own copy.
  // After `rate 2400`, `send A`, `rate 1200`, `get B`, file A is logged at 2400 and B at 1200.
  int16_t rate = kDefaultRate;
  bool played = false;  // a step of the caller's given on the command line or in a script
  std::string protocol, line;
  // Below 0 means not given. The option accepts 1 to 3600 only, so this value cannot be confused
  // with a real one.
  int wait = -1;
  bool verbose = false;
  bool get_listed = false;  // the files the BBS queued in EP\FILES.LST are asked for
};

const cli::CommandText kCommand{"transfer", "quillon transfer [OPTIONS] BIMODEM.CFG", kHelp};

int UsageError(const std::string& problem) { return cli::UsageError(kCommand, problem); }
int Failure(const std::string& problem) { return cli::Failure(kCommand, problem); }

// Strips carriage returns as well as blanks, so scripts and path lists with DOS line ends read the
// same as Unix ones. Text made only of such characters becomes empty, which callers use to skip
// blank lines.
std::string Trim(const std::string& text) {
  size_t a = text.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = text.find_last_not_of(" \t\r\n");
  return text.substr(a, b - a + 1);
}

// One step of the caller's script; an error text when it is not understood.
std::optional<std::string> Step(Plan& plan, const std::string& verb, const std::string& value,
                                bool has_value) {
  auto need = [&]() -> std::optional<std::string> {
    if (!has_value || value.empty()) return "'" + verb + "' needs a value";
    return std::nullopt;
  };
  if (verb == "send") {
    if (auto e = need()) return e;
    Sent s;
    s.source = value;
    size_t slash = value.find_last_of('/');
    // Only a forward slash separates directories, because the source is a host path. A backslash
    // stays in the name, and LoggableName refuses it later.
    s.name = slash == std::string::npos ? value : value.substr(slash + 1);
    s.rate = plan.rate;
    plan.sent.push_back(s);
  } else if (verb == "password" || verb == "desc" || verb == "cancelled") {
    // These steps change the latest `send`, so order matters: a description given before its file
    // is an error, not held for the next one.
    if (plan.sent.empty()) return "'" + verb + "' comes after a 'send'";
    Sent& last = plan.sent.back();
    if (verb == "cancelled") {
      last.cancelled = true;
    } else if (auto e = need()) {
      return e;
    } else if (verb == "password") {
      last.password = value;
    } else {
      last.description = value;
    }
  } else if (verb == "get") {
    if (auto e = need()) return e;
    plan.asked.push_back(Asked{value, plan.rate});
  } else if (verb == "rate") {
    if (auto e = need()) return e;
    char* end = nullptr;
    long rate = std::strtol(value.c_str(), &end, 10);
    // Trailing characters are refused through `end`, and the upper limit is the largest int16_t,
    // so the cast below cannot change the value. A number too large for long is clamped by strtol
    // and fails the same range test.
    if (*end != '\0' || rate < 0 || rate > 32767) return "rate must be 0 to 32767: " + value;
    plan.rate = static_cast<int16_t>(rate);
  } else {
    return "unknown step '" + verb + "'";
  }
  return std::nullopt;
}

std::optional<std::string> ReadScript(Plan& plan, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "cannot read script " + path + ": " + std::strerror(errno);
  // Opening a directory as a stream can succeed on Linux and would then read like an empty script,
  // so it is refused by name first.
  if (S_ISDIR(st.st_mode)) return "cannot read script " + path + ": it is a directory";
  std::ifstream in(path);
  if (!in) return "cannot read script " + path + ": " + std::strerror(errno);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so the number in an error message
    // matches the line in an editor.
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The first blank ends the verb and the rest is the value, inner blanks kept: `desc Some
    // words` gives the verb "desc" and the value "Some words". Without a blank, substr takes the
    // whole line as the verb and has_value is false.
    size_t blank = line.find_first_of(" \t");
    std::string verb = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : Trim(line.substr(blank));
    if (auto e = Step(plan, verb, value, blank != std::string::npos)) {
      return path + " line " + std::to_string(number) + ": " + *e;
    }
  }
  return std::nullopt;
}

// A name BiModem could put in the log and DOS could hold: no blank (it ends the logged
// path), no comma (it starts the extra field), no path separators or wildcards.
bool LoggableName(const std::string& name) {
  // 12 characters is the length of a full 8.3 name: 8, the dot and 3. Only the total is checked,
  // not where the dot stands.
  if (name.empty() || name.size() > 12) return false;
  for (char c : name) {
    // Without the cast, code page characters from 128 up could be negative, fall under the test
    // for 32 and be refused as control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || c == ',' || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?') {
      return false;
    }
  }
  return true;
}

// A directory field without its blank fill.
std::string Unpadded(const std::string& field) {
  size_t end = field.find_last_not_of(' ');
  // Only trailing blanks go; a field of nothing but blanks becomes empty, which ReadConfiguration
  // takes as no upload directory named.
  return end == std::string::npos ? "" : field.substr(0, end + 1);
}

// The directory a log path and a copy target are made from: as written (DOS or host form)
// and mapped to the host.
struct Directory {
  std::string as_written, host;
};

// Gives an empty result on success and an error text otherwise, so `!MapDirectory(...)` means it
// worked. Both forms end in a separator afterwards, because callers append file names directly.
std::optional<std::string> MapDirectory(const std::string& written, Directory& out) {
  out.as_written = written;
  if (!written.empty() && written.back() != '\\' && written.back() != '/') {
    // The added separator follows the text's own style: "C:\UP" becomes "C:\UP\", while "/srv/up"
    // becomes "/srv/up/". The written form matters because it goes into the log.
    out.as_written += written.find('\\') != std::string::npos ? "\\" : "/";
  }
  dos::MappedPath mapped = dos::MapPath(out.as_written);
  if (mapped.error != 0) return "cannot map directory " + written;
  out.host = mapped.host;
  if (!out.host.empty() && out.host.back() != '/') out.host += '/';
  return std::nullopt;
}

bool IsDirectory(const std::string& host) {
  struct stat st {};
  return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host file `name` in `dir`, matched as DOS matches names; empty when absent.
std::string FindIn(const Directory& dir, const std::string& name, std::string& found_name) {
  dos::FindData data;
  if (dos::FindFirst(dir.host + name, 0x27, data) != 0) return "";
  // Set only on a match, and to the name the search reports, which may differ from the one asked
  // for. Callers log this name.
  found_name = data.name;
  return dir.host + data.name;
}

bool CopyFile(const std::string& from, const std::string& to, std::string& error) {
  int in = open(from.c_str(), O_RDONLY);
  if (in < 0) {
    error = "cannot read " + from + ": " + std::strerror(errno);
    return false;
  }
  // The data goes to a temporary name beside the target, so the rename stays within one directory
  // and a half-written file never appears under the final name.
  std::string temp = to + ".quillon-part";
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    error = "cannot write " + to + ": " + std::strerror(errno);
    close(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) break;
    // A write that takes fewer bytes than were read counts as a failure; it is not continued.
    if (n < 0 || write(out, buffer, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  close(in);
  // Some write errors are reported only at close, so its result must be known before the rename.
  if (close(out) != 0) ok = false;
  if (!ok || rename(temp.c_str(), to.c_str()) != 0) {
    error = "cannot write " + to + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Set: the command is done with this exit code, its reason already told.
using Done = std::optional<int>;

// What the checks found, for the transfer itself.
struct Transfer {
  Directory node_dir, upload, abort_dir;
  node::BiModemConfig cfg;
  std::string abort_text;  // as BIMODEM.CFG has it
  bool any_cancelled = false;
  std::vector<node::BiModemLogRecord> records;  // in the order they are logged
  std::vector<zmodem::FileToSend> to_send;      // --protocol zmodem: the files asked for
};

// The node directory's form decides the separator of the names below it.
std::string BelowNode(const Directory& node_dir, const std::string& dos_name) {
  if (node_dir.as_written.find('\\') != std::string::npos) return node_dir.as_written + dos_name;
  std::string host_name = dos_name;
  // The fixed names are passed in DOS form. Below "/bbs/node1/", "EP\FILES.LST" becomes
  // "/bbs/node1/EP/FILES.LST"; below a node directory written with backslashes it is appended
  // unchanged.
  for (char& c : host_name) c = c == '\\' ? '/' : c;
  return node_dir.as_written + host_name;
}

// The command line into `plan`.
Done ReadCommandLine(int argc, char** argv, Plan& plan) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Anything without two leading dashes is positional, even "-x". An option's value is consumed
    // below without this test, so a value may itself begin with dashes.
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    std::string verb = arg.substr(2);
    // A new option without a value must be listed here, or it would swallow the argument after it.
    bool takes_value = verb != "cancelled" && verb != "verbose" && verb != "get-listed";
    std::string value;
    if (takes_value) {
      if (i + 1 >= argc) return UsageError(arg + " needs a value");
      value = argv[++i];
    }
    if (verb == "log") {
      plan.log = value;
    } else if (verb == "node-path") {
      plan.node_path = value;
    } else if (verb == "node") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      // An empty value converts to 0 and so fails the lower bound.
      if (*end != '\0' || n < 1 || n > 255) return UsageError("--node must be 1 to 255: " + value);
      plan.node = static_cast<int>(n);
    } else if (verb == "protocol") {
      if (value != "zmodem") return UsageError("--protocol knows zmodem only: " + value);
      plan.protocol = value;
    } else if (verb == "verbose") {
      plan.verbose = true;
    } else if (verb == "get-listed") {
      plan.get_listed = true;
    } else if (verb == "line") {
      plan.line = value;
    } else if (verb == "wait") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 3600) {
        return UsageError("--wait must be 1 to 3600 seconds: " + value);
      }
      plan.wait = static_cast<int>(n);
    } else if (verb == "script") {
      plan.played = true;
      // The script's steps are taken at the point where --script stands, so a later --desc applies
      // to the last file the script sent, and the script's last rate carries on.
      if (auto e = ReadScript(plan, value)) return Failure(*e);
    } else if (verb == "send" || verb == "password" || verb == "desc" || verb == "cancelled" ||
               verb == "get" || verb == "rate") {
      // `get` is the one caller's step that both modes allow, so it does not mark the plan as
      // played.
      if (verb != "get") plan.played = true;
      if (auto e = Step(plan, verb, value, takes_value)) return UsageError(*e);
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
  }
  if (positional.size() != 1) {
    return UsageError(positional.empty() ? "BIMODEM.CFG missing" : "one BIMODEM.CFG only");
  }
  plan.config = positional[0];
  return std::nullopt;
}

// The options that belong to one mode only, and the node from the environment where the
// command line left it out.
Done CheckModeAndNode(Plan& plan) {
  const bool zmodem = plan.protocol == "zmodem";
  if (zmodem && plan.played) {
    return UsageError("with --protocol zmodem the caller sends on the line: no --send, --desc, "
                      "--password, --cancelled, --rate or --script");
  }
  // Options for the line are refused in a played transfer rather than silently ignored.
  if (!zmodem && (!plan.line.empty() || plan.wait >= 0 || plan.verbose || plan.get_listed)) {
    return UsageError("--line, --wait, --verbose and --get-listed are for --protocol zmodem");
  }
  if (plan.node_path.empty()) {
    const char* env = std::getenv("NODEPATH");
    if (env == nullptr || *env == '\0') return UsageError("no node directory: set NODEPATH or --node-path");
    plan.node_path = env;
  }
  if (plan.node == 0) {
    const char* env = std::getenv("WCNODEID");
    std::optional<uint16_t> n = env ? node::ConvertNumber(env) : std::nullopt;
    // An unset, unreadable or out-of-range WCNODEID falls back to node 1, whereas a bad --node on
    // the command line is an error.
    plan.node = n && *n >= 1 && *n <= 255 ? *n : 1;
  }
  return std::nullopt;
}

// The node directory, the log's default place in it and, with --get-listed, the files
// the BBS queued there.
Done FindTheNode(Plan& plan, Transfer& t) {
  if (auto e = MapDirectory(plan.node_path, t.node_dir)) return Failure(*e);
  // The default log path is built from the mapped host form of the node directory; a --log value
  // is kept as given.
  if (plan.log.empty()) plan.log = t.node_dir.host + "BIMODEM.LOG";
  if (!plan.get_listed) return std::nullopt;
  // One name a line, as STAGEDL reads it; no list: nothing queued.
  dos::MappedPath listed = dos::MapPath(BelowNode(t.node_dir, "EP\\FILES.LST"));
  // When the path cannot be mapped, an empty name is opened instead; that fails, and the loop
  // below does not run.
  std::ifstream in(listed.error == 0 ? listed.host : std::string());
  std::string line;
  while (in && std::getline(in, line)) {
    // The explicit length 5 is needed because the set begins with a NUL, which would otherwise end
    // the string at once. NULs are thus stripped from both ends of a name along with blanks and
    // line ends.
    size_t a = line.find_first_not_of(std::string("\0 \t\r\n", 5));
    size_t b = line.find_last_not_of(std::string("\0 \t\r\n", 5));
    if (a == std::string::npos) continue;
    // Listed files join those from --get, after them in order, so FindAskedFiles treats both
    // alike.
    plan.asked.push_back(Asked{line.substr(a, b - a + 1), plan.rate});
  }
  return std::nullopt;
}

// BIMODEM.CFG and the two directories in it that this transfer needs.
Done ReadConfiguration(const Plan& plan, Transfer& t) {
  dos::MappedPath config_path = dos::MapPath(plan.config);
  struct stat st {};
  if (config_path.error != 0 || stat(config_path.host.c_str(), &st) != 0) {
    return Failure("cannot read " + plan.config + ": no such file");
  }
  if (S_ISDIR(st.st_mode)) return Failure("cannot read " + plan.config + ": it is a directory");
  std::ifstream in(config_path.host, std::ios::binary);
  const std::string config_bytes(std::istreambuf_iterator<char>(in), {});
  // A longer file is accepted and only its leading bytes are used; a shorter one must stop here,
  // because the memcpy below reads a full record.
  if (config_bytes.size() < node::BiModemConfig::kSize) {
    return Failure(plan.config + " is not a BiModem configuration (" +
                   std::to_string(config_bytes.size()) + " bytes, 655 expected)");
  }
  std::memcpy(t.cfg.bytes.data(), config_bytes.data(), t.cfg.bytes.size());
  std::string upload_text = Unpadded(t.cfg.UploadDirectory());
  t.abort_text = Unpadded(t.cfg.AbortDirectory());
  bool any_received = false;
  // The conditional picks which flag to set: one completed and one cancelled file set both, and a
  // plan with only --get sets neither, so no receiving directory is then needed.
  for (const Sent& s : plan.sent) (s.cancelled ? t.any_cancelled : any_received) = true;
  if (plan.protocol == "zmodem") any_received = t.any_cancelled = true;  // whatever the caller sends
  if (any_received || t.any_cancelled) {
    if (upload_text.empty()) return Failure(plan.config + " names no upload directory");
    if (auto e = MapDirectory(upload_text, t.upload)) return Failure(*e);
    // The upload directory must exist already. The abort directory is only mapped here, since
    // WriteTransfer makes it when it is missing.
    if (!IsDirectory(t.upload.host)) return Failure("upload directory " + upload_text + " does not exist");
  }
  if (t.any_cancelled) {
    if (auto e = MapDirectory(t.abort_text, t.abort_dir)) return Failure(*e);
  }
  return std::nullopt;
}

// Every file the caller sends must be readable and loggable before anything is written.
Done CheckSentFiles(const Plan& plan, Transfer& t) {
  for (const Sent& s : plan.sent) {
    struct stat st {};
    if (stat(s.source.c_str(), &st) != 0) return Failure("cannot read " + s.source + ": no such file");
    if (!S_ISREG(st.st_mode)) return Failure("cannot send " + s.source + ": not a plain file");
    if (access(s.source.c_str(), R_OK) != 0) return Failure("cannot read " + s.source + ": " + std::strerror(errno));
    if (!LoggableName(s.name)) {
      return Failure("cannot send " + s.source + ": '" + s.name +
                     "' is not a DOS file name (at most 12 characters, no blanks or commas)");
    }
    const Directory& target = s.cancelled ? t.abort_dir : t.upload;
    // Taking back a copy after a later failure must never remove a file that was there.
    std::string found_name;
    if (!FindIn(target, s.name, found_name).empty()) {
      return Failure("cannot receive " + s.name + ": " + target.as_written + found_name +
                     " is there already (a transfer does not overwrite it)");
    }
    for (const Sent& other : plan.sent) {
      // Stops at the file itself, so each pair is compared once. Both loops walk the same vector
      // by reference, which makes the address comparison valid.
      if (&other == &s) break;
      // Upper-casing makes "a.zip" and "A.ZIP" the same file, as on DOS. One completed and one
      // cancelled file may share a name, because they have different targets.
      if (other.cancelled == s.cancelled && db::UpperCase437(other.name) == db::UpperCase437(s.name)) {
        return Failure("cannot receive " + s.name + " twice in one transfer");
      }
    }
    std::string logged = target.as_written + s.name;
    if (!s.password.empty()) {
      // The comma separates path and password in the logged field and a blank ends the path, so
      // neither may occur in the password.
      if (s.password.find_first_of(" ,") != std::string::npos) {
        return Failure("password of " + s.name + " may not hold blanks or commas");
      }
      // "C:\UP\A.ZIP" with password "SECRET" is logged as "C:\UP\A.ZIP,SECRET", 18 characters. The
      // width test below has to count the password too.
      logged += "," + s.password;
    }
    if (logged.size() > node::BiModemLogRecord::kPathWidth) {
      return Failure("path " + logged + " does not fit the log's 79 characters");
    }
    if (s.description.size() > node::BiModemLogRecord::kDescriptionWidth) {
      return Failure("description of " + s.name + " is longer than 80 characters");
    }
    node::BiModemLogRecord r;
    r.SetDirection('R');
    r.SetStatus(s.cancelled ? 'A' : 'C');
    r.SetPathField(logged);
    r.SetDescriptionField(s.description);
    r.SetRate(s.rate);
    t.records.push_back(r);
  }
  return std::nullopt;
}

// The directories of the node's path list, in order; lines that map to no directory are
// left out.
Done ReadPathList(const Plan& plan, const Transfer& t, std::vector<Directory>& dirs) {
  const std::string list = BelowNode(t.node_dir, "EP\\BIMODEM.") +
                           node::NodeSuffix(static_cast<uint8_t>(plan.node));
  dos::MappedPath list_path = dos::MapPath(list);
  std::ifstream in(list_path.host);
  // The stream test alone would not catch a directory, which can be opened on Linux.
  if (list_path.error != 0 || !in || IsDirectory(list_path.host)) {
    return Failure("cannot read the path list " + list + ": run STAGEDL or STAGEUL first");
  }
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty()) continue;
    Directory d;
    if (!MapDirectory(line, d)) dirs.push_back(d);
  }
  return std::nullopt;
}

// Files asked for: along the path list, first directory first; one found nowhere is told
// and left out.
Done FindAskedFiles(const Plan& plan, Transfer& t) {
  // Returning early keeps the path list optional: a transfer in which the caller only sends files
  // works without one.
  if (plan.asked.empty()) return std::nullopt;
  std::vector<Directory> dirs;
  if (Done done = ReadPathList(plan, t, dirs)) return done;
  for (const Asked& a : plan.asked) {
    std::string found_name, host;
    // Points into `dirs`, which must not grow or be sorted while this is in use.
    const Directory* where = nullptr;
    for (const Directory& d : dirs) {
      host = FindIn(d, a.name, found_name);
      if (!host.empty()) {
        where = &d;
        break;
      }
    }
    if (where == nullptr) {
      std::fprintf(stderr, "quillon transfer: %s is in no listed directory; not sent\n",
                   a.name.c_str());
      continue;
    }
    std::string logged = where->as_written + found_name;
    // A path too long for the log stops the whole command, unlike a file that is not found, which
    // is only reported.
    if (logged.size() > node::BiModemLogRecord::kPathWidth) {
      return Failure("path " + logged + " does not fit the log's 79 characters");
    }
    if (plan.protocol == "zmodem") {
      // No record is made here, because what is sent on the line is known only once the transfer
      // has run. The engine gets the host path to read and the path to log.
      t.to_send.push_back(zmodem::FileToSend{host, logged});
      continue;
    }
    node::BiModemLogRecord r;
    r.SetDirection('S');
    r.SetStatus('C');
    r.SetPathField(logged);
    r.SetRate(a.rate);
    t.records.push_back(r);
    std::printf("sent     %s\n", logged.c_str());
  }
  return std::nullopt;
}

// The caller is on the line: what arrives keeps its place in the log only when its path
// fits there, so that is known before anything moves.
int RunOnTheLine(const Plan& plan, const Transfer& t) {
  zmodem::Plan z;
  z.send = t.to_send;
  z.upload = {t.upload.as_written, t.upload.host};
  z.abort_place = {t.abort_dir.as_written, t.abort_dir.host};
  for (const Directory* d : {&t.upload, &t.abort_dir}) {
    // Incoming names are unknown yet, so room for the longest 8.3 name is reserved: of 79
    // characters, the directory may use at most 67.
    if (d->as_written.size() + 12 > node::BiModemLogRecord::kPathWidth) {
      return Failure("directory " + d->as_written + " leaves no room for a file name in the log's 79 characters");
    }
  }
  z.log = plan.log;
  z.verbose = plan.verbose;
  std::string error;
  if (!plan.line.empty()) {
    z.wiring = plan.line;
    const std::string suffix = ",telnet";
    // The suffix is cut off and becomes a flag: "tcp:HOST:23,telnet" gives the wiring
    // "tcp:HOST:23" with telnet on. The strict comparison keeps a bare ",telnet" from turning into
    // an empty wiring.
    if (z.wiring.size() > suffix.size() &&
        z.wiring.compare(z.wiring.size() - suffix.size(), suffix.size(), suffix) == 0) {
      z.wiring.resize(z.wiring.size() - suffix.size());
      z.telnet = true;
    }
  } else if (!zmodem::NodeLine(z.wiring, z.telnet, error)) {
    return Failure(error);
  }
  const node::BiModemConfig& cfg = t.cfg;
  // The command line wins, then the configuration's start-up wait if it is above 0, then 60
  // seconds.
  z.wait_seconds = plan.wait > 0 ? plan.wait : (cfg.StartWait() > 0 ? cfg.StartWait() : 60);
  // Byte 3 counts hours and byte 2 minutes: 1 and 30 give 90 minutes.
  z.time_limit_minutes = cfg.TimeLimitByte(3) * 60 + cfg.TimeLimitByte(2);
  // A speed outside 1 to 115200 is ignored, and the ZMODEM plan keeps its own default.
  if (cfg.PortSpeed() > 0 && cfg.PortSpeed() <= 115200) z.port_speed = static_cast<uint32_t>(cfg.PortSpeed());
  return zmodem::Run(z);
}

// The writes, all checked before: the caller's files, then the log in one piece. A failure
// takes back the copies made.
int WriteTransfer(const Plan& plan, const Transfer& t) {
  // Made only when a cancelled file needs it. mkdir creates a single level, so the parent
  // directory must exist.
  if (t.any_cancelled && !IsDirectory(t.abort_dir.host) && mkdir(t.abort_dir.host.c_str(), 0755) != 0) {
    return Failure("cannot make abort directory " + t.abort_text + ": " + std::strerror(errno));
  }
  std::vector<std::string> copied;
  // Captures by reference, so it sees the copies added later. It removes only files this run made,
  // which holds because CheckSentFiles refused names already present in the target.
  auto take_back = [&] {
    for (const std::string& c : copied) unlink(c.c_str());
  };
  for (const Sent& s : plan.sent) {
    const std::string to = (s.cancelled ? t.abort_dir : t.upload).host + s.name;
    std::string error;
    if (!CopyFile(s.source, to, error)) {
      take_back();
      return Failure(error);
    }
    // Added only after the copy succeeded; a failed CopyFile removes its own temporary file.
    copied.push_back(to);
    std::printf("%s %s\n", s.cancelled ? "aborted " : "received", to.c_str());
  }
  std::string why;
  // Written last, so the log never names a received file whose copy failed. If the log itself
  // fails, the copies are removed again.
  if (!node::WriteBiModemLog(plan.log, t.records, why)) {
    take_back();
    return Failure("cannot write " + plan.log + ": " + why);
  }
  std::printf("logged   %zu record(s) in %s\n", t.records.size(), plan.log.c_str());
  return 0;
}

// The order of the checks matters: CheckModeAndNode fills in the node path that FindTheNode maps,
// FindTheNode adds queued names before FindAskedFiles looks them up, and ReadConfiguration maps
// the directories CheckSentFiles searches. Received files are therefore logged ahead of sent ones.
// After the first Done that holds a code, the remaining checks are skipped and nothing has been
// copied or logged.
int TransferMain(int argc, char** argv) {
  if (cli::AsksHelp(argc, argv)) return cli::Help(kCommand);
  Plan plan;
  Transfer t;
  Done done = ReadCommandLine(argc, argv, plan);
  if (!done) done = CheckModeAndNode(plan);
  if (!done) done = FindTheNode(plan, t);
  if (!done) done = ReadConfiguration(plan, t);
  if (!done) done = CheckSentFiles(plan, t);
  if (!done) done = FindAskedFiles(plan, t);
  if (done) return *done;
  return plan.protocol == "zmodem" ? RunOnTheLine(plan, t) : WriteTransfer(plan, t);
}

const Command kTransfer("transfer", "play BiModem: move a caller's files and write BIMODEM.LOG",
                        TransferMain);

}  // namespace
}  // namespace quillon::tools
