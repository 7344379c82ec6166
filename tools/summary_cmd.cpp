// `quillon summary` tells what a BBS holds that a transfer cycle changes: the board's
// counters, each node's logon, every user's totals, every file's record, the password list
// and the activity logs. Two summaries side by side show what a cycle did.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/control_characters.h"
#include "common/database_check.h"
#include "common/day_number.h"
#include "common/node_env.h"
#include "common/file_db.h"
#include "common/user_db.h"
#include "common/wildcat_files.h"
#include "platform/dos.h"
#include "platform/screen.h"
#include "tools/cli.h"
#include "tools/command.h"

namespace quillon::tools {
namespace {

namespace dos = platform::dos;

// Reads the BBS's files one after another and prints them as text lines that can be compared
// between two runs. MAKEWILD.DAT comes first, because the directories of NODEINFO.DAT and of both
// databases are taken from it; PASSWORD.TXT and the activity logs are looked for in HOMEPATH
// itself. Raw bytes go through Slurp and Fill into record objects, and their text passes through
// Shown before it is printed. A failure on the configuration, NODEINFO.DAT or a database ends the
// run, with the lines printed so far left standing; a missing PASSWORD.TXT or log does not.
constexpr char kHelp[] =
    "Prints what a transfer cycle changes in the Wildcat! installation at HOMEPATH: the\n"
    "master record's counters, each node's caller and logon time, every user's upload and\n"
    "download totals and minutes, every file's record, PASSWORD.TXT and the activity logs.\n"
    "Databases and NODEINFO.DAT are found where MAKEWILD.DAT says (DOS paths through\n"
    "QUILLON_DRIVE_<L>). Nothing is written. Control characters in names, descriptions and\n"
    "log lines are shown as \\xHH, the rest of code page 437 as the local screen shows it.\n"
    "  --no-activity   leave the activity logs out\n"
    "Exit codes: 0 printed, 1 a file could not be read, 2 a usage error.\n";
const cli::CommandText kCommand{"summary", "quillon summary [--no-activity] HOMEPATH", kHelp};

// Reads a whole file into `bytes`. A path that is missing or not a regular file gives false and
// leaves `bytes` as it was, so callers must test the result before using the buffer. An empty file
// counts as read, which is why callers that need a record also check the size.
bool Slurp(const std::string& path, std::string& bytes) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A failed open sets the stream's fail bit without its end-of-file bit, so an existing file that
  // may not be read gives false here.
  return static_cast<bool>(in) || in.eof();
}

std::string Host(const std::string& dos_path) { return dos::MapPath(dos_path).host; }

std::string Date(uint16_t day_number) {
  node::CalendarDate d = node::DateOfDayNumber(day_number);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  // Year 0 is taken as "no date" and printed as a question mark instead of a row of zeros.
  return d.year == 0 ? std::string("?") : std::string(text);
}

// Splits seconds since midnight into hours, minutes and seconds: 45296 gives 45296 / 3600 = 12,
// 754 % 60 = 34 and 45296 % 60 = 56, so "12:34:56".
std::string Clock(int32_t seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

// Text from the BBS's files for the sysop's terminal: a control character as \xHH (it could
// clear the screen, set the window title or split a line), the rest of code page 437 as the
// local screen shows it.
std::string Shown(const std::string& text) {
  std::string out;
  for (char c : node::EscapedControlCharacters(text)) {
    // Plain char may be signed, and then codes from 128 up would be negative and pass the test
    // below as ASCII. The escapes themselves are ASCII, so they go through unchanged.
    const auto code = static_cast<unsigned char>(c);
    if (code < 128) {
      out += c;
    } else {
      out += platform::screen::Cp437ToUtf8(code);
    }
  }
  return out;
}

template <class Record>
void Fill(Record& record, const std::string& bytes, size_t offset = 0) {
  // Copies no more than the record holds and no more than the source has left. With a 100-byte
  // record, 250 source bytes and offset 200, 50 bytes are copied and the rest of the record stays
  // as it was constructed.
  size_t n = std::min(record.bytes.size(), bytes.size() - std::min(bytes.size(), offset));
  std::memcpy(record.bytes.data(), bytes.data() + offset, n);
}

int SummaryMain(int argc, char** argv) {
  cli::Arguments args;
  int code = 0;
  // A false result means the command is already finished, and `code` then holds its exit code.
  if (!cli::ParseArguments(kCommand, argc, argv, {{"--no-activity"}}, {"HOMEPATH"}, 0, args, code)) {
    return code;
  }
  std::string home = args.operands[0];
  const bool activity = !args.Has("--no-activity");
  if (home.back() != '/' && home.back() != '\\') home += '/';

  // One buffer serves every file in turn. The node loop still reads NODEINFO.DAT from it, so no
  // other Slurp may come between that read and the end of the loop.
  std::string bytes;
  // What stands in the way of a file the summary needs, in words.
  auto unreadable = [&](const std::string& shown, const std::string& host, size_t least) {
    // When no problem is found with the file itself, the caller's size test must have failed, so
    // the message gives the least size instead.
    std::string why = cli::InputFileProblem(host);
    if (why.empty()) why = "shorter than " + std::to_string(least) + " bytes";
    return cli::Failure(kCommand, shown + ": " + why);
  };
  if (!Slurp(Host(home + "MAKEWILD.DAT"), bytes) || bytes.size() < node::MakeWildConfig::kSize) {
    return unreadable(home + "MAKEWILD.DAT", Host(home + "MAKEWILD.DAT"),
                      node::MakeWildConfig::kSize);
  }
  node::MakeWildConfig config;
  Fill(config, bytes);

  std::string nodeinfo = Host(config.NodeInfoDirectory() + "NODEINFO.DAT");
  if (!Slurp(nodeinfo, bytes) || bytes.size() < node::MasterInfoRecord::kSize) {
    return unreadable(nodeinfo, nodeinfo, node::MasterInfoRecord::kSize);
  }
  node::MasterInfoRecord master;
  Fill(master, bytes);
  std::printf("board: file count %d, downloads %u, uploads %u\n", master.FileCount(),
              master.DownloadCount(), master.UploadCount());
  // The slot at index 0 is left to the master record, so node n starts at n record sizes. The
  // bound wants the whole record inside the file: with three and a half record sizes, nodes 1 and
  // 2 are read and the partial one is left out.
  for (size_t n = 1; (n + 1) * node::NodeInfoRecord::kSize <= bytes.size(); ++n) {
    node::NodeInfoRecord rec;
    Fill(rec, bytes, n * node::NodeInfoRecord::kSize);
    if (rec.CallerName().empty()) continue;
    std::printf("node %zu: caller %s, connect %d, logon %s %s (%d s)\n", n,
                Shown(rec.CallerName()).c_str(), rec.ConnectSpeed(),
                Date(rec.LogonDate()).c_str(), Clock(rec.LogonTime()).c_str(), rec.LogonTime());
  }

  std::vector<db::FoundRecord> records;
  std::string error;
  if (!db::ReadUserRecords(Host(config.UserDatabaseDirectory() + "ALLUSERS"), records, error)) {
    std::fprintf(stderr, "quillon summary: ALLUSERS: %s\n", error.c_str());
    return 1;
  }
  for (const db::FoundRecord& r : records) {
    // Constructed anew for each entry, so a short record cannot show bytes of the user before it.
    db::UserRecord u;
    Fill(u, r.bytes);
    std::printf("user %s: uploads %u (%d KB), downloads %u/%d (%d/%d KB), minutes left %u\n",
                Shown(u.UserName()).c_str(), u.UploadCount(), u.UploadKb(), u.DownloadCountA(),
                u.DownloadCountB(), u.DownloadKbA(), u.DownloadKbB(), u.MinutesLeft());
  }
  if (!db::ReadFileRecords(Host(config.FileDatabaseDirectory() + "ALLFILES"), records, error)) {
    std::fprintf(stderr, "quillon summary: ALLFILES: %s\n", error.c_str());
    return 1;
  }
  std::printf("files: %zu records\n", records.size());
  for (const db::FoundRecord& r : records) {
    db::FileRecord f;
    Fill(f, r.bytes);
    std::string keywords;
    // Keyword slots are numbered from 1. Empty ones are skipped, and the blank goes in front of
    // each keyword but the first, so no stray blanks appear.
    for (int k = 1; k <= db::FileRecord::kKeywordSlots; ++k) {
      if (!f.Keyword(k).empty()) keywords += (keywords.empty() ? "" : " ") + f.Keyword(k);
    }
    // The strings whose c_str() is passed here are temporaries that live until the whole printf
    // call ends; moving one into a pointer variable beforehand would leave it dangling.
    std::printf("file %s: area %u, %d bytes, by %s, downloads %u, last %s %s%s%s\n"
                "  \"%s\"%s%s%s\n",
                Shown(f.FileName()).c_str(), f.Area(), f.Size(), Shown(f.Uploader()).c_str(),
                f.Downloads(), Date(f.LastDate()).c_str(), Clock(f.LastTime()).c_str(),
                f.HasPassword() ? ", password" : "",
                (f.Flags() & db::FileRecord::kScanRejected) ? ", failed the scan" : "",
                Shown(f.Description()).c_str(), keywords.empty() ? "" : " keywords: ",
                Shown(keywords).c_str(),
                f.AttachLength() ? (", long description " + std::to_string(f.AttachLength()) +
                                    " bytes").c_str()
                                 : "");
  }

  if (Slurp(Host(home + "PASSWORD.TXT"), bytes)) {
    size_t lines = 0;
    // Only the number of newline characters is reported, never the passwords: "A\r\nB\r\n" gives
    // 2.
    for (char c : bytes) lines += c == '\n';
    std::printf("PASSWORD.TXT: %zu line(s)\n", lines);
  } else {
    std::printf("PASSWORD.TXT: none\n");
  }
  if (activity) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end. Nodes without a log are passed over silently.
    for (int n = 1; n <= 255; ++n) {
      std::string path = Host(home + "ACTIVITY." + node::NodeSuffix(static_cast<uint8_t>(n)));
      if (!Slurp(path, bytes)) continue;
      std::printf("ACTIVITY.%s:\n", node::NodeSuffix(static_cast<uint8_t>(n)).c_str());
      std::string line;
      for (char c : bytes) {
        // Carriage returns are dropped and lines split before Shown is called, since it would
        // otherwise turn both line-end characters into visible escapes.
        if (c == '\r') continue;
        if (c == '\n') {
          std::printf("  %s\n", Shown(line).c_str());
          line.clear();
        } else {
          line += c;
        }
      }
      // A last line without a newline is still printed.
      if (!line.empty()) std::printf("  %s\n", Shown(line).c_str());
    }
  }
  return 0;
}

const Command kSummary("summary", "what a BBS holds that a transfer cycle changes", SummaryMain);

}  // namespace
}  // namespace quillon::tools
