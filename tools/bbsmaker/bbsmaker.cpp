// The BBS maker: MAKEWILD.DAT, NODEINFO.DAT, SECLEVEL.DAT, FILEAREA.DAT, the directories
// of a small Wildcat! installation, and its databases ALLUSERS and ALLFILES.
#include "tools/bbsmaker/bbsmaker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>

#include "common/wildcat_files.h"
#include "tools/bbsmaker/databases.h"

namespace quillon::tools::bbsmaker {

namespace fs = std::filesystem;
using node::FileAreaRecord;
using node::MakeWildConfig;
using node::MasterInfoRecord;
using node::NodeInfoRecord;
using node::SecLevelRecord;

namespace {

std::string DosForm(const std::string& relative) {
  std::string out = relative;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The record goes out as its raw bytes with nothing between records, so a record's offset in the
// finished file is its index times N.
template <size_t N>
void Append(std::vector<uint8_t>& out, const std::array<uint8_t, N>& record) {
  out.insert(out.end(), record.begin(), record.end());
}

// What one run made, so that a failure part-way removes it again (newest first) and leaves
// the directory as it was found. Files that were there before are not recorded.
class MadePaths {
 public:
  // Creates `path` and its missing parents.
  bool Directory(const std::string& path, std::string& error) {
    // Filled from the deepest missing directory upwards, so creation has to walk it backwards: a
    // parent must exist before its child can be made.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = fs::path(path).lexically_normal(); !p.empty() && !fs::exists(p, ec);
         p = p.parent_path()) {
      missing.push_back(p);
      // The parent of "/" is "/" itself, so without this stop the walk would not end if even the
      // root were reported missing.
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // A false return is not yet a failure. HostPath ends its paths in a slash, so for a missing
      // "/a/b/" the list holds both "/a/b/" and "/a/b"; once "/a/b" is made, the second call finds
      // the directory there, and is_directory lets the loop go on.
      if (!fs::create_directory(*it, ec) && !fs::is_directory(*it)) break;
      paths_.push_back(it->string());
    }
    // Also reached when nothing was missing: then it catches a plain file that already has this
    // name, where ec is clear and the second wording is used.
    if (ec || !fs::is_directory(path)) {
      error = "cannot make directory " + path +
              (ec ? ": " + ec.message() : ": a file is in the way");
      return false;
    }
    return true;
  }
  // A file about to be written (by this process or the database writer).
  void File(const std::string& path) {
    std::error_code ec;
    // Must be asked before the file is created. Afterwards exists() would be true, the path would
    // not be recorded, and Undo would leave the new file behind.
    if (!fs::exists(path, ec)) paths_.push_back(path);
  }
  bool Write(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    File(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what the stream still buffers, so a full disk shows up in the state tested
    // next and not unnoticed in the destructor.
    out.close();
    if (!out) {
      error = "cannot write " + path;
      return false;
    }
    return true;
  }
  void Undo() {
    std::error_code ec;
    // Newest first means a directory's recorded contents go before the directory itself.
    // fs::remove takes only empty directories, so one holding something unrecorded stays, and
    // errors go to ec so that the remaining paths are still tried.
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) fs::remove(*it, ec);
    paths_.clear();
  }

 private:
  std::vector<std::string> paths_;
};

// A text that does not fit its field is an error, never cut to name something else.
bool Put(bool fitted, const char* what, const std::string& text, std::string& error) {
  // The error is written only on failure. Callers chain these calls with ||, so the first text
  // that does not fit ends the chain and its message is the one reported.
  if (!fitted) error = std::string(what) + " does not fit its field: \"" + text + "\"";
  return fitted;
}

template <size_t N>
void Fill(std::array<uint8_t, N>& bytes, uint8_t value) {
  bytes.fill(value);
}

bool BuildMakeWild(const BbsOptions& o, const Bbs& made, MakeWildConfig& c,
                   std::vector<uint8_t>& out, std::string& error) {
  // The fill comes before every setter: it covers the whole record, and the setters then overwrite
  // the fields they know. Filling later would wipe them.
  Fill(c.bytes, o.reserved_fill);
  // The records hold directories as the BBS programs will read them, drive letter and backslashes
  // in DOS style, and not necessarily the path used here to reach the disk.
  const std::string files = made.DirectoryText(o.file_database_dir);
  const std::string users = made.DirectoryText(o.user_database_dir);
  const std::string nodes = made.DirectoryText(o.nodeinfo_dir);
  if (!Put(c.SetFileDatabaseDirectory(files), "file database directory", files, error) ||
      !Put(c.SetUserDatabaseDirectory(users), "user database directory", users, error) ||
      !Put(c.SetNodeInfoDirectory(nodes), "NODEINFO.DAT directory", nodes, error)) {
    return false;
  }
  c.SetNetwork(o.network);
  c.SetOpenMode(o.open_mode);
  c.SetDefaultNode(o.default_node);
  // Without an explicit value this is the number of areas given. An explicit one is stored as it
  // is, even if it differs from that number.
  c.SetHighestArea(o.highest_area.value_or(static_cast<uint16_t>(o.areas.size())));
  c.SetExtensionCount(o.extension_count);
  c.SetFixedSpeedIndex(o.fixed_speed_index);
  c.SetDefaultPort(o.default_port);
  c.SetDefaultIrq(o.default_irq);
  c.SetSerialOptions(o.serial_options);
  c.SetFifoTrigger(o.fifo_trigger);
  c.SetDefaultBase(o.default_base);
  Append(out, c.bytes);
  return true;
}

bool BuildNodeInfo(const BbsOptions& o, std::vector<uint8_t>& out, std::string& error) {
  uint8_t highest = 0;
  std::set<uint8_t> seen;
  for (const NodeOptions& n : o.nodes) {
    // Index 0 of NODEINFO.DAT is taken by the master record, so no node can have it.
    if (n.number == 0) {
      error = "node numbers run from 1 to 255";
      return false;
    }
    if (!seen.insert(n.number).second) {
      error = "node " + std::to_string(n.number) + " is given twice";
      return false;
    }
    highest = std::max(highest, n.number);
  }
  MasterInfoRecord master;
  Fill(master.bytes, o.reserved_fill);
  master.SetFileCount(o.master.file_count);
  master.SetDownloadCount(o.master.download_count);
  master.SetUploadCount(o.master.upload_count);
  // One record per number up to the highest, plus the master at index 0. Nodes 1 and 3 give four
  // records, with number 2 holding only the fill byte. The 1u widens the sum, so highest 255 gives
  // 256 records and does not wrap to 0.
  std::vector<NodeInfoRecord> records(highest + 1u);
  for (NodeInfoRecord& r : records) Fill(r.bytes, o.reserved_fill);
  // The master record shares the file with the node records and has the same length, so its bytes
  // can take slot 0 directly.
  records[0].bytes = master.bytes;
  for (const NodeOptions& n : o.nodes) {
    NodeInfoRecord& r = records[n.number];
    if (!Put(r.SetSecurityText(n.security), "security text", n.security, error) ||
        !Put(r.SetCallerName(n.caller_name), "caller name", n.caller_name, error) ||
        !Put(r.SetLocation(n.location), "location", n.location, error)) {
      return false;
    }
    r.SetConnectSpeed(n.connect_speed);
    r.SetLogonDate(n.logon_date);
    r.SetLogonTime(n.logon_time);
    r.SetFlags(n.flags);
  }
  for (const NodeInfoRecord& r : records) Append(out, r.bytes);
  return true;
}

bool BuildSecLevels(const BbsOptions& o, std::vector<uint8_t>& out, std::string& error) {
  const uint16_t areas = static_cast<uint16_t>(o.areas.size());
  for (const SecLevelOptions& l : o.levels) {
    SecLevelRecord r;
    Fill(r.bytes, o.reserved_fill);
    // The two area sets are fields: start them empty.
    std::fill(r.bytes.begin() + 156, r.bytes.begin() + 282, 0);
    // The loops below only switch areas on. Bytes left from a non-zero reserved_fill would stay in
    // the set as rights that no option asked for.
    std::fill(r.bytes.begin() + 282, r.bytes.begin() + 408, 0);
    if (!Put(r.SetName(l.name), "security level name", l.name, error)) return false;
    for (uint16_t a = 1; l.download_all && a <= areas; ++a) r.SetMayDownload(a, true);
    for (uint16_t a = 1; l.upload_all && a <= areas; ++a) r.SetMayUpload(a, true);
    // Listed areas are added to whatever download_all granted; they do not narrow it.
    for (uint16_t a : l.download_areas) r.SetMayDownload(a, true);
    for (uint16_t a : l.upload_areas) r.SetMayUpload(a, true);
    r.SetCreditFactor(l.credit_factor);
    r.SetSizeValue(l.size_kb);
    Append(out, r.bytes);
  }
  return true;
}

// The area records, and the directories they name (relative to the root).
bool BuildFileAreas(const BbsOptions& o, const Bbs& made, std::vector<uint8_t>& out,
                    std::vector<std::string>& directories, std::string& error) {
  for (const FileAreaOptions& a : o.areas) {
    // The area's main directory takes one of the slots, which leaves kDirectories - 1 for the
    // extra ones.
    if (a.extra_directories.size() > FileAreaRecord::kDirectories - 1u) {
      error = "area \"" + a.name + "\" has more than four directories";
      return false;
    }
    FileAreaRecord r;
    Fill(r.bytes, o.reserved_fill);
    if (!Put(r.SetName(a.name), "area name", a.name, error)) return false;
    std::vector<std::string> dirs = {a.directory};
    dirs.insert(dirs.end(), a.extra_directories.begin(), a.extra_directories.end());
    // Every slot is set, the unused ones to an empty text, since they would otherwise keep the
    // reserved fill and read as a directory name. Slots count from 1, hence i + 1.
    for (size_t i = 0; i < FileAreaRecord::kDirectories; ++i) {
      std::string text = i < dirs.size() ? made.DirectoryText(dirs[i]) : "";
      if (!Put(r.SetDirectory(static_cast<int>(i + 1), text), "area directory", text, error)) {
        return false;
      }
      // Kept in its relative form, because MakeBbs later turns it into a host path to create it,
      // whatever style the record uses.
      if (i < dirs.size()) directories.push_back(dirs[i]);
    }
    Append(out, r.bytes);
  }
  return true;
}

}  // namespace

std::string Bbs::DirectoryText(const std::string& relative) const {
  std::string rel = relative;
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  // With drive C, "FILES/UPLOADS/" becomes "C:\FILES\UPLOADS\". An empty text gives "C:\" alone,
  // as a second backslash there would be one too many.
  if (style == PathStyle::kDos) {
    std::string text = std::string(1, drive) + ":\\" + DosForm(rel);
    return rel.empty() ? text : text + "\\";
  }
  return rel.empty() ? root : root + rel + "/";
}

std::string Bbs::NodeDirectory(uint8_t node) const { return "NODE" + std::to_string(node); }
std::string Bbs::NodePath(uint8_t node) const { return DirectoryText(NodeDirectory(node)); }

// Where the directory really is on this machine, whatever the style. Use this for creating and
// opening files, and DirectoryText for what is written into records and variables.
std::string Bbs::HostPath(const std::string& relative) const {
  std::string rel = relative;
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  return rel.empty() ? root : root + rel + "/";
}

std::vector<std::pair<std::string, std::string>> Bbs::Environment(uint8_t node) const {
  std::vector<std::pair<std::string, std::string>> vars = {
      {"HOMEPATH", home_path},
      {"NODEPATH", NodePath(node)},
      {"WCNODEID", std::to_string(node)},
  };
  if (style == PathStyle::kDos) {
    // The drive variable takes the root without its closing slash, "/tmp/bbs/" as "/tmp/bbs"; a
    // root of "/" is kept, since cutting it would leave nothing.
    std::string host_root = root.size() > 1 ? root.substr(0, root.size() - 1) : root;
    vars.emplace_back(std::string("QUILLON_DRIVE_") + drive, host_root);
  }
  return vars;
}

void Bbs::ApplyEnvironment(uint8_t node) const {
  // The last argument makes setenv replace values already there, so calling this again for another
  // node switches this process over to that node.
  for (const auto& [name, value] : Environment(node)) ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::pair<std::string, std::string>> Bbs::NodeVariables(
    uint8_t node, const BbsOptions& options) const {
  std::vector<std::pair<std::string, std::string>> vars = Environment(node);
  char base[16];
  // Bare hexadecimal digits, because the two variables below want different prefixes: 0x3F8 is
  // printed as "3F8" and becomes "$3F8" in one and "0x3F8" in the other.
  std::snprintf(base, sizeof base, "%X", options.default_base);
  vars.emplace_back("WCPORTID", std::to_string(options.default_port));
  vars.emplace_back("WCIRQID", std::to_string(options.default_irq));
  vars.emplace_back("WCBASEID", std::string("$") + base);
  // Describes the same port as the WC variables, with equal base and IRQ, and puts its line on
  // descriptor 0, the program's standard input.
  vars.emplace_back("QUILLON_UART", std::string("0x") + base + "," +
                                        std::to_string(options.default_irq) +
                                        ",16550A,fd:0,telnet");
  return vars;
}

std::string ShellAssignment(const std::string& name, const std::string& value) {
  // An empty value is not plain and comes out as NAME=''. A backslash is not in the list either,
  // so DOS paths are quoted and the shell leaves them alone.
  const bool plain = !value.empty() && value.find_first_not_of(
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789_./:,+-@%=") == std::string::npos;
  if (plain) return name + "=" + value;
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return name + "=" + quoted + "'";
}

node::BiModemConfig SampleBiModemConfig(std::string_view upload_directory, uint8_t port,
                                        int32_t speed, uint16_t minutes, uint16_t size_kb) {
  node::BiModemConfig c;
  c.SetDirectories(upload_directory);
  c.SetStartWait(kSampleStartWait);
  c.SetPortNumber(port);
  c.SetPortSpeed(speed);
  c.SetTimeLimit(minutes);
  // Widened before multiplying: 100 KB gives 102400, and even the largest size, 65535 KB, gives
  // 67107840, which fits in 32 bits.
  c.SetByteLimit(static_cast<int32_t>(size_kb) * 1024);
  return c;
}

bool MakeBbs(const std::string& root, const BbsOptions& options, Bbs& made, std::string& error) {
  error.clear();
  if (root.empty()) {
    error = "no directory given";
    return false;
  }
  if (options.style == PathStyle::kDos &&
      !((options.drive >= 'A' && options.drive <= 'Z') ||
        (options.drive >= 'a' && options.drive <= 'z'))) {
    error = "a drive is a letter from A to Z";
    return false;
  }
  std::error_code ec;
  // The weak form accepts a root that does not exist yet, which is the usual case for a new BBS.
  std::string host = fs::weakly_canonical(fs::absolute(root), ec).string();
  if (ec) {
    error = "cannot resolve " + root + ": " + ec.message();
    return false;
  }
  if (host.empty() || host.back() != '/') host += '/';
  made = Bbs{};
  made.root = host;
  made.style = options.style;
  // Clearing bit 0x20 turns 'c' (0x63) into 'C' (0x43) and leaves capitals as they are. This works
  // for letters only, which the check above ensures for DOS style.
  made.drive = static_cast<char>(options.drive & ~0x20);  // upper case
  // Needs root, style and drive to be set already, since DirectoryText reads all three.
  made.home_path = made.DirectoryText("");

  made.user_database = made.HostPath(options.user_database_dir) + "ALLUSERS";
  made.file_database = made.HostPath(options.file_database_dir) + "ALLFILES";

  // An existing database is never overwritten.
  for (const std::string& base : {made.user_database, made.file_database}) {
    // Either half is enough to refuse, so a lone index or data file is kept too.
    if (options.databases && (fs::exists(base + ".DAT") || fs::exists(base + ".IX"))) {
      error = base + " exists already: the BBS maker writes new databases only";
      return false;
    }
  }
  // Nor is a BiModem.Cfg: the rest of its bytes are BiModem's own settings.
  if (options.bimodem_config && fs::exists(made.HostPath("BIMODEM") + "BIMODEM.CFG")) {
    error = made.HostPath("BIMODEM") + "BIMODEM.CFG exists already: the BBS maker writes a new one only";
    return false;
  }
  // Everything is built and checked before the first byte is written.
  DatabaseJob job;
  std::vector<uint8_t> makewild, nodeinfo, levels, areas;
  // The empty entry stands for the root itself, so the root is made first when it is missing.
  std::vector<std::string> directories = {"", options.nodeinfo_dir};
  // The MAKEWILD configuration is built straight into the job, so the database writer works from
  // the same settings as the file on disk.
  if (!BuildMakeWild(options, made, job.config, makewild, error) ||
      !BuildNodeInfo(options, nodeinfo, error) || !BuildSecLevels(options, levels, error) ||
      !BuildFileAreas(options, made, areas, directories, error)) {
    return false;
  }
  for (const NodeOptions& n : options.nodes) {
    directories.push_back(made.NodeDirectory(n.number) + "/EP");
  }
  directories.push_back(options.file_database_dir);
  directories.push_back(options.user_database_dir);
  if (options.databases && !PrepareDatabases(options, job, error)) return false;
  job.home_path = made.home_path;
  job.environment = made.Environment(1);

  MadePaths paths;
  bool written = true;
  for (const std::string& d : directories) {
    // Once one step fails, the short circuit skips all later ones, so error keeps the first
    // message and nothing more is created before Undo.
    written = written && paths.Directory(made.HostPath(d), error);
  }
  std::vector<uint8_t> bimodem;
  if (options.bimodem_config && !options.nodes.empty()) {
    // Uploads go to the last area, as the sample BBS's "New Uploads"; with no area, to the
    // first node's EP directory, as STAGEUL sends them.
    std::string upload = options.areas.empty()
                             ? made.DirectoryText(made.NodeDirectory(options.nodes.front().number) +
                                                  "/EP")
                             : made.DirectoryText(options.areas.back().directory);
    const NodeOptions& first = options.nodes.front();
    // These stand when no user has the first node's caller name or no level has its security text.
    // The loops do not stop at a match, so the last of several equal names decides.
    uint16_t minutes = 60, size_kb = 0;
    for (const UserOptions& u : options.users) {
      if (u.name == first.caller_name) minutes = u.minutes;
    }
    for (const SecLevelOptions& l : options.levels) {
      if (l.name == first.security) size_kb = l.size_kb;
    }
    node::BiModemConfig c = SampleBiModemConfig(upload, options.default_port,
                                                first.connect_speed, minutes, size_kb);
    bimodem.assign(c.bytes.begin(), c.bytes.end());
    made.bimodem_config = made.HostPath("BIMODEM") + "BIMODEM.CFG";
    made.bimodem_config_text = made.DirectoryText("BIMODEM") + "BIMODEM.CFG";
    written = written && paths.Directory(made.HostPath("BIMODEM"), error) &&
              paths.Write(made.bimodem_config, bimodem, error);
  }
  written = written && paths.Write(made.root + "MAKEWILD.DAT", makewild, error) &&
            paths.Write(made.HostPath(options.nodeinfo_dir) + "NODEINFO.DAT", nodeinfo, error) &&
            paths.Write(made.root + "SECLEVEL.DAT", levels, error) &&
            paths.Write(made.root + "FILEAREA.DAT", areas, error);
  if (written && options.databases) {
    for (const std::string& base : {made.user_database, made.file_database}) {
      // Recorded ahead of WriteDatabases, which creates them itself; otherwise a failure part-way
      // would leave half a database that makes the next run refuse.
      for (const char* extension : {".DAT", ".IX", ".DIA"}) paths.File(base + extension);
    }
    // Lets WriteFilesOnDisk report each path before writing it, so that Undo covers those files as
    // well.
    const auto about_to_write = [&](const std::string& p) { paths.File(p); };
    written = WriteFilesOnDisk(options, made, about_to_write, error) && WriteDatabases(job, error);
  }
  if (!written) {
    paths.Undo();
    return false;
  }
  // The first program to open a database makes its shared-access file with the node slots
  // of its own network type.
  for (const std::string& base : {made.user_database, made.file_database}) {
    if (fs::is_regular_file(base + ".DIA", ec)) fs::remove(base + ".DIA", ec);
  }
  return true;
}

}  // namespace quillon::tools::bbsmaker
