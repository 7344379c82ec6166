// The BBS maker: writes a small Wildcat! installation (configuration files, file-area and
// node directories, ALLUSERS with its callers and ALLFILES with the areas' files) from a
// plain struct of options, for tests, the demo, benchmarks and sysops.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bimodem_config.h"
#include "common/day_number.h"

namespace quillon::tools::bbsmaker {

// How directories are written into the files and the node's variables.
enum class PathStyle {
  kHost,  // "/srv/bbs/NODE1/": the host path, ending in "/"
  kDos,   // "C:\NODE1\": a DOS path; the drive letter maps to the root through
          // QUILLON_DRIVE_<letter>
};

struct NodeOptions {
  uint8_t number = 1;
  std::string caller_name = "JOHN DOE";
  std::string security = "NORMAL";  // the node record's security-level text
  std::string location = "ANYTOWN, USA";
  int32_t connect_speed = 14400;
  uint16_t logon_date = node::DayNumber(1993, 6, 1);
  int32_t logon_time = 10 * 3600;  // seconds after midnight
  uint16_t flags = 0;              // 0x1000: local logon
};

struct SecLevelOptions {
  std::string name = "NORMAL";
  bool download_all = true;  // every configured area; otherwise download_areas
  std::vector<uint16_t> download_areas;
  bool upload_all = true;
  std::vector<uint16_t> upload_areas;
  uint8_t credit_factor = 1;
  uint16_t size_kb = 2048;
};

struct FileAreaOptions {
  std::string name;
  std::string directory;                       // relative to the root, "/" between names
  std::vector<std::string> extra_directories;  // up to three more, relative to the root
};

// One caller in ALLUSERS.
struct UserOptions {
  std::string name;
  std::string security = "NORMAL";  // SecLevelName
  std::string second_name;          // indexed by key 4 when not empty
  uint16_t flags = 0x0010;          // UserFlags; bit 4: ANSI colour
  uint16_t minutes = 60;            // MinutesLeft
  uint16_t indexed_number = 0;
  uint16_t last_call_date = node::DayNumber(1993, 5, 31);
  uint16_t upload_count = 0;
  int32_t upload_kb = 0;
  uint16_t download_count = 0;      // both download counters
  int32_t download_kb = 0;          // both download kilobyte counters
};

// One file in ALLFILES and, unless `on_disk` is off, in its area's first directory.
struct FileOptions {
  std::string name;                   // up to 12 characters; stored upper case
  uint16_t area = 1;                  // 1 = the first area
  int32_t size = 1024;                // bytes (also of the file written on disk)
  std::string uploader = "JOHN DOE";  // empty: no key-5 entry
  std::string description;
  std::vector<std::string> keywords;  // up to six, upper case
  std::string password;               // sets Flags bit 3 when not empty
  std::string attach;                 // attached text: lines each ended by CR
  uint16_t file_date = node::DayNumber(1993, 5, 1);
  int32_t file_time = 12 * 3600;
  uint16_t last_date = node::DayNumber(1993, 5, 1);
  int32_t last_time = 12 * 3600;
  uint16_t downloads = 0;
  uint16_t flags = 0;                 // more Flags bits (128: the upload scan rejected it)
  bool on_disk = true;
};

// A few files of every kind, in areas 1 to 3: with and without keywords, uploader,
// password and attached text. In an installation a sample's uploader is the first node's
// caller (or the first listed user), so that it is a user of ALLUSERS.
std::vector<FileOptions> SampleFiles();

struct MasterOptions {
  int32_t file_count = 0;
  uint16_t download_count = 0;
  uint16_t upload_count = 0;
};

struct BbsOptions {
  PathStyle style = PathStyle::kHost;
  char drive = 'C';

  // MAKEWILD.DAT. Directories are relative to the root ("" = the root itself).
  std::string file_database_dir;
  std::string user_database_dir;
  std::string nodeinfo_dir;
  uint8_t network = 0;
  uint8_t open_mode = 0;
  uint8_t default_node = 1;
  std::optional<uint16_t> highest_area;  // default: the number of areas
  uint16_t extension_count = 0;
  uint8_t fixed_speed_index = 0;
  uint8_t default_port = 1;
  uint8_t default_irq = 4;
  uint8_t serial_options = 0;  // bit 0: fixed port speed; bit 1: RTS/CTS flow control
  uint8_t fifo_trigger = 8;
  uint16_t default_base = 0x3F8;

  // Every byte of every record that no field covers gets this value (tests show with it
  // that reserved bytes survive a rewrite).
  uint8_t reserved_fill = 0;

  MasterOptions master;
  std::vector<NodeOptions> nodes = {NodeOptions{}};
  std::vector<SecLevelOptions> levels = {
      SecLevelOptions{},
      SecLevelOptions{.name = "SYSOP", .credit_factor = 2, .size_kb = 8192},
  };
  std::vector<FileAreaOptions> areas = {
      {"General Files", "FILES/GENERAL", {}},
      {"Utilities", "FILES/UTILS", {}},
      {"New Uploads", "FILES/UPLOADS", {}},
  };

  // The databases, written through the database layer (created with Wildcat!'s key
  // layout; ADDREC for every file). Off: neither ALLUSERS nor ALLFILES is written.
  bool databases = true;
  // Every node's caller gets a user record (NORMAL level) unless `users` names them.
  bool callers_are_users = true;
  std::vector<UserOptions> users;
  // SampleFiles() first, each in its area or the last one there is (none without areas).
  bool sample_files = true;
  std::vector<FileOptions> files;
  // When set (day number, seconds after midnight), the sample and listed files are dated so
  // in their records and on disk, as `quillon makebbs` dates them by the clock.
  std::optional<std::pair<uint16_t, int32_t>> files_dated;
  // BiModem.Cfg in BIMODEM/ under the root (SampleBiModemConfig with the last area's
  // directory and the first node's port, speed, minutes and level).
  bool bimodem_config = true;
  // Benchmarks: this many more users ("USER 000001", ...) and files ("F0000001.ZIP", ...,
  // spread over the areas, records only: nothing is written into the area directories).
  uint32_t generated_users = 0;
  uint32_t generated_files = 0;
};

// What was made: where it lies and the texts the programs are given.
struct Bbs {
  std::string root;       // host directory, ends with "/"
  PathStyle style = PathStyle::kHost;
  char drive = 'C';
  std::string home_path;  // HOMEPATH
  // The databases as the store names them (host paths without extension).
  std::string user_database;  // ".../ALLUSERS"
  std::string file_database;  // ".../ALLFILES"
  // BiModem.Cfg: its host path ("" when none was written) and the path as the staging
  // programs take it (a DOS path under --dos).
  std::string bimodem_config;
  std::string bimodem_config_text;

  // The text naming a directory relative to the root, ending with its separator.
  std::string DirectoryText(const std::string& relative) const;
  std::string NodeDirectory(uint8_t node) const;  // "NODE<n>" relative to the root
  std::string NodePath(uint8_t node) const;       // NODEPATH of node n
  std::string HostPath(const std::string& relative) const;  // root + relative

  // The variables a program on node n runs with: HOMEPATH, NODEPATH, WCNODEID and, for DOS
  // paths, QUILLON_DRIVE_<letter>.
  std::vector<std::pair<std::string, std::string>> Environment(uint8_t node) const;
  // Sets them in this process (tests).
  void ApplyEnvironment(uint8_t node) const;
  // Environment() and the serial port a node's batch file sets: WCPORTID, WCIRQID,
  // WCBASEID from the master configuration's defaults, and QUILLON_UART wiring that UART to
  // the caller's socket handed over as standard input (fd:0,telnet).
  std::vector<std::pair<std::string, std::string>> NodeVariables(uint8_t node,
                                                                 const BbsOptions& options) const;
};

// NAME=VALUE as a POSIX shell reads it back (VALUE single-quoted unless it is plain).
std::string ShellAssignment(const std::string& name, const std::string& value);

// A new BiModem.Cfg record: every byte zero but the fields the programs use: the upload
// directory and its ABORT\ (as the staging programs write them), 60 seconds for the caller
// to start BiModem, and the port number, port speed, minutes and byte allowance that the
// staging programs set for each caller.
node::BiModemConfig SampleBiModemConfig(std::string_view upload_directory, uint8_t port,
                                        int32_t speed, uint16_t minutes, uint16_t size_kb);
constexpr uint16_t kSampleStartWait = 60;

// Writes the installation under `root` (created when missing). False with a message in
// `error` when an option cannot be written (a text longer than its field, a node number
// twice, a directory that cannot be made). Every record is built and checked before the
// first file is written; when writing fails, what this call made is removed again. Files
// on disk carry their records' dates.
bool MakeBbs(const std::string& root, const BbsOptions& options, Bbs& made, std::string& error);

// The `quillon makebbs` command line.
extern const char kMakeBbsUsage[];
extern const char kMakeBbsHelp[];
// Parses the command's arguments (argv[0] is the command's name). Names are upper-cased;
// a --user who is the node's caller spelled otherwise than --caller, and a level that is
// not among the levels, are errors.
bool ParseMakeBbsArguments(const std::vector<std::string>& args, BbsOptions& options,
                           std::string& root, bool& help, std::string& error);

}  // namespace quillon::tools::bbsmaker
