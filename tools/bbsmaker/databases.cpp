// The BBS maker's databases: ALLUSERS with its callers and ALLFILES with the areas' files,
// written through the database layer. The layer keeps process-wide state and ends the
// program on a store failure, so the writing runs in a child process: the caller's state
// stays as it was, and a failure comes back as a message.
#include "tools/bbsmaker/databases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <set>

#include "common/database.h"
#include "common/db_keys.h"
#include "common/file_db_access.h"
#include "common/node_env.h"
#include "common/user_db_access.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "platform/heap.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "store/engine.h"
#include "store/status.h"

namespace quillon::tools::bbsmaker {

// The areas and uploaders here are only wishes: AllFiles lowers an area to the last one there is
// and swaps every uploader that isn't empty for a real user. The empty one of NEWS.TXT stays
// empty.
std::vector<FileOptions> SampleFiles() {
  return {
      FileOptions{.name = "README.TXT",
                  .area = 1,
                  .size = 2048,
                  .uploader = "SYSOP",
                  .description = "Read this first: how the board works",
                  .keywords = {"README", "INFO"}},
      FileOptions{.name = "TOOLS.ZIP",
                  .area = 2,
                  .size = 40960,
                  .uploader = "JOHN DOE",
                  .description = "Disk tools for the sysop",
                  .keywords = {"TOOLS", "DISK", "UTILITY"},
                  .password = "SECRET",
                  .attach = "Unpack with PKUNZIP.\rNeeds DOS 3.3 or later.\r",
                  .downloads = 12},
      FileOptions{.name = "NEWS.TXT",
                  .area = 3,
                  .size = 512,
                  .uploader = "",
                  .description = "This week on the board"},
  };
}

namespace {

namespace rt = platform::rt;
using db::FileRecord;
using db::UserRecord;

constexpr size_t kChildHeap = 128u << 20;  // room for a page cache that holds big indexes
constexpr uint16_t kVarRecBuffer = 512;     // as the programs reserve it

// The setter runs as this function's argument, so the text is already stored or refused when the
// body starts. Handing the result back lets callers chain calls with ||, which stops at the first
// misfit and keeps that message.
bool Fits(bool fitted, const char* what, const std::string& text, std::string& error) {
  if (!fitted) error = std::string(what) + " does not fit its field: \"" + text + "\"";
  return fitted;
}

// On false the record is only partly set and must be dropped.
bool BuildUser(const UserOptions& u, uint16_t extension_count, uint8_t fill, UserRecord& r,
               std::string& error) {
  r.bytes.fill(0);
  // Comes before the setters, which then write over the fill; what no setter touches keeps it.
  // Bytes 0 to 3 and those past the length for this extension count stay zero.
  std::fill(r.bytes.begin() + 4, r.bytes.begin() + UserRecord::Length(extension_count), fill);
  if (u.name.empty()) {
    error = "a user needs a name";
    return false;
  }
  if (!Fits(r.SetUserName(u.name), "user name", u.name, error) ||
      !Fits(r.SetSecLevelName(u.security), "security level name", u.security, error) ||
      !Fits(r.SetSecondName(u.second_name), "second name", u.second_name, error)) {
    return false;
  }
  r.SetUserFlags(u.flags);
  r.SetMinutesLeft(u.minutes);
  r.SetIndexedNumber(u.indexed_number);
  r.SetLastCallDate(u.last_call_date);
  r.SetUploadCount(u.upload_count);
  r.SetUploadKb(u.upload_kb);
  // One option feeds both the A and the B counter, here and for the kilobytes, so the pairs start
  // out equal.
  r.SetDownloadCountA(u.download_count);
  r.SetDownloadCountB(u.download_count);
  r.SetDownloadKbA(u.download_kb);
  r.SetDownloadKbB(u.download_kb);
  return true;
}

// Stores name, password and keywords in upper case and the other texts as given. As with users, a
// false result leaves a half-built record.
bool BuildFile(const FileOptions& f, size_t areas, uint8_t fill, FileRecord& r,
               std::string& error) {
  r.bytes.fill(0);
  std::fill(r.bytes.begin() + 4, r.bytes.begin() + FileRecord::kFixedLength, fill);
  if (f.name.empty()) {
    error = "a file needs a name";
    return false;
  }
  // Areas count from 1: with three areas, 1 to 3 pass while 0 and 4 are refused. With no areas at
  // all, every file is refused.
  if (f.area < 1 || f.area > areas) {
    error = "file " + f.name + ": area " + std::to_string(f.area) + " is not one of the " +
            std::to_string(areas) + " areas";
    return false;
  }
  if (f.size < 0) {
    error = "file " + f.name + ": a size is not negative";
    return false;
  }
  // The loop below reads no further than the slots, so without this test surplus keywords would
  // vanish silently.
  if (f.keywords.size() > static_cast<size_t>(FileRecord::kKeywordSlots)) {
    error = "file " + f.name + " has more than six keywords";
    return false;
  }
  const std::string name = db::UpperCase437(f.name);
  if (!Fits(r.SetFileName(name), "file name", f.name, error) ||
      !Fits(r.SetPassword(db::UpperCase437(f.password)), "password", f.password, error) ||
      !Fits(r.SetUploader(f.uploader), "uploader", f.uploader, error) ||
      !Fits(r.SetDescription(f.description), "description", f.description, error) ||
      !Fits(r.SetExtraPath(""), "extra path", "", error) ||
      !Fits(r.SetAttach(f.attach), "attached text", f.attach.substr(0, 40) + "...", error)) {
    return false;
  }
  // Slots count from 1 and the list from 0. Unused slots are set to an empty text too, so that no
  // fill byte remains in them as a keyword.
  for (int j = 1; j <= FileRecord::kKeywordSlots; ++j) {
    const std::string keyword =
        static_cast<size_t>(j) <= f.keywords.size() ? db::UpperCase437(f.keywords[j - 1]) : "";
    if (!Fits(r.SetKeyword(j, keyword), "keyword", keyword, error)) return false;
  }
  r.SetSize(f.size);
  r.SetFileDate(f.file_date);
  r.SetFileTime(f.file_time);
  r.SetLastDate(f.last_date);
  r.SetLastTime(f.last_time);
  r.SetDownloads(f.downloads);
  r.SetArea(f.area);
  // The password flag follows from the password itself and is added to the flags asked for, so a
  // caller need not set it.
  r.SetFlags(static_cast<uint16_t>(f.flags | (f.password.empty() ? 0 : FileRecord::kHasPassword)));
  return true;
}

// Benchmark records: names in order, so the indexes grow at their ends.
UserRecord GeneratedUser(uint32_t i, const std::string& level, uint16_t extension_count,
                         uint8_t fill) {
  // Room for the longest case: "USER " and the ten digits of the largest 32-bit number make 15
  // characters, plus the closing null.
  char name[16];
  std::snprintf(name, sizeof name, "USER %06u", i);
  UserOptions u{.name = name, .security = level, .indexed_number = static_cast<uint16_t>(i)};
  // Runs from 30 to 119 minutes; user 1 gets 31.
  u.minutes = static_cast<uint16_t>(30 + i % 90);
  UserRecord r;
  std::string ignored;
  BuildUser(u, extension_count, fill, r, ignored);
  return r;
}

// Each value comes from i alone, apart from the arguments, so a repeated run builds the same
// records. Areas are dealt in turn: with three, files 1, 2, 3 and 4 go to areas 1, 2, 3 and 1. The
// count must not be zero, because it is a divisor; PrepareDatabases sees to that.
FileRecord GeneratedFile(uint32_t i, size_t areas, const std::string& uploader, uint8_t fill) {
  static const char* const kWords[] = {"GAME", "UTILITY", "TEXT", "GRAPHICS", "SOUND",
                                       "DEMO", "BASIC", "PASCAL", "MODEM", "ARCHIVE"};
  char name[16];
  // The remainder keeps the number at seven digits and the name at twelve characters, the DOS 8.3
  // form: file 1 is F0000001.ZIP.
  std::snprintf(name, sizeof name, "F%07u.ZIP", i % 10000000u);
  FileOptions f{.name = name,
                .area = static_cast<uint16_t>(1 + (i - 1) % areas),
                .size = static_cast<int32_t>(1000 + i % 500000),
                .uploader = uploader,
                .description = "Generated file number " + std::to_string(i),
                .keywords = {kWords[i % 10], kWords[(i / 10) % 10]},
                .file_date = static_cast<uint16_t>(node::DayNumber(1990, 1, 1) + i % 3000),
                .file_time = static_cast<int32_t>(i % 86400),
                .downloads = static_cast<uint16_t>(i % 100),
                .on_disk = false};
  // The last two digits pick the words, so equal digits pick the same one twice: file 11 would get
  // UTILITY and UTILITY and keeps one, while file 12 has TEXT and UTILITY.
  if (f.keywords[0] == f.keywords[1]) f.keywords.pop_back();
  // Every tenth file has a password and every seventh an attached text; file 70 is the first with
  // both.
  if (i % 10 == 0) f.password = "PW" + std::to_string(i % 1000);
  if (i % 7 == 0) f.attach = "More about file " + std::to_string(i) + ".\rSecond line.\r";
  FileRecord r;
  std::string ignored;
  BuildFile(f, areas, fill, r, ignored);
  return r;
}

// Unique keys of the listed users: a second user under one of them could not be indexed.
bool UniqueUserKeys(const std::vector<UserRecord>& users, std::string& error) {
  // Indexed by key number, which counts from 1, hence the extra element.
  std::set<std::string> seen[db::kUserKeyCount + 1];
  for (const UserRecord& u : users) {
    for (int n : {1, 2, 4}) {
      const std::string key = db::UserKey(u, n);
      // Empty keys are passed over because add_user indexes none for them, so several users may
      // lack the same key.
      if (key.empty() || seen[n].insert(key).second) continue;
      error = n == 4 ? "second name \"" + u.SecondName() + "\" is given twice"
                     : "user \"" + u.UserName() + "\" is given twice";
      return false;
    }
  }
  return true;
}

// The directory is joined to the name as it stands, so it must already end in a separator. A file
// of that name is overwritten.
bool WriteOnDisk(const FileOptions& f, const std::string& directory, std::string& error) {
  const std::string path = directory + db::UpperCase437(f.name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The content is the name repeated. The block holds whole repeats only, so the text runs on
  // unbroken from one block to the next: "README.TXT " has 11 characters, and 5958 of them make
  // 65538 bytes.
  const std::string pattern = f.name + " ";
  std::string block;
  while (block.size() < 65536) block += pattern;
  for (int64_t left = f.size; out && left > 0;) {
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  // Closing flushes the last buffered bytes, so a full disk may show only now; the stream is
  // therefore tested after it.
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  // Dated as its record says (local time, as DOS keeps file times), not by the host clock.
  const node::CalendarDate d = node::DateOfDayNumber(f.file_date);
  // Without a usable date or time of day the file keeps the time of writing, and that counts as
  // success.
  if (d.year == 0 || f.file_time < 0 || f.file_time > 86399) return true;
  std::tm tm{};
  // The tm structure counts years from 1900 and months from 0. The time is seconds since midnight:
  // 45296 becomes 12:34:56.
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = f.file_time / 3600;
  tm.tm_min = f.file_time / 60 % 60;
  tm.tm_sec = f.file_time % 60;
  // Leaves it to mktime to work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const timespec stamp{std::mktime(&tm), 0};
  const timespec times[2] = {stamp, stamp};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    error = "cannot date " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// --- The child ------------------------------------------------------------------------

int g_report = -1;  // the pipe to the parent

// A write may take just part of the text, so it goes on from where the last one stopped. An
// interrupted write is repeated; any other failure ends the report early.
void Report(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::write(g_report, text.data() + at, text.size() - at);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) at += static_cast<size_t>(n);
  }
}

// The text becomes the parent's error message. _Exit skips the exit handlers and stream buffers
// inherited from the parent.
[[noreturn]] void Refuse(const std::string& message) {
  Report(message);
  std::_Exit(1);
}

// First in the exit chain: the layer ended the program with a fatal error on row 20.
void FatalExit() {
  std::string row = platform::screen::RowText(20);
  // On a blank row the search returns npos, and npos + 1 wraps to 0, so the whole row is erased
  // and "(no message)" is reported.
  row.erase(row.find_last_not_of(' ') + 1);
  Report("the database layer stopped: " + (row.empty() ? std::string("(no message)") : row));
  std::_Exit(1);
}

// Never returns: each way out is an _Exit, after a report to the parent. The order matters:
// inherited state is forgotten first, then the configuration is set, and only then are the store
// and the databases started on it.
[[noreturn]] void WriteInChild(const DatabaseJob& job) {
  ::unsetenv("QUILLON_SCREEN_FILE");
  ::setenv("QUILLON_SCREEN", "none", 1);
  // Set after the screen variables, so an entry of the same name in the job wins over them.
  for (const auto& [name, value] : job.environment) ::setenv(name.c_str(), value.c_str(), 1);
  // Forget the state inherited from the caller (without writing anything of it).
  store::ForgetEngineState();
  db::ForgetDatabaseState();
  node::ForgetEnvironmentState();
  node::ForgetWildcatFilesState();
  rt::SetExitProcedure(nullptr);
  platform::heap::Reset(kChildHeap);
  platform::clock::SetVirtualDelays(true);
  platform::screen::ForgetScreenState();

  node::Environment().home_path = job.home_path;
  node::Environment().node_number = 1;
  // A reference into the node's state, so the single-user settings below land there and the job's
  // own configuration stays as it was.
  node::MakeWildConfig& config = node::Files().config;
  config = job.config;
  config.SetNetwork(0);   // single user: nobody else uses a BBS being made
  config.SetOpenMode(0);
  db::SetProgram(Program::kSettleDl);
  store::StoreEngineStart();
  db::StartDatabases();
  rt::SetExitProcedure(FatalExit);  // in front of the store's and the layer's handlers
  if (!store::AllocVarRecBuffer(kVarRecBuffer)) Refuse("no memory for the section buffer");

  db::OpenUserDatabase();
  // Remembers whether the lock was taken here, as only then is it given back.
  const bool took_users = db::LockDatabase(db::DatabaseSlot::User);
  store::StoreHandle users = db::Handle(db::DatabaseSlot::User);
  auto add_user = [&](const UserRecord& u) {
    int32_t found = 0;
    // UniqueUserKeys saw the listed users alone. This also catches a listed user whose name a
    // generated one repeats, such as "USER 000001".
    if (db::FindUser(u.UserName(), found)) Refuse("user \"" + u.UserName() + "\" is given twice");
    int32_t ref = 0;
    // The record goes in first because its reference number is what each key must point to.
    store::AddRecord(users, ref, u.bytes.data());
    // The status is shared by the store's calls, so it is read straight after each one, before
    // another can replace it.
    if (!store::StoreStatus.ok) {
      Refuse("adding user \"" + u.UserName() + "\" failed with store error " +
             std::to_string(store::StoreStatus.error));
    }
    for (int16_t n = 1; n <= db::kUserKeyCount; ++n) {
      const std::string key = db::UserKey(u, n);
      if (key.empty()) continue;
      store::AddKey(users, n, ref, key);
      if (!store::StoreStatus.ok) {
        Refuse("user \"" + u.UserName() + "\": key " + std::to_string(n) +
               " failed with store error " + std::to_string(store::StoreStatus.error));
      }
    }
  };
  for (const UserRecord& u : job.users) add_user(u);
  for (uint32_t i = 1; i <= job.generated_users; ++i) {
    add_user(GeneratedUser(i, job.generated_level, job.config.ExtensionCount(), job.fill));
  }
  if (took_users) db::UnlockDatabase(db::DatabaseSlot::User);

  db::OpenFileDatabase();
  const bool took_files = db::LockDatabase(db::DatabaseSlot::File);  // ADDREC nests in it
  auto add_file = [&](FileRecord f) {
    if (!db::AddFileRecord(f)) Refuse("file " + f.FileName() + " is given twice");
  };
  for (const FileRecord& f : job.files) add_file(f);
  for (uint32_t i = 1; i <= job.generated_files; ++i) {
    add_file(GeneratedFile(i, job.areas, job.generated_uploader, job.fill));
  }
  if (took_files) db::UnlockDatabase(db::DatabaseSlot::File);

  db::CloseAllDatabases();
  rt::SetExitProcedure(nullptr);
  db::NetworkExitHandler();
  store::StoreCloseAll();
  // Sent only once everything is closed, so the parent never takes a half-written database for a
  // finished one.
  Report("OK");
  std::_Exit(0);
}

// The sample files (moved into the areas there are) and the listed ones.
std::vector<FileOptions> AllFiles(const BbsOptions& o) {
  // PrepareDatabases and WriteFilesOnDisk both take their list from here, which keeps the records
  // and the files on disk in step as long as both get the same options.
  std::vector<FileOptions> files;
  if (o.sample_files && !o.areas.empty()) {
    // Uploaded by a user the installation has: the first node's caller (or listed user).
    std::string uploader;
    if (o.callers_are_users && !o.nodes.empty()) {
      uploader = o.nodes.front().caller_name;
    } else if (!o.users.empty()) {
      uploader = o.users.front().name;
    }
    for (FileOptions f : SampleFiles()) {
      // With two areas, NEWS.TXT moves from area 3 to area 2; with one, all the samples share it.
      f.area = static_cast<uint16_t>(std::min<size_t>(f.area, o.areas.size()));
      if (!f.uploader.empty()) f.uploader = uploader;
      files.push_back(f);
    }
  }
  files.insert(files.end(), o.files.begin(), o.files.end());
  // One date and time for all, replacing even those given with a listed file.
  if (o.files_dated) {
    for (FileOptions& f : files) {
      f.file_date = f.last_date = o.files_dated->first;
      f.file_time = f.last_time = o.files_dated->second;
    }
  }
  return files;
}

}  // namespace

// The caller must have set job.config beforehand, as its extension count decides the record
// length. Lists from an earlier use are cleared; after a false result the job may be half filled.
bool PrepareDatabases(const BbsOptions& o, DatabaseJob& job, std::string& error) {
  job.users.clear();
  job.files.clear();
  job.fill = o.reserved_fill;
  job.areas = o.areas.size();
  const uint16_t extensions = job.config.ExtensionCount();
  if (extensions > UserRecord::kMaxExtensionCount) {
    error = "a user record holds at most 1000 extensions";
    return false;
  }
  std::vector<UserOptions> users = o.users;
  if (o.callers_are_users) {
    std::set<std::string> listed;
    for (const UserOptions& u : users) listed.insert(db::UserNameKey(u.name));
    for (const NodeOptions& n : o.nodes) {
      // Names are compared by their key form. A caller who is also listed keeps the listed
      // options, and one who sits on several nodes gets a single record.
      if (listed.insert(db::UserNameKey(n.caller_name)).second) {
        users.push_back(UserOptions{.name = n.caller_name, .security = n.security});
      }
    }
  }
  for (const UserOptions& u : users) {
    UserRecord r;
    if (!BuildUser(u, extensions, o.reserved_fill, r, error)) return false;
    job.users.push_back(r);
  }
  if (!UniqueUserKeys(job.users, error)) return false;
  std::set<std::string> names;
  for (const FileOptions& f : AllFiles(o)) {
    FileRecord r;
    if (!BuildFile(f, o.areas.size(), o.reserved_fill, r, error)) return false;
    // One set serves all areas, so the same name in two different areas is refused as well.
    if (!names.insert(db::FileNameKey(r.FileName())).second) {
      error = "file " + r.FileName() + " is given twice";
      return false;
    }
    job.files.push_back(r);
  }
  job.generated_users = o.generated_users;
  job.generated_files = o.generated_files;
  // GeneratedFile divides by the number of areas, so zero has to be stopped here.
  if (job.generated_files > 0 && o.areas.empty()) {
    error = "generated files need at least one area";
    return false;
  }
  job.generated_level = o.levels.empty() ? "NORMAL" : o.levels.front().name;
  // The literal must match the name GeneratedUser makes for number 1; change the two together.
  job.generated_uploader =
      o.generated_users > 0 ? "USER 000001" : (o.nodes.empty() ? "" : o.nodes.front().caller_name);
  return true;
}

// Call it with options PrepareDatabases has accepted: the area, less one, is used as an index with
// no further test. It stops at the first failure and leaves the files already written.
bool WriteFilesOnDisk(const BbsOptions& o, const Bbs& made,
                      const std::function<void(const std::string&)>& before_writing,
                      std::string& error) {
  for (const FileOptions& f : AllFiles(o)) {
    if (!f.on_disk) continue;
    const std::string directory = made.HostPath(o.areas[f.area - 1].directory);
    before_writing(directory + db::UpperCase437(f.name));
    if (!WriteOnDisk(f, directory, error)) return false;
  }
  return true;
}

bool WriteDatabases(const DatabaseJob& job, std::string& error) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    error = "cannot start writing the databases (pipe)";
    return false;
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    error = "cannot start writing the databases (fork)";
    return false;
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    g_report = pipe_fds[1];
    WriteInChild(job);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[512];
  // Reading ends when no process holds the write end any more, which is why the parent has closed
  // its own copy; otherwise this loop would wait forever.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      said.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after reading, since a child blocked on a full pipe could not exit.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Both signs are needed: exit code 0 and exactly "OK". A child killed by a signal before it
  // reported leaves no text and gets the general message.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && said == "OK") return true;
  error = said.empty() ? "writing the databases failed" : said;
  return false;
}

}  // namespace quillon::tools::bbsmaker
