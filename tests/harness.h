// Scenario harness: a BBS made by the sysop tool in a temporary directory, the built
// programs run as processes with the platform's settings, a caller on a TCP line, and the
// final local screen read back.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/bimodem_log.h"
#include "common/file_db.h"
#include "common/user_db.h"
#include "common/wildcat_files.h"
#include "platform/testing.h"

namespace quillon::scenario {

// Path of a built program ("stagedl", "quillon", ...); an absolute path stays as it is.
std::string Program(const std::string& name);

// One BIMODEM.LOG record as the tests write it.
struct LogEntry {
  char direction = 'R';  // 'R' received from the caller, 'S' sent to the caller
  char status = 'C';     // 'D' or 'A': not completed
  std::string path;      // may carry ",PASSWORD"
  std::string description;
  int16_t rate = 0;
};
void WriteBiModemLog(const std::string& path, const std::vector<LogEntry>& entries);
// The whole records of a BIMODEM.LOG, in order (none when there is no file).
std::vector<node::BiModemLogRecord> ReadBiModemLog(const std::string& path);

// The final local screen a program left in QUILLON_SCREEN_FILE.
struct Screen {
  int cursor_row = 0, cursor_column = 0;
  std::vector<std::vector<std::string>> cells;  // [row 1..25][column 1..80], UTF-8 glyphs
  std::vector<std::vector<uint8_t>> attrs;      // same shape
  bool ok = false;
  // Row `row` (from 1) as text, trailing blanks removed.
  std::string Row(int row) const;
  // `length` cells from (row, column) as text.
  std::string Text(int row, int column, int length) const;
  uint8_t Attr(int row, int column) const;
  bool Shows(const std::string& text) const;  // on any row
  std::string Dump() const;                   // every non-empty row, for failure messages
};
Screen ReadScreen(const std::string& path);
// Every screen of a file of several (QUILLON_SCREEN_HISTORY).
std::vector<Screen> ReadScreens(const std::string& path);

// A program run to its end.
struct Result {
  int exit_code = -1;  // 128 + signal when killed
  std::string out, err;
  Screen screen;       // read from the run's screen file
  // The screens the run cleared while something was on them, oldest first, then `screen`.
  std::vector<Screen> screens;
  // The first of `screens` that shows `text` on any row (nullptr when none does).
  const Screen* Showing(const std::string& text) const;
};

// A Wildcat! installation made by `quillon makebbs` (host paths) and the environment a
// program on node 1 runs in.
class Bbs {
 public:
  explicit Bbs(const std::vector<std::string>& makebbs_options = {});
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // As the programs see them: host paths, or DOS paths under --dos.
  const std::string& home() const { return home_; }  // ends with "/" (or a backslash)
  const std::string& node() const { return node_; }  // NODE1/, ends with "/" (or a backslash)
  // The host path of a file in the home directory.
  std::string operator/(const std::string& name) const { return Host(home_) + name; }
  // The host path of a DOS path ("C:\NODE1\EP\X" through QUILLON_DRIVE_C); other paths as
  // they are.
  std::string Host(const std::string& path) const;
  // Settings for the next runs (an empty value unsets the variable).
  std::map<std::string, std::string>& env() { return env_; }

  // Runs a program to its end with `keyboard` as the local keyboard's bytes (local mode,
  // or no caller) and at most `timeout_s` seconds.
  Result Run(const std::string& program, const std::vector<std::string>& args,
             const std::string& keyboard = "", int timeout_s = 60);
  // Starts a program in the background; Wait collects it.
  pid_t Start(const std::string& program, const std::vector<std::string>& args,
              const std::string& keyboard = "");
  Result Wait(pid_t pid, int timeout_s = 60);

  // Store check of a database ("ALLFILES", "ALLUSERS"): empty when clean, else the report.
  std::string CheckStore(const std::string& name);
  // `quillon store rebuild` of a database: empty when done, else the report.
  std::string RebuildStore(const std::string& name);
  // Changes a database's records through the store tool's JSON form (export, edit, import):
  // `edit` sees every record's bytes by reference and may change them in place (not their
  // length). Empty when done, else the tool's report.
  std::string EditStoreRecords(const std::string& name,
                               const std::function<void(int32_t ref, std::string& bytes)>& edit);

  // The host path of node n's directory (NODE<n>/, ending with "/") and the settings of a
  // program on node n (NODEPATH as the programs see it, WCNODEID; the rest as for node 1).
  // With QUILLON_TEST_SECOND_HOST naming a launcher (tests/multihost/second-host in the NFS
  // rig), the even nodes' programs are started through it, on the other host.
  std::string NodeDir(int n) const { return (*this) / ("NODE" + std::to_string(n) + "/"); }
  std::map<std::string, std::string> NodeEnv(int n) const;
  // Starts a program with `env` instead of env().
  pid_t StartWith(const std::map<std::string, std::string>& env, const std::string& program,
                  const std::vector<std::string>& args, const std::string& keyboard = "");

  // What the programs left, read back from the files (the data files alone, no locks: call
  // them while no program runs). A record that is not there reads as all zero, found false.
  std::vector<db::FileRecord> Files() const;
  bool File(const std::string& name, db::FileRecord& record) const;  // by FileName, any case
  bool User(const std::string& name, db::UserRecord& record) const;  // by UserName, exact
  node::NodeInfoRecord NodeRecord(int n) const;
  node::MasterInfoRecord Master() const;
  // NODEINFO.DAT record n replaced (tests set up logon times, speeds).
  void SetNodeRecord(int n, const node::NodeInfoRecord& record) const;
  // ACTIVITY.nnn of node n ("" when absent).
  std::string Activity(int n = 1) const;
  // Node n's UlArea file EP/ULAREA.nnn holding `area` (2 bytes little-endian).
  void WriteUlArea(uint16_t area, int n = 1) const;

 private:
  platform::testing::TempDir dir_;
  std::string home_, node_, error_;
  std::map<std::string, std::string> env_;
  std::map<pid_t, std::string> screen_files_;
  int runs_ = 0;
  bool ok_ = false;
};

// The caller on a TCP line: listens on a free loopback port; the program's UART is wired
// to it (`Wire`) and connects when it opens its port.
class Caller {
 public:
  Caller();
  ~Caller();
  int port() const { return port_; }
  // QUILLON_UART and the node's port variables for COM1 on this line.
  void Wire(Bbs& bbs, bool telnet = false) const;
  bool Accept(int timeout_ms = 20000);
  // Reads until `want` has arrived; false after `timeout_ms` or when the line closes.
  bool WaitFor(const std::string& want, int timeout_ms = 20000);
  void Send(const std::string& bytes);
  void HangUp();
  // Everything received so far (telnet negotiations included when the line is telnet).
  const std::string& received() const { return received_; }
  // Reads whatever arrives until the line closes or `timeout_ms` pass.
  void Drain(int timeout_ms = 20000);

 private:
  bool ReadSome(int timeout_ms);
  int listener_ = -1, conn_ = -1, port_ = 0;
  std::string received_;
  size_t seen_ = 0;
};

std::string ReadFile(const std::string& path);

// Every file under `dir` (relative name -> contents), to show that a run touched nothing.
std::map<std::string, std::string> Snapshot(const std::string& dir);

// Rewrites a file of fixed records (SECLEVEL.DAT, FILEAREA.DAT, ...) through the record
// class `Record` (bytes, kSize): `edit` sees each record with its index. False when the
// file cannot be read.
template <class Record>
bool EditRecordFile(const std::string& path, const std::function<void(size_t, Record&)>& edit) {
  std::string bytes = ReadFile(path);
  if (bytes.empty()) return false;
  for (size_t at = 0, i = 0; at + Record::kSize <= bytes.size(); at += Record::kSize, ++i) {
    Record record;
    std::copy(bytes.begin() + at, bytes.begin() + at + Record::kSize, record.bytes.begin());
    edit(i, record);
    std::copy(record.bytes.begin(), record.bytes.end(), bytes.begin() + at);
  }
  platform::testing::WriteFile(path, bytes);
  return true;
}

}  // namespace quillon::scenario
