// `quillon bimodemcfg`: shows a BiModem.Cfg as the programs read it, or writes a new one for
// an installation (or updates the programs' fields of an existing one).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/bimodem_config.h"
#include "common/wildcat_files.h"
#include "platform/dos.h"
#include "tools/bbsmaker/bbsmaker.h"
#include "tools/cli.h"
#include "tools/command.h"

namespace quillon::tools {
namespace {

namespace dos = platform::dos;
using node::BiModemConfig;

// Shows the fields of a BiModem.Cfg or writes one for an installation. BiModemCfgMain picks the
// subcommand and parses its arguments; Show decodes an existing file, while Write takes the port
// from MAKEWILD.DAT and the upload directory from FILEAREA.DAT or --upload, then builds a record
// or changes an old one. Both read files through ReadWhole, which maps DOS paths to host paths.
// The reading helpers return an error text, empty on success, which Show and Write turn into a
// failure message and exit code.
const cli::CommandText kBiModemCfg{
    "bimodemcfg", "quillon bimodemcfg show|write ...",
    "Commands:\n"
    "  show FILE                  the fields of a BiModem.Cfg that the programs use\n"
    "  write [OPTIONS] HOMEPATH [FILE]\n"
    "                             a BiModem.Cfg for the installation at HOMEPATH\n"
    "Each command's --help tells more.\n"};

const cli::CommandText kShow{
    "bimodemcfg show", "quillon bimodemcfg show FILE",
    "Prints the fields of BiModem.Cfg (FILE, a host or DOS path) that the staging programs\n"
    "write and `quillon transfer` reads: the upload and abort directories, port number and\n"
    "speed, the caller's time and byte allowance, and the seconds the caller has to start\n"
    "BiModem. A file shorter than its 655-byte record is refused (exit 1).\n"};

const cli::CommandText kWrite{
    "bimodemcfg write", "quillon bimodemcfg write [OPTIONS] HOMEPATH [FILE]",
    "Writes a new BiModem.Cfg (FILE, default HOMEPATH's BIMODEM/BIMODEM.CFG, its directory\n"
    "made when missing) for the Wildcat! installation at HOMEPATH (as the node's HOMEPATH\n"
    "says it; a DOS path needs QUILLON_DRIVE_<letter>): every byte zero except the fields\n"
    "the programs use. Uploads go to the first directory of the last area in FILEAREA.DAT,\n"
    "the port is MAKEWILD.DAT's default port, the caller has 60 seconds to start; STAGEDL\n"
    "and STAGEUL set the directories, port, speed and allowances anew for every caller.\n"
    "An existing FILE is refused: its other bytes are BiModem's own settings.\n"
    "\n"
    "  --upload DIR          the upload directory instead (ending with its separator)\n"
    "  --start-wait SECONDS  seconds the caller has to start BiModem (default 60)\n"
    "  --update              change only those fields of an existing FILE, keep the rest\n"};

// Cuts trailing blanks only; blanks inside a name stay, and a field of nothing but blanks becomes
// an empty string.
std::string Unpadded(std::string text) {
  size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// A file's bytes through the DOS path mapping; an error text when it cannot be read.
std::string ReadWhole(const std::string& path, std::string& bytes) {
  dos::MappedPath mapped = dos::MapPath(path);
  if (mapped.error != 0) return "path not found";
  // This check also refuses directories and empty files, so on success the bytes come from
  // something that could be opened.
  if (std::string problem = cli::InputFileProblem(mapped.host); !problem.empty()) return problem;
  std::ifstream in(mapped.host, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.bad() ? "cannot be read" : "";
}

std::string ReadConfig(const std::string& path, BiModemConfig& config) {
  std::string bytes;
  if (std::string problem = ReadWhole(path, bytes); !problem.empty()) return problem;
  // Guards the copy below, which takes a full record. A longer file is accepted and its tail
  // ignored; one of 600 bytes is refused.
  if (bytes.size() < BiModemConfig::kSize) {
    return "not a BiModem configuration (" + std::to_string(bytes.size()) +
           " bytes, 655 expected)";
  }
  std::memcpy(config.bytes.data(), bytes.data(), config.bytes.size());
  return "";
}

int Show(const std::string& file) {
  BiModemConfig c;
  if (std::string problem = ReadConfig(file, c); !problem.empty()) {
    return cli::Failure(kShow, file + ": " + problem);
  }
  // Byte 3 holds hours and byte 2 minutes: 1 and 30 are shown as 90 minutes.
  const int minutes = c.TimeLimitByte(3) * 60 + c.TimeLimitByte(2);
  std::printf("upload directory  %s\n", Unpadded(c.UploadDirectory()).c_str());
  std::printf("abort directory   %s\n", Unpadded(c.AbortDirectory()).c_str());
  std::printf("port number       %u\n", c.PortNumber());
  std::printf("port speed        %d\n", c.PortSpeed());
  std::printf("time limit        %d minutes\n", minutes);
  std::printf("byte limit        %d\n", c.ByteLimit());
  std::printf("start wait        %u seconds\n", c.StartWait());
  return 0;
}

int Write(const cli::Arguments& args, int64_t start_wait) {
  const std::string& home = args.operands[0];
  // The file names below are appended to home as it stands, so without this check "/srv/wc" would
  // lead to "/srv/wcMAKEWILD.DAT".
  if (home.empty() || (home.back() != '/' && home.back() != '\\')) {
    return cli::UsageError(kWrite, "HOMEPATH ends with its separator, as the node's does: '" +
                                       home + "'");
  }
  // Reuses the separator HOMEPATH ends with, so a DOS path stays a DOS path: "C:\WC\" gives
  // "C:\WC\BIMODEM\BIMODEM.CFG".
  const std::string file = args.operands.size() > 1
                               ? args.operands[1]
                               : home + "BIMODEM" + home.back() + "BIMODEM.CFG";
  std::string makewild;
  if (std::string problem = ReadWhole(home + "MAKEWILD.DAT", makewild); !problem.empty()) {
    return cli::Failure(kWrite, home + "MAKEWILD.DAT: " + problem);
  }
  node::MakeWildConfig config;
  // The size is checked first because the copy below reads a whole record from the string.
  if (makewild.size() < config.bytes.size()) {
    return cli::Failure(kWrite, home + "MAKEWILD.DAT: shorter than its record");
  }
  std::memcpy(config.bytes.data(), makewild.data(), config.bytes.size());
  std::string upload;
  // With --upload, FILEAREA.DAT is not read at all and may be missing.
  if (const std::string* given = args.Value("--upload")) {
    upload = *given;
  } else {
    std::string areas;
    if (std::string problem = ReadWhole(home + "FILEAREA.DAT", areas); !problem.empty()) {
      return cli::Failure(kWrite, home + "FILEAREA.DAT: " + problem);
    }
    // Visits whole records only; a partial one at the end is ignored.
    for (size_t at = 0; at + node::FileAreaRecord::kSize <= areas.size();
         at += node::FileAreaRecord::kSize) {
      node::FileAreaRecord r;
      std::memcpy(r.bytes.data(), areas.data() + at, r.bytes.size());
      // Each area with a directory replaces the one found before, so the last such area wins. If
      // the final record has none, the area before it still counts.
      if (!r.Directory(1).empty()) upload = r.Directory(1);
    }
    if (upload.empty()) {
      return cli::Failure(kWrite, home + "FILEAREA.DAT: no area with a directory (say --upload)");
    }
  }
  // The abort directory is the upload directory with a suffix, so the limit is the field's width
  // less that suffix; a longer name would not leave it room.
  if (upload.size() > BiModemConfig::kDirectoryWidth - node::BiModemConfig::kAbortSuffix.size()) {
    return cli::Failure(kWrite, "upload directory " + upload + " is longer than the " +
                                    std::to_string(BiModemConfig::kDirectoryWidth -
                                                   BiModemConfig::kAbortSuffix.size()) +
                                    " characters that leave room for ABORT\\");
  }
  // From here on target.host is used for the file system, while messages keep the path as the user
  // wrote it.
  dos::MappedPath target = dos::MapPath(file);
  if (target.error != 0) return cli::Failure(kWrite, file + ": path not found");
  struct stat st {};
  const bool exists = ::stat(target.host.c_str(), &st) == 0;
  // Made for the case of a new file; an update replaces it with the old record further down.
  BiModemConfig c = bbsmaker::SampleBiModemConfig(upload, config.DefaultPort(), 0, 0, 0);
  c.SetStartWait(static_cast<uint16_t>(start_wait));
  // Refused before anything is touched. The reverse is allowed: --update without an existing file
  // simply writes a new one.
  if (exists && !args.Has("--update")) {
    return cli::Failure(kWrite, file + " exists already (--update changes only the programs' "
                                       "fields in it)");
  }
  if (exists) {
    // Starts from the old record so that bytes not set here survive. The start wait is set even
    // when --start-wait was not given, and then returns to the default.
    BiModemConfig old;
    if (std::string problem = ReadConfig(file, old); !problem.empty()) {
      return cli::Failure(kWrite, file + ": " + problem);
    }
    old.SetDirectories(upload);
    old.SetStartWait(static_cast<uint16_t>(start_wait));
    old.SetPortNumber(config.DefaultPort());
    c = old;
  } else {
    // For a name without a slash find_last_of gives npos, npos + 1 is 0, and dir is empty: there
    // is nothing to make.
    std::string dir = target.host.substr(0, target.host.find_last_of('/') + 1);
    // Makes one level only; a missing parent is an error. A directory that is already there is
    // fine.
    if (!dir.empty() && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return cli::Failure(kWrite, dir + ": " + std::strerror(errno));
    }
    if (std::string problem = cli::OutputPlaceProblem(target.host); !problem.empty()) {
      return cli::Failure(kWrite, file + ": " + problem);
    }
  }
  // Written beside and renamed into place: a failed write leaves the old file or none.
  const std::string temporary = target.host + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(c.bytes.data()), BiModemConfig::kSize);
    // Closed before the test below, because buffered bytes may reach the disk only now and a full
    // disk would show only here.
    out.close();
    // The rename is tried only after a good write, so a partial file cannot take the place of the
    // old one.
    if (!out || ::rename(temporary.c_str(), target.host.c_str()) != 0) {
      // Copied before remove, which may change errno.
      const std::string why = std::strerror(errno);
      std::remove(temporary.c_str());
      return cli::Failure(kWrite, file + ": cannot be written: " + why);
    }
  }
  std::printf("%s\n", file.c_str());
  return 0;
}

int BiModemCfgMain(int argc, char** argv) {
  if (argc < 2) return cli::UsageError(kBiModemCfg, "COMMAND missing");
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") return cli::Help(kBiModemCfg);
  // Moves the subcommand into the place of argv[0], which ParseArguments skips.
  argc -= 1;
  argv += 1;
  cli::Arguments args;
  int code = 0;
  if (cmd == "show") {
    // False is also returned after --help, with code 0, so it means "stop here" and not always an
    // error.
    if (!cli::ParseArguments(kShow, argc, argv, {}, {"FILE"}, 0, args, code)) return code;
    return Show(args.operands[0]);
  }
  if (cmd == "write") {
    if (!cli::ParseArguments(kWrite, argc, argv,
                             {{"--upload", "DIR"}, {"--start-wait", "SECONDS"}, {"--update"}},
                             {"HOMEPATH", "FILE"}, 1, args, code)) {
      return code;
    }
    // Set beforehand because NumberOption leaves the value alone when the option is missing.
    int64_t start_wait = bbsmaker::kSampleStartWait;
    // The upper end is the largest value of the uint16_t that Write casts it to.
    if (!cli::NumberOption(kWrite, args, "--start-wait", 0, 65535, start_wait, code)) return code;
    return Write(args, start_wait);
  }
  return cli::UsageError(kBiModemCfg, "unknown command '" + cmd + "'");
}

const Command kBiModemCfgCommand("bimodemcfg", "show or write a BiModem.Cfg", BiModemCfgMain);

}  // namespace
}  // namespace quillon::tools
