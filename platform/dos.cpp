// DOS file services over POSIX descriptors.
//
// Handles index a table of descriptors. Locks are kept in a process-wide table per file
// (device, inode) as well as in the kernel, because DOS locks conflict between two handles
// of one process while process-owned POSIX locks do not, and because a DOS unlock must name
// a region exactly as it was locked.
#include "platform/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "platform/settings.h"

namespace quillon::platform::dos {
namespace {

// Offers DOS-style file calls, answering with DOS error numbers, on top of Linux system calls. A
// path call sends its name through MapPath() to get a host path; an opened descriptor goes into
// the handle table by NewHandle(), and later handle calls find it again with Entry(). Failures
// pass through Failed(), directly or by way of FromErrno(), which leave the extended error and the
// host error for callers to ask for afterwards. One DosState, reached through TheDos(), holds
// handles, locks, injected faults, counters and the critical error handler. A lock enters its
// table once the kernel has granted it.
constexpr int kFirstHandle = 5;  // 0 to 4 are the DOS standard devices

// Identifies a file by what it is and not by its name, so two handles opened through different
// paths or links share one lock list. The ordering serves std::map; two keys of which neither is
// less are the same file, which is how Close() compares them.
struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// One granted region. The handle is part of the record because Unlock() and Close() release just
// the regions taken through their own handle.
struct LockRecord {
  Handle handle;
  uint32_t offset;
  uint32_t length;
};

// A slot of the handle table. A closed slot stays in the vector with open = false and is reused by
// NewHandle(), so the position of the other handles never shifts.
struct HandleEntry {
  bool open = false;
  int fd = -1;
  FileKey key{};
  uint8_t access = 0;
  std::string host;  // the file's host path when it was opened, for HostError
  bool direct = false;  // transfers past the host's cache (TransferPastCache)
  uint32_t fs_type = 0;  // the file system's statfs type once asked (on NFS a call to the server)
};

// An injected fault with its progress: seen counts the matching calls let through so far, and
// fired is set once the fault has struck.
struct FaultState {
  bool armed = false;
  Fault fault;
  int64_t seen = 0;
  bool fired = false;
};

struct DosState {
  std::vector<HandleEntry> handles;
  // Below 0 means the settings have not been read yet; TheDos() tests this.
  int handle_limit = -1;
  std::map<FileKey, std::vector<LockRecord>> locks;
  // Descriptors whose handle is closed but which must stay open while another handle of the same
  // file may hold locks; see Close().
  std::map<FileKey, std::vector<int>> deferred_closes;  // process-lock mode only
  LockMode lock_mode = LockMode::kAuto;
  // Set by KernelLock() when automatic mode meets a refusal; from then on UseOfdLocks() answers
  // false for the whole process in that mode.
  bool ofd_refused = false;
  CriticalHandler critical = nullptr;
  // Raised by RunTimeCriticalHandler() so that RaiseCritical() can tell that the default handler
  // answered, even when an installed handler passed the error on to it.
  bool runtime_critical = false;
  ExtendedError extended;
  HostError host_error;
  const char* call = "";  // the public call under way (Calling), for HostError
  Counters counters;
  std::vector<FaultState> faults;
};

// QUILLON_FAULT=read:N (write:N, commit:N): the call of that kind after N that succeed
// fails as the host's I/O error would, in a program that tests cannot reach into.
void ArmFaultSetting(DosState& s, const std::string& setting) {
  const size_t colon = setting.find(':');
  if (colon == std::string::npos) return;
  const std::string op = setting.substr(0, colon);
  char* end = nullptr;
  const long long after = std::strtoll(setting.c_str() + colon + 1, &end, 10);
  // Refuses a missing number ("read:"), trailing characters ("read:2x") and a negative count; a
  // setting that does not parse arms nothing.
  if (end == setting.c_str() + colon + 1 || *end != '\0' || after < 0) return;
  Fault f;
  f.after = after;
  if (op == "read") {
    f.op = FaultOp::kRead;
    f.error = kReadFault;
  } else if (op == "write") {
    f.op = FaultOp::kWrite;
  } else if (op == "commit") {
    f.op = FaultOp::kCommit;
  } else {
    return;
  }
  s.faults.push_back(FaultState{true, f, 0, false});
}

DosState& TheDos() {
  // Never destroyed: exit handlers and static destructors still use it while the process ends.
  static DosState& s = *new DosState;
  // The limit is stored first, so a nested TheDos() call would find the settings loaded. A limit
  // set below 0 later would bring the loading back, including another arming of the fault setting.
  if (s.handle_limit < 0) {
    s.handle_limit = static_cast<int>(SettingNumber("FILES", 255));
    std::string locks = Setting("LOCKS").value_or("");
    if (locks == "process") s.lock_mode = LockMode::kProcess;
    if (locks == "ofd") s.lock_mode = LockMode::kOpenFileDescription;
    ArmFaultSetting(s, Setting("FAULT").value_or(""));
  }
  return s;
}

CriticalAnswer RunTimeCriticalHandler(const CriticalError&) {
  TheDos().runtime_critical = true;
  return kFail;
}

// Names the public call under way for a host error its helpers record.
class Calling {
 public:
  // Keeps the pointer and not a copy, so the string must outlive the guard; callers pass literals.
  // The previous name comes back at the end of the scope, which lets one public call use another.
  explicit Calling(const char* call) : previous_(TheDos().call) { TheDos().call = call; }
  ~Calling() { TheDos().call = previous_; }
  Calling(const Calling&) = delete;
  Calling& operator=(const Calling&) = delete;

 private:
  const char* previous_;
};

// Records the extended error and hands the same number back, so callers can write return
// Failed(...). It also clears the host error: whoever has one to report must store it after this
// call, as FromErrno() and InjectedFailure() do.
uint16_t Failed(uint16_t error) {
  TheDos().host_error = HostError{};
  auto& x = TheDos().extended;
  x.code = error;
  switch (error) {
    case kSharingViolation:
    case kLockViolation:
      x.error_class = 2;  // temporary situation
      x.action = 2;       // retry after a pause
      x.locus = 2;        // block device
      break;
    case kDriveNotReady:
    case kFailOnInt24:
      x.error_class = 11;  // media
      x.action = 3;
      x.locus = 2;
      break;
    case kFileNotFound:
    case kPathNotFound:
    case kNoMoreFiles:
      x.error_class = 8;  // not found
      x.action = 3;
      x.locus = 2;
      break;
    default:
      x.error_class = 13;  // unknown
      x.action = 4;
      x.locus = 1;
      break;
  }
  return error;
}

// Raises a critical error; answers the DOS error the failed call reports.
uint16_t RaiseCritical(uint8_t code, uint8_t drive) {
  DosState& s = TheDos();
  CriticalError e{code, drive};
  // Ten retries at most, so a handler that keeps answering kRetry cannot hold the program here;
  // after that the call fails as if the handler had said so.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Cleared before each attempt, since a flag left from an earlier error would turn this one
    // into a run-time error number.
    s.runtime_critical = false;
    CriticalHandler h = s.critical != nullptr ? s.critical : RunTimeCriticalHandler;
    CriticalAnswer a = h(e);
    if (a == kRetry) continue;
    // When the default handler took part, the number is the base plus the critical code: code 2
    // gives kRunTimeCriticalBase + 2. Otherwise the caller gets the plain kFailOnInt24.
    if (s.runtime_critical) return Failed(static_cast<uint16_t>(kRunTimeCriticalBase + code));
    return Failed(kFailOnInt24);
  }
  return Failed(kFailOnInt24);
}

bool IsDirectory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat, so a link counts as existing even when its target is gone.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A file whose read-only attribute is set (GetAttributes: no owner write bit). DOS refuses
// to open it for writing or to create it over again; the kernel would let root do both.
bool ReadOnlyFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR);
}

// Folds ASCII letters alone, independent of the locale; other bytes must match exactly.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameNameIgnoringCase(const char* a, const std::string& b) {
  size_t n = std::strlen(a);
  if (n != b.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Finds each name of `path` on disk, exactly or else ignoring case; names not on disk are
// kept as written (a file about to be created).
std::string ResolveCase(const std::string& path) {
  if (path.empty()) return path;
  std::string out;
  size_t i = 0;
  if (path[0] == '/') {
    out = "/";
    i = 1;
  }
  // Spares a directory scan for each remaining name: in "NEW/SUB/X.TXT" with no NEW on disk, SUB
  // and X.TXT are appended as written.
  bool missing = false;  // once a name is absent, nothing below it can be found
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string name = path.substr(i, j - i);
    if (!name.empty()) {
      std::string dir = out.empty() ? "." : out;
      std::string candidate = out + name;
      // An exact match wins without reading the directory. Otherwise the first entry that readdir
      // yields and that matches ignoring case is taken, so with both "a.txt" and "A.txt" on disk
      // the choice for "A.TXT" depends on directory order.
      if (!missing && name != "." && name != ".." && !Exists(candidate)) {
        bool found = false;
        if (DIR* d = ::opendir(dir.c_str())) {
          while (dirent* e = ::readdir(d)) {
            if (SameNameIgnoringCase(e->d_name, name)) {
              candidate = out + e->d_name;
              found = true;
              break;
            }
          }
          ::closedir(d);
        }
        if (!found) missing = true;
      }
      out = candidate;
      if (j < path.size()) out += '/';
    } else if (j < path.size() && !out.empty() && out.back() != '/') {
      out += '/';
    }
    i = j + 1;
  }
  return out;
}

bool HasDrive(const std::string& p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// The host directory a drive letter stands for, ending in "/" so that a name can be appended
// directly; "" when the letter is not mapped.
std::string DriveRoot(char letter) {
  auto root = Setting(std::string("DRIVE_") + Upper(letter));
  if (!root || root->empty()) return "";
  std::string r = *root;
  if (r.back() != '/') r += '/';
  return r;
}

// The path with links resolved and a closing "/". The slash matters to CwdDrive(), whose prefix
// test would otherwise take "/srv/dosbox" to lie under "/srv/dos".
std::string RealDir(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  std::string r = buf;
  if (r.back() != '/') r += '/';
  return r;
}

// 0 = A; the mapped drive holding the host's current directory, else C.
uint8_t CwdDrive(std::string* relative) {
  std::string cwd = RealDir(".");
  size_t best = 0;
  int drive = 2;
  std::string rel = cwd.size() > 1 ? cwd.substr(1) : "";
  for (char l = 'A'; l <= 'Z'; ++l) {
    std::string root = DriveRoot(l);
    if (root.empty()) continue;
    std::string real = RealDir(root);
    if (real.empty() || cwd.compare(0, real.size(), real) != 0) continue;
    // The longest root wins when roots are nested. With A at /srv/ and B at /srv/dos/, a current
    // directory of /srv/dos/up gives drive B and the relative path "up".
    if (real.size() > best) {
      best = real.size();
      drive = l - 'A';
      rel = cwd.substr(real.size());
    }
  }
  if (relative != nullptr) {
    if (!rel.empty() && rel.back() == '/') rel.pop_back();
    *relative = rel;
  }
  return static_cast<uint8_t>(drive);
}

uint16_t DosNumberOf(int e, const std::string& host_path);

// The DOS number of a host error, the host error kept beside it.
uint16_t FromErrno(int e, const std::string& host_path = "", const char* call = nullptr) {
  // DosNumberOf() runs first because it ends in Failed(), which wipes the host error stored on the
  // next line.
  const uint16_t error = DosNumberOf(e, host_path);
  TheDos().host_error = HostError{e, call != nullptr ? call : TheDos().call, host_path, false};
  return error;
}

// A handle call's host error, named by the handle's file.
uint16_t FromErrnoOn(int e, const char* call, const std::string& host_path) {
  return FromErrno(e, host_path, call);
}

// An injected fault fails as an I/O error of the host would.
uint16_t InjectedFailure(uint16_t error, const char* call, const std::string& host_path) {
  // Same order as in FromErrno(): Failed() clears the host error, so the injected one is stored
  // after it.
  Failed(error);
  TheDos().host_error = HostError{EIO, call, host_path, true};
  return error;
}

uint16_t DosNumberOf(int e, const std::string& host_path) {
  switch (e) {
    case ENOENT: {
      if (host_path.empty()) return Failed(kFileNotFound);
      // DOS tells a missing file from a missing directory while the host has one errno for both.
      // For "/srv/up/X.ZIP" the directory "/srv/up/" is tested: there, it is kFileNotFound;
      // absent, kPathNotFound. Keeping the slash makes "/X" test "/" and not an empty name.
      size_t slash = host_path.rfind('/');
      std::string dir = slash == std::string::npos ? "." : host_path.substr(0, slash + 1);
      return Failed(IsDirectory(dir) ? kFileNotFound : kPathNotFound);
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return Failed(kPathNotFound);
    case EMFILE:
    case ENFILE:
      return Failed(kTooManyOpenFiles);
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
    case ENOTEMPTY:
      return Failed(kAccessDenied);
    case EBADF:
      return Failed(kInvalidHandle);
    case ENOMEM:
      return Failed(kInsufficientMemory);
    case EEXIST:
      return Failed(kFileExists);
    case EAGAIN:
    case EDEADLK:
      return Failed(kLockViolation);
    case ENODEV:
    case ENXIO:
      return Failed(kDriveNotReady);
    case EIO:
      return Failed(kGeneralFailure);
    case EXDEV:
      return Failed(0x11);  // not same device
    default:
      return Failed(kInvalidFunction);
  }
}

// Handle 5 is slot 0. Answers null for a handle out of range or closed. The pointer reaches into
// the vector, so it is not valid after a NewHandle() call that may grow the table.
HandleEntry* Entry(Handle h) {
  DosState& s = TheDos();
  int i = h - kFirstHandle;
  if (i < 0 || i >= static_cast<int>(s.handles.size()) || !s.handles[i].open) return nullptr;
  return &s.handles[i];
}

// Counts handles and not descriptors: those waiting in deferred_closes do not use up the handle
// limit.
int OpenCount() {
  int n = 0;
  for (const auto& e : TheDos().handles) n += e.open ? 1 : 0;
  return n;
}

// The host path a descriptor was opened by, as the kernel names it now.
std::string DescriptorPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  // readlink does not terminate the string, so the length comes from its result.
  const ssize_t n = ::readlink(link, buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Takes over the descriptor and enters it in the lowest free slot: with slots 0 and 1 open and 2
// closed, the new handle is 7. The caller has already compared OpenCount() with the handle limit;
// this function does not refuse.
uint16_t NewHandle(int fd, uint8_t access, Handle& handle) {
  DosState& s = TheDos();
  struct stat st{};
  ::fstat(fd, &st);
  size_t slot = 0;
  while (slot < s.handles.size() && s.handles[slot].open) ++slot;
  if (slot == s.handles.size()) s.handles.emplace_back();
  s.handles[slot] =
      HandleEntry{true, fd, FileKey{st.st_dev, st.st_ino}, access, DescriptorPath(fd)};
  handle = static_cast<Handle>(slot + kFirstHandle);
  return kOk;
}

// Fault injection: answers the injected error for this call, 0 for a full disk (with
// *disk_full set), or -1 to go ahead.
int InjectedResult(FaultOp op, bool* disk_full) {
  // Faults are tried in the order they were armed, and the first that strikes ends the search, so
  // later ones do not count this call. With after = 2, seen goes 0, 1 and the third matching call
  // fails. A fault that has fired is skipped from then on unless it is sticky.
  for (auto& f : TheDos().faults) {
    if (!f.armed || (f.fault.op != op && f.fault.op != FaultOp::kAny)) continue;
    if (f.fired ? !f.fault.sticky : f.seen++ < f.fault.after) continue;
    f.fired = true;
    if (f.fault.kind == FaultKind::kDiskFull && disk_full != nullptr) {
      *disk_full = true;
      return 0;
    }
    // A disk-full fault has no short-write form outside a write, where disk_full is null, so it
    // answers a read fault there.
    return f.fault.kind == FaultKind::kDiskFull ? uint16_t{kReadFault} : f.fault.error;
  }
  return -1;
}

// An explicit mode is final; automatic mode uses locks owned by the open file description until
// the kernel has refused them once.
bool UseOfdLocks() {
  DosState& s = TheDos();
  if (s.lock_mode == LockMode::kProcess) return false;
  if (s.lock_mode == LockMode::kOpenFileDescription) return true;
  return !s.ofd_refused;
}

// Sets or clears a region without waiting and answers 0 or the errno. The request must have l_pid
// = 0 for the F_OFD commands, which the empty initializer provides.
int KernelLock(int fd, short type, uint32_t offset, uint32_t length) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (UseOfdLocks()) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    // Falls through to process-owned locks on EINVAL in automatic mode alone; a conflict, or a
    // refusal under a forced mode, is the caller's answer.
    if (errno != EINVAL || TheDos().lock_mode != LockMode::kAuto) return errno;
    TheDos().ofd_refused = true;  // this mount refuses them: process-owned locks from now on
  }
  fl.l_pid = 0;
  return ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : errno;
}

}  // namespace

MappedPath MapPath(const std::string& dos_path) {
  MappedPath m;
  // A NUL byte would end the name early at the system call, which would then act on a different,
  // shorter path.
  if (dos_path.empty() || dos_path.find('\0') != std::string::npos) {
    m.error = Failed(kPathNotFound);
    return m;
  }
  bool dos_form = HasDrive(dos_path) || dos_path.find('\\') != std::string::npos;
  // The DOS length limit applies to names with a drive or a backslash; a plain host path may be
  // longer.
  if (dos_form && dos_path.size() > kMaxDosPath) {
    m.error = Failed(kPathNotFound);
    return m;
  }
  std::string p = dos_path;
  if (HasDrive(p)) {
    char letter = Upper(p[0]);
    std::string root = DriveRoot(letter);
    if (root.empty() || !IsDirectory(root)) {
      // A drive without a usable root behaves like a drive that is not ready: the critical error
      // handler is asked, with drive 0 for A, and its answer decides the error number.
      m.error = RaiseCritical(2, static_cast<uint8_t>(letter - 'A'));
      return m;
    }
    std::string rest = p.substr(2);
    if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) {
      p = root + rest.substr(1);
    } else {
      std::string rel;
      uint8_t cur = CwdDrive(&rel);
      // "D:UP\X.ZIP" has no leading slash, so it is relative to the drive's current directory. If
      // D holds the host's current directory the rest is used as a relative host path; another
      // drive counts as being at its root.
      p = (cur == letter - 'A') ? rest : root + rest;
    }
  }
  std::replace(p.begin(), p.end(), '\\', '/');
  // Runs after the backslashes have become slashes, since ResolveCase() splits the path at "/"
  // alone.
  m.host = ResolveCase(p);
  return m;
}

namespace {

// Shared body of Create() and CreateNew(), which differ in one flag: O_TRUNC empties a file
// already there, O_EXCL fails on it. The handle is set to kNoHandle first, so a failed call does
// not leave the caller an old value.
uint16_t CreateWith(const std::string& path, uint8_t attributes, int flags, Handle& handle) {
  handle = kNoHandle;
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  if (OpenCount() >= TheDos().handle_limit) return Failed(kTooManyOpenFiles);
  if (ReadOnlyFile(m.host)) return Failed(kAccessDenied);
  // The mode governs later opens; the descriptor made here can still write to the new read-only
  // file, as a DOS program expects.
  mode_t mode = (attributes & kReadOnly) ? 0444 : 0666;
  int fd = ::open(m.host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0) return FromErrno(errno, m.host);
  return NewHandle(fd, kReadWrite, handle);
}

// The entry at the name goes (unlinked, never opened), then the file is made exclusively
// without following a link. Another process that puts an entry there in between makes the
// exclusive create fail; the removal is tried again a few times before the call gives up.
uint16_t CreateFreshWith(const std::string& path, uint8_t attributes, Handle& handle,
                         bool owner_only) {
  constexpr int kAttempts = 3;
  handle = kNoHandle;
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  if (OpenCount() >= TheDos().handle_limit) return Failed(kTooManyOpenFiles);
  mode_t mode = (attributes & kReadOnly) ? 0444 : 0666;
  // Leaves 0600, or 0400 for a read-only file.
  if (owner_only) mode &= 0600;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st;
    if (::lstat(m.host.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Failed(kAccessDenied);
      // DOS refuses to create a read-only file over again; a link is no file of its own.
      if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return Failed(kAccessDenied);
      // ENOENT means the entry went away between lstat and unlink, which is the state wanted here.
      if (::unlink(m.host.c_str()) != 0 && errno != ENOENT) return FromErrno(errno, m.host);
    } else if (errno != ENOENT) {
      return FromErrno(errno, m.host);
    }
    int fd = ::open(m.host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      // Someone made the name again after the removal; the next attempt starts over with its lstat
      // checks.
      if (errno == EEXIST) continue;
      return FromErrno(errno, m.host);
    }
    // The umask may have taken the owner's own bits.
    if (owner_only && ::fchmod(fd, mode) != 0) {
      // errno is saved because the close and unlink that follow may change it. The new file is
      // removed, so a failed call leaves nothing behind with the wrong mode.
      int e = errno;
      ::close(fd);
      ::unlink(m.host.c_str());
      return FromErrno(e, m.host);
    }
    return NewHandle(fd, kReadWrite, handle);
  }
  return Failed(kAccessDenied);
}

uint16_t OpenWith(const std::string& path, uint8_t access, Handle& handle, bool follow_link) {
  handle = kNoHandle;
  uint8_t mode = access & 0x07;
  uint8_t sharing = (access >> 4) & 0x07;
  // Bits 0 to 2 are the access mode, bits 4 to 6 the sharing mode, and bit 3 must be 0. 0x42 is
  // mode 2 with sharing 4 and passes; 0x52 has sharing 5 and is refused.
  if (mode > 2 || sharing > 4 || (access & 0x08)) return Failed(kInvalidAccess);
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  if (OpenCount() >= TheDos().handle_limit) return Failed(kTooManyOpenFiles);
  // The host would let a directory be opened for reading, so it is refused before the open.
  if (IsDirectory(m.host)) return Failed(kAccessDenied);
  if (mode != kRead && ReadOnlyFile(m.host)) return Failed(kAccessDenied);
  int flags = mode == kRead ? O_RDONLY : mode == kWrite ? O_WRONLY : O_RDWR;
  if (!follow_link) flags |= O_NOFOLLOW;
  int fd = ::open(m.host.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW a link as the last name gives ELOOP, which the general table would report as
    // a path that was not found.
    if (errno == ELOOP && !follow_link) return Failed(kAccessDenied);
    return FromErrno(errno, m.host);
  }
  return NewHandle(fd, access, handle);
}

}  // namespace

uint16_t Create(const std::string& path, uint8_t attributes, Handle& handle) {
  Calling calling("create");
  return CreateWith(path, attributes, O_TRUNC, handle);
}

uint16_t CreateFresh(const std::string& path, uint8_t attributes, Handle& handle) {
  Calling calling("create");
  return CreateFreshWith(path, attributes, handle, false);
}

uint16_t CreateOwnerOnly(const std::string& path, uint8_t attributes, Handle& handle) {
  Calling calling("create");
  return CreateFreshWith(path, attributes, handle, true);
}

uint16_t CreateNew(const std::string& path, uint8_t attributes, Handle& handle) {
  Calling calling("create");
  return CreateWith(path, attributes, O_EXCL, handle);
}

uint16_t Open(const std::string& path, uint8_t access, Handle& handle) {
  Calling calling("open");
  return OpenWith(path, access, handle, true);
}

uint16_t OpenNoLink(const std::string& path, uint8_t access, Handle& handle) {
  Calling calling("open");
  return OpenWith(path, access, handle, false);
}

uint16_t Close(Handle handle) {
  DosState& s = TheDos();
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return Failed(kInvalidHandle);
  FileKey key = e->key;
  int fd = e->fd;
  const std::string host = e->host;
  // Indexing creates an empty list when the file has no locks, which is why the entry is erased
  // again below if nothing is left in it.
  auto& held = s.locks[key];
  for (auto it = held.begin(); it != held.end();) {
    if (it->handle == handle) {
      KernelLock(fd, F_UNLCK, it->offset, it->length);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  if (held.empty()) s.locks.erase(key);
  e->open = false;
  e->fd = -1;
  bool others = false;
  // Computed after this slot was marked closed, so the handle being closed does not count itself
  // among the others.
  for (const auto& o : s.handles) others = others || (o.open && !(o.key < key) && !(key < o.key));
  if (!UseOfdLocks() && others) {
    // Closing any descriptor drops all of this process's locks on the file.
    s.deferred_closes[key].push_back(fd);
    return kOk;
  }
  int rc = ::close(fd);
  // With the last handle of the file gone no lock is left to lose, so the descriptors put aside by
  // earlier closes can go too.
  if (!others) {
    auto d = s.deferred_closes.find(key);
    if (d != s.deferred_closes.end()) {
      for (int dfd : d->second) ::close(dfd);
      s.deferred_closes.erase(d);
    }
  }
  return rc == 0 ? uint16_t{kOk} : FromErrnoOn(errno, "close", host);
}

namespace {

// One read: `at` < 0 reads at the handle's position, otherwise at that offset (pread).
uint16_t DoRead(Handle handle, int64_t at, void* buffer, uint16_t count, uint16_t& done) {
  done = 0;
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return Failed(kInvalidHandle);
  if ((e->access & 0x07) == kWrite) return Failed(kAccessDenied);
  // Counts calls with a valid handle and the right access, including those that an injected fault
  // then fails.
  TheDos().counters.reads++;
  int injected = InjectedResult(FaultOp::kRead, nullptr);
  if (injected > 0) return InjectedFailure(static_cast<uint16_t>(injected), "read", e->host);
  auto* p = static_cast<unsigned char*>(buffer);
  // The host may return less than asked, so this goes on until the count is met or the file ends.
  // The caller sees the end of the file as kOk with done < count; after an error, done still tells
  // how many bytes had arrived.
  while (done < count) {
    ssize_t n = at < 0 ? ::read(e->fd, p + done, count - done)
                       : ::pread(e->fd, p + done, count - done, static_cast<off_t>(at) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrnoOn(errno, "read", e->host);
    }
    if (n == 0) break;
    done = static_cast<uint16_t>(done + n);
  }
  return kOk;
}

// One write, placed as DoRead places reads. A count of 0 truncates there; a full disk
// writes what fits and answers kOk with done < count, as DOS does.
uint16_t DoWrite(Handle handle, int64_t at, const void* buffer, uint16_t count, uint16_t& done) {
  done = 0;
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return Failed(kInvalidHandle);
  if ((e->access & 0x07) == kRead) return Failed(kAccessDenied);
  TheDos().counters.writes++;
  bool disk_full = false;
  int injected = InjectedResult(FaultOp::kWrite, &disk_full);
  if (disk_full) {
    // Looks like a real full disk to the caller: kOk with done = 0, and the reason kept in the
    // host error alone.
    TheDos().host_error = HostError{ENOSPC, "write", e->host, true};
    return kOk;
  }
  if (injected > 0) return InjectedFailure(static_cast<uint16_t>(injected), "write", e->host);
  if (count == 0) {
    // DOS uses an empty write to set the file's length. With no explicit offset the length becomes
    // the handle's current position; a position past the end extends the file.
    off_t pos = at >= 0 ? static_cast<off_t>(at) : ::lseek(e->fd, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(e->fd, pos) != 0) return FromErrnoOn(errno, "truncate", e->host);
    return kOk;
  }
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (done < count) {
    ssize_t n = at < 0 ? ::write(e->fd, p + done, count - done)
                       : ::pwrite(e->fd, p + done, count - done, static_cast<off_t>(at) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {  // a short write
        TheDos().host_error = HostError{errno, "write", e->host, false};
        return kOk;
      }
      return FromErrnoOn(errno, "write", e->host);
    }
    done = static_cast<uint16_t>(done + n);
  }
  return kOk;
}

}  // namespace

// -1 selects the handle's own position, which then moves on by the bytes read.
uint16_t Read(Handle handle, void* buffer, uint16_t count, uint16_t& done) {
  return DoRead(handle, -1, buffer, count, done);
}

uint16_t Write(Handle handle, const void* buffer, uint16_t count, uint16_t& done) {
  return DoWrite(handle, -1, buffer, count, done);
}

// The unsigned 32-bit offset widens to a non-negative 64-bit value, so even 0xFFFFFFFF is not
// mistaken for the -1 of Read(). The handle's position stays where it was.
uint16_t ReadAt(Handle handle, uint32_t offset, void* buffer, uint16_t count, uint16_t& done) {
  return DoRead(handle, offset, buffer, count, done);
}

uint16_t WriteAt(Handle handle, uint32_t offset, const void* buffer, uint16_t count,
                 uint16_t& done) {
  return DoWrite(handle, offset, buffer, count, done);
}

uint16_t Seek(Handle handle, int32_t offset, SeekOrigin origin, uint32_t& position) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return Failed(kInvalidHandle);
  off_t target;
  if (origin == kFromStart) {
    // From the start the offset is unsigned: -1 means 4294967295. From the current position or the
    // end it is signed, and a target before the start of the file is refused.
    target = static_cast<off_t>(static_cast<uint32_t>(offset));
  } else {
    off_t base = ::lseek(e->fd, 0, origin == kFromCurrent ? SEEK_CUR : SEEK_END);
    if (base < 0) return FromErrnoOn(errno, "seek", e->host);
    target = base + offset;
    if (target < 0) return Failed(kInvalidFunction);
  }
  off_t r = ::lseek(e->fd, target, SEEK_SET);
  if (r < 0) return FromErrnoOn(errno, "seek", e->host);
  position = static_cast<uint32_t>(r);
  return kOk;
}

uint16_t FileLength(Handle handle, uint32_t& length) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return Failed(kInvalidHandle);
  if (e->direct) {
    // The client's cached length may predate another host's writes: the server's.
    struct statx sx{};
    if (::statx(e->fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) != 0) {
      return FromErrnoOn(errno, "statx", e->host);
    }
    length = static_cast<uint32_t>(sx.stx_size);
    return kOk;
  }
  struct stat st;
  if (::fstat(e->fd, &st) != 0) return FromErrnoOn(errno, "fstat", e->host);
  length = static_cast<uint32_t>(st.st_size);
  return kOk;
}

uint16_t Duplicate(Handle handle, Handle& duplicate) {
  duplicate = kNoHandle;
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return Failed(kInvalidHandle);
  if (OpenCount() >= TheDos().handle_limit) return Failed(kTooManyOpenFiles);
  int fd = ::fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FromErrnoOn(errno, "dup", e->host);
  // Copied out now, because NewHandle() may grow the table and leave e pointing at freed memory.
  const uint8_t access = e->access;
  const bool direct = e->direct;
  const uint16_t err = NewHandle(fd, access, duplicate);
  if (err == kOk) Entry(duplicate)->direct = direct;  // the flag is the file description's
  return err;
}

uint16_t Commit(Handle handle) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return Failed(kInvalidHandle);
  TheDos().counters.commits++;
  int injected = InjectedResult(FaultOp::kCommit, nullptr);
  if (injected > 0) return InjectedFailure(static_cast<uint16_t>(injected), "commit", e->host);
  // EINVAL comes from a file that cannot be synchronized and EROFS from a read-only file system;
  // neither has data waiting here, so both count as success.
  if (::fdatasync(e->fd) != 0 && errno != EINVAL && errno != EROFS) {
    return FromErrnoOn(errno, "commit", e->host);
  }
  return kOk;
}

// Compares the device and inode taken at open, so it still holds after a rename. An invalid handle
// matches nothing, not even itself.
bool SameFile(Handle a, Handle b) {
  HandleEntry* x = Entry(a);
  HandleEntry* y = Entry(b);
  return x != nullptr && y != nullptr && x->key.dev == y->key.dev && x->key.ino == y->key.ino;
}

namespace {

constexpr uint32_t kNfsMagic = 0x6969;

// The file system type of the handle's file; 0 when it cannot be told.
uint32_t FileSystemType(Handle handle) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return 0;
  struct statfs st{};
  // The answer is kept in the entry. A failed call leaves 0, so the next request asks again.
  if (e->fs_type == 0 && ::fstatfs(e->fd, &st) == 0) e->fs_type = static_cast<uint32_t>(st.f_type);
  return e->fs_type;
}

// Whether this process holds bytes of the region through some handle of the file.
bool HeldHere(const FileKey& key, uint32_t offset, uint32_t length) {
  const auto it = TheDos().locks.find(key);
  if (it == TheDos().locks.end()) return false;
  const uint64_t end = uint64_t{offset} + length;
  return std::any_of(it->second.begin(), it->second.end(), [&](const LockRecord& l) {
    // Regions are half-open: 100 to 110 and 110 to 120 only touch and do not conflict. The sums
    // are made in 64 bits, as offset 0xFFFFFFF0 with length 0x20 would wrap in 32.
    return offset < uint64_t{l.offset} + l.length && l.offset < end;
  });
}

// The kernel's answer `rc` to a lock request, entered in the process's table when granted.
uint16_t Granted(Handle handle, const HandleEntry& e, uint32_t offset, uint32_t length, int rc) {
  // POSIX allows either errno for a region that someone else holds.
  if (rc == EAGAIN || rc == EACCES) return Failed(kLockViolation);
  if (rc != 0) return FromErrnoOn(rc, "lock", e.host);
  TheDos().locks[e.key].push_back(LockRecord{handle, offset, length});
  return kOk;
}

}  // namespace

// The process's own table is asked before the kernel, so an overlap fails whichever handle holds
// it, this one included.
uint16_t Lock(Handle handle, uint32_t offset, uint32_t length) {
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return Failed(kInvalidHandle);
  // To fcntl a length of 0 means up to the end of the file however far it grows, which is not what
  // an empty region says.
  if (length == 0) return Failed(kInvalidFunction);
  if (HeldHere(e->key, offset, length)) return Failed(kLockViolation);
  return Granted(handle, *e, offset, length, KernelLock(e->fd, F_WRLCK, offset, length));
}

namespace {

void Woken(int) {}

// A blocking lock request, given up after `most_ms`: the NFS client then waits for the
// server's call back when the region is given up, where a refused request would be asked
// again and again, each time a call to the server. The alarm repeats, so one that fires
// before the wait begins is followed by another. 0, or the errno (EAGAIN when the time ran
// out, or when this process's own alarm is in use and nothing was waited for).
int KernelLockWaiting(int fd, uint32_t offset, uint32_t length, uint32_t most_ms) {
  itimerval in_use{};
  if (::getitimer(ITIMER_REAL, &in_use) != 0 || in_use.it_value.tv_sec != 0 ||
      in_use.it_value.tv_usec != 0) {
    return EAGAIN;
  }
  struct sigaction quiet{}, before{};
  quiet.sa_handler = Woken;  // no SA_RESTART: the alarm ends the wait with EINTR
  sigemptyset(&quiet.sa_mask);
  if (::sigaction(SIGALRM, &quiet, &before) != 0) return EAGAIN;
  itimerval alarm{};
  alarm.it_value.tv_sec = most_ms / 1000;
  // The rest in microseconds: 1500 ms is 1 second and 500000.
  alarm.it_value.tv_usec = (most_ms % 1000) * 1000;
  alarm.it_interval = alarm.it_value;
  timespec start{}, now{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  int rc = EAGAIN;
  if (::setitimer(ITIMER_REAL, &alarm, nullptr) == 0) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    for (;;) {
      if (::fcntl(fd, F_OFD_SETLKW, &fl) == 0) {
        rc = 0;
        break;
      }
      // An interrupted wait counts as a conflict for now. The signal may not have been the alarm,
      // or may have come early, so the elapsed time decides whether to wait again.
      rc = errno == EINTR ? EAGAIN : errno;
      if (errno != EINTR) break;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t waited_ms = (now.tv_sec - start.tv_sec) * 1000 +
                                (now.tv_nsec - start.tv_nsec) / 1000000;
      if (waited_ms >= most_ms) break;
    }
    // The timer is stopped before the old action is restored, because the default action for
    // SIGALRM would end the process.
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);  // an alarm still due is taken by Woken
  }
  ::sigaction(SIGALRM, &before, nullptr);
  return rc;
}

}  // namespace

// Tries once without waiting and waits only after a conflict with a holder outside this process,
// on NFS, with locks owned by the file description. In other cases the first answer stands and the
// caller has to retry on its own.
uint16_t LockWaiting(Handle handle, uint32_t offset, uint32_t length, uint32_t most_ms) {
  const uint16_t err = Lock(handle, offset, length);
  if (err != kLockViolation || most_ms == 0 || !UseOfdLocks()) return err;
  // Cannot be null: Lock() answers kLockViolation only after it has found the entry.
  HandleEntry* e = Entry(handle);
  // Held by this process: nobody would wake the wait.
  if (HeldHere(e->key, offset, length) || FileSystemType(handle) != kNfsMagic) return err;
  return Granted(handle, *e, offset, length, KernelLockWaiting(e->fd, offset, length, most_ms));
}

uint16_t Unlock(Handle handle, uint32_t offset, uint32_t length) {
  DosState& s = TheDos();
  HandleEntry* e = Entry(handle);
  if (e == nullptr) return Failed(kInvalidHandle);
  auto it = s.locks.find(e->key);
  if (it == s.locks.end()) return Failed(kLockViolation);
  auto& held = it->second;
  // The handle has to match as well as the region, so one handle cannot release what another
  // handle of the same file locked.
  auto rec = std::find_if(held.begin(), held.end(), [&](const LockRecord& l) {
    return l.handle == handle && l.offset == offset && l.length == length;
  });
  if (rec == held.end()) return Failed(kLockViolation);
  int rc = KernelLock(e->fd, F_UNLCK, offset, length);
  // The record goes whatever the kernel answered; otherwise a failed unlock would leave HeldHere()
  // refusing this region for as long as the handle is open.
  held.erase(rec);
  if (held.empty()) s.locks.erase(it);
  return rc == 0 ? uint16_t{kOk} : FromErrnoOn(rc, "unlock", e->host);
}


// The setting overrides detection: "on" and "locks" answer yes, "off" answers no, and another
// value falls through to the file system's type. "locks" differs from "on" in TransferPastCache(),
// which it turns off.
bool OnNetworkFileSystem(Handle handle) {
  if (auto forced = Setting("NETWORK_FS")) {
    if (*forced == "on" || *forced == "locks") return true;
    if (*forced == "off") return false;
  }
  switch (FileSystemType(handle)) {
    case kNfsMagic:
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
      return true;
    default:
      return false;
  }
}

// Adds O_DIRECT to an open NFS file and marks the handle, which also makes FileLength() ask the
// server. Answers false, with the handle left as it was, when the setting forbids it, the file is
// elsewhere or the flag is refused; "on" does not make another file system qualify.
bool TransferPastCache(Handle handle) {
  const auto forced = Setting("NETWORK_FS");
  if (forced && (*forced == "off" || *forced == "locks")) return false;
  HandleEntry* e = Entry(handle);
  if (e == nullptr || FileSystemType(handle) != kNfsMagic) return false;
  const int flags = ::fcntl(e->fd, F_GETFL);
  if (flags < 0 || ::fcntl(e->fd, F_SETFL, flags | O_DIRECT) != 0) return false;
  e->direct = true;
  return true;
}

uint16_t Delete(const std::string& path) {
  Calling calling("unlink");
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  struct stat st;
  // lstat, so a link to a directory is not treated as a directory: the link itself is removed.
  if (::lstat(m.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Failed(kAccessDenied);
  if (::unlink(m.host.c_str()) != 0) return FromErrno(errno, m.host);
  return kOk;
}

uint16_t Rename(const std::string& from, const std::string& to) {
  Calling calling("rename");
  MappedPath a = MapPath(from);
  if (a.error != kOk) return a.error;
  MappedPath b = MapPath(to);
  if (b.error != kOk) return b.error;
  // The host's rename would silently replace the target, so an existing name is refused first, a
  // dangling link included.
  if (Exists(b.host)) return Failed(kAccessDenied);  // DOS never replaces a file
  if (::rename(a.host.c_str(), b.host.c_str()) != 0) return FromErrno(errno, a.host);
  return kOk;
}

uint16_t GetAttributes(const std::string& path, uint8_t& attributes) {
  Calling calling("stat");
  attributes = 0;
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  struct stat st;
  if (::stat(m.host.c_str(), &st) != 0) return FromErrno(errno, m.host);
  if (S_ISDIR(st.st_mode)) attributes |= kDirectory;
  if (S_ISREG(st.st_mode)) attributes |= kArchive;
  // Read-only is the missing owner write bit, the same bit that ReadOnlyFile() tests and
  // SetAttributes() changes.
  if (!(st.st_mode & S_IWUSR)) attributes |= kReadOnly;
  size_t slash = m.host.rfind('/');
  std::string name = slash == std::string::npos ? m.host : m.host.substr(slash + 1);
  // A leading dot is the host's way to hide a file. "." and ".." are directory names and not
  // hidden ones.
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") attributes |= kHidden;
  return kOk;
}

uint16_t SetAttributes(const std::string& path, uint8_t attributes) {
  Calling calling("chmod");
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  struct stat st;
  if (::lstat(m.host.c_str(), &st) != 0) return FromErrno(errno, m.host);
  if (S_ISLNK(st.st_mode)) return Failed(kAccessDenied);
  mode_t mode = st.st_mode & 07777;
  // kReadOnly is the one attribute applied; the others are accepted without effect. Setting it
  // takes 0644 to 0444, and clearing it gives the owner alone the write bit back, so 0666 made
  // read-only returns as 0644.
  mode = (attributes & kReadOnly) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
  if (::chmod(m.host.c_str(), mode) != 0) return FromErrno(errno, m.host);
  return kOk;
}

uint16_t MakeDirectory(const std::string& path) {
  Calling calling("mkdir");
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  if (::mkdir(m.host.c_str(), 0777) != 0) {
    // DOS reports an existing directory as access denied, where the general table would answer
    // kFileExists.
    if (errno == EEXIST) return Failed(kAccessDenied);
    return FromErrno(errno, m.host);
  }
  return kOk;
}

uint16_t RemoveDirectory(const std::string& path) {
  Calling calling("rmdir");
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  if (::rmdir(m.host.c_str()) != 0) return FromErrno(errno, m.host);
  return kOk;
}

// False for a directory and for a failed lookup of whatever cause. A missing file goes through
// Failed(), so asking replaces the last extended error.
bool FileExists(const std::string& path) {
  uint8_t attr = 0;
  return GetAttributes(path, attr) == kOk && !(attr & kDirectory);
}

bool IsLink(const std::string& path) {
  MappedPath m = MapPath(path);
  struct stat st;
  return m.error == kOk && ::lstat(m.host.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// Matches the whole name, ignoring ASCII case. A star tries the rest of the pattern on each tail
// of the name: for "*.ZIP" and "A.B.ZIP" the tail ".B.ZIP" fails and ".ZIP" fits.
bool GlobMatch(const char* p, const char* n) {
  for (; *p != '\0'; ++p, ++n) {
    if (*p == '*') {
      while (p[1] == '*') ++p;
      if (p[1] == '\0') return true;
      for (const char* k = n; *k != '\0'; ++k) {
        if (GlobMatch(p + 1, k)) return true;
      }
      return GlobMatch(p + 1, n + std::strlen(n));
    }
    // A "?" needs a character too, so "A?" does not match "A".
    if (*n == '\0') return false;
    if (*p != '?' && Upper(*p) != Upper(*n)) return false;
  }
  return *n == '\0';
}

bool DosMatch(const std::string& pattern, const std::string& name) {
  // "*.*" has to match names without a dot as well, which GlobMatch() would refuse.
  if (pattern == "*.*" || pattern == "*") return true;
  if (GlobMatch(pattern.c_str(), name.c_str())) return true;
  // "NAME.*" also names "NAME" without an extension; "NAME." names only that.
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
      name.find('.') == std::string::npos) {
    return GlobMatch(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
  }
  if (!pattern.empty() && pattern.back() == '.' && name.find('.') == std::string::npos) {
    return GlobMatch(pattern.substr(0, pattern.size() - 1).c_str(), name.c_str());
  }
  return false;
}

void Stamp(time_t t, uint16_t& date, uint16_t& time) {
  std::tm tm{};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) {
    // Dates before 1980 do not fit the format and become its first day: year 0, month 1, day 1,
    // midnight.
    date = (1 << 5) | 1;
    time = 0;
    return;
  }
  if (year > 2107) year = 2107;
  // Packs seven bits of years since 1980, four of month and five of day, hence the limit of 1980 +
  // 127 = 2107. 2024-03-05 is 44 << 9 | 3 << 5 | 5 = 22629. Seconds are halved to fit five bits,
  // so 14:30:10 is stored as 29637 and an odd second is lost.
  date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// Fills `data` with the entry's facts; false when it vanished or is not a file or directory.
bool Describe(const std::string& dir, const std::string& name, FindData& data) {
  struct stat st;
  if (::stat((dir + name).c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  data.name = name;
  data.attributes = 0;
  if (S_ISDIR(st.st_mode)) data.attributes |= kDirectory;
  if (S_ISREG(st.st_mode)) data.attributes |= kArchive;
  if (!(st.st_mode & S_IWUSR)) data.attributes |= kReadOnly;
  if (name[0] == '.') data.attributes |= kHidden;
  // The size field has 32 bits; a file too long for it is listed with size 0, as a directory is.
  data.size = S_ISREG(st.st_mode) && st.st_size <= 0xFFFFFFFFLL ? static_cast<uint32_t>(st.st_size) : 0;
  Stamp(st.st_mtime, data.date, data.time);
  return true;
}

}  // namespace

// Takes a snapshot of the matching names and keeps it in data, then lets FindNext() deliver the
// first. The search holds no open directory, so a caller may abandon it at no cost.
uint16_t FindFirst(const std::string& pattern, uint8_t attributes, FindData& data) {
  Calling calling("opendir");
  data = FindData{};
  std::string p = pattern;
  size_t cut = p.find_last_of("\\/:");
  std::string dir_part = cut == std::string::npos ? "" : p.substr(0, cut + 1);
  std::string name_part = cut == std::string::npos ? p : p.substr(cut + 1);
  if (name_part.empty()) return Failed(kNoMoreFiles);
  std::string host_dir;
  if (dir_part.empty()) {
    host_dir = "./";
  } else {
    std::string d = dir_part;
    // "C:\UP\" loses its closing slash, but "C:\" keeps it: without the slash it would mean the
    // drive's current directory and not its root.
    if (d.size() > 1 && (d.back() == '\\' || d.back() == '/') && d[d.size() - 2] != ':') d.pop_back();
    if (d == "\\" || d == "/") d += ".";
    // A bare "C:" becomes "C:.", because MapPath() would otherwise yield an empty host path when C
    // is the current drive.
    MappedPath m = MapPath(d.back() == ':' ? d + "." : d);
    if (m.error != kOk) return m.error;
    host_dir = m.host;
    if (host_dir.back() != '/') host_dir += '/';
  }
  if (!IsDirectory(host_dir)) return Failed(kPathNotFound);
  DIR* d = ::opendir(host_dir.c_str());
  if (d == nullptr) return FromErrno(errno, host_dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (DosMatch(name_part, n)) names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no particular order; sorting makes searches repeatable.
  std::sort(names.begin(), names.end());
  data.directory = host_dir;
  for (const auto& n : names) {
    FindData probe;
    if (!Describe(host_dir, n, probe)) continue;
    uint8_t special = probe.attributes & (kHidden | kSystem | kDirectory);
    // Hidden and directory entries show up only when the caller asked for them; read-only and
    // archive do not filter.
    if ((special & ~attributes) != 0) continue;
    data.entries.push_back(n);
  }
  data.next = 0;
  if (data.entries.empty()) return Failed(kFileNotFound);
  return FindNext(data);
}

// Describes each name afresh, so size and time are current and a file deleted since FindFirst() is
// skipped. The position moves on before the check, so a vanished name is not tried again.
uint16_t FindNext(FindData& data) {
  while (data.next < data.entries.size()) {
    const std::string& n = data.entries[data.next++];
    if (Describe(data.directory, n, data)) return kOk;
  }
  return Failed(kNoMoreFiles);
}

uint8_t CurrentDrive() { return CwdDrive(nullptr); }

// Drive 0 is the current one and 1 is A, whereas CurrentDrive() counts A as 0. The answer is
// relative to the drive's root without a leading backslash: "up/new" becomes "up\new", and "" is
// the root.
uint16_t CurrentDirectory(uint8_t drive, std::string& directory) {
  directory.clear();
  std::string rel;
  uint8_t cur = CwdDrive(&rel);
  if (drive == 0 || drive - 1 == cur) {
    std::replace(rel.begin(), rel.end(), '/', '\\');
    directory = rel;
    return kOk;
  }
  if (drive > 26 || DriveRoot(static_cast<char>('A' + drive - 1)).empty()) return Failed(kInvalidDrive);
  return kOk;  // another mapped drive is at its root
}

// Moves the host process itself, so relative paths and the drive that CwdDrive() answers change
// with it. A failed chdir reports a missing path whatever its errno.
uint16_t ChangeDirectory(const std::string& path) {
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  if (::chdir(m.host.c_str()) != 0) return Failed(kPathNotFound);
  return kOk;
}

// Drive numbers as in CurrentDirectory(). -1 means the drive is unknown or cannot be asked, which
// is different from 0 bytes free.
int64_t FreeSpace(uint8_t drive) {
  std::string where = ".";
  if (drive != 0) {
    if (drive > 26) return -1;
    std::string root = DriveRoot(static_cast<char>('A' + drive - 1));
    if (root.empty()) {
      // C is the current drive when no root covers the current directory, so an unmapped letter
      // can still be valid; "." then stands for it.
      if (drive - 1 != CurrentDrive()) return -1;
    } else {
      where = root;
    }
  }
  struct statvfs v;
  if (::statvfs(where.c_str(), &v) != 0) return -1;
  // Blocks open to ordinary users times the fragment size: 1000 blocks of 4096 bytes are 4096000.
  // Widened first, so the product is made in 64 bits.
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

// The previous handler is not null: with none installed it is RunTimeCriticalHandler, so a caller
// may chain to it or put it back. Passing null restores the default.
CriticalHandler SetCriticalHandler(CriticalHandler handler) {
  CriticalHandler previous = CriticalHandlerInstalled();
  TheDos().critical = handler;
  return previous;
}

CriticalHandler CriticalHandlerInstalled() {
  return TheDos().critical != nullptr ? TheDos().critical : RunTimeCriticalHandler;
}

ExtendedError LastExtendedError() { return TheDos().extended; }

// Success does not clear it, so it belongs to the last call only if that call failed or a write
// came out short.
HostError LastHostError() { return TheDos().host_error; }

// Gives for example "open /srv/up/X: Permission denied (errno 13)", with ", injected" before the
// closing bracket for a fault that was armed; "" when there is no host error.
std::string HostError::Text() const {
  if (error == 0) return "";
  std::string text = call;
  if (!path.empty()) text += (text.empty() ? "" : " ") + path;
  text += (text.empty() ? "" : ": ") + std::string(std::strerror(error)) + " (errno " +
          std::to_string(error) + (injected ? ", injected" : "") + ")";
  return text;
}

void SetHandleLimit(int limit) { TheDos().handle_limit = limit; }

// Faults add up until ClearFaults(); each one counts its calls from the moment it is armed.
void InjectFault(const Fault& fault) {
  FaultState f;
  f.armed = true;
  f.fault = fault;
  TheDos().faults.push_back(f);
}

void ClearFaults() { TheDos().faults.clear(); }

Counters CallCounters() { return TheDos().counters; }
void ResetCounters() { TheDos().counters = Counters{}; }

void SetLockMode(LockMode mode) { TheDos().lock_mode = mode; }


// Readers see either the old content or the whole new one: the bytes go to a second file beside
// the target, and a rename, atomic within one directory, puts it in place. A failure before the
// rename removes the second file and leaves the target as it was.
uint16_t ReplaceDurably(const std::string& path, const std::string& bytes) {
  Calling calling("replace");
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  const std::string temporary = m.host + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FromErrno(errno, temporary);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without an error is reported as a full disk; looping on it
      // might not end.
      int e = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(temporary.c_str());
      return FromErrno(e, temporary);
    }
    done += static_cast<size_t>(n);
  }
  // The data has to be on disk before the name points to it; in the other order a crash could
  // leave the name on an empty or partial file.
  if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    int e = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return FromErrno(e, temporary);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), m.host.c_str()) != 0) {
    int e = errno;
    ::unlink(temporary.c_str());
    return FromErrno(e, m.host);
  }
  size_t slash = m.host.rfind('/');
  std::string directory = slash == std::string::npos ? "." : m.host.substr(0, slash + 1);
  // Synchronizing the directory makes the rename itself last through a crash. The new file is
  // already in place, so a failure here does not change the answer.
  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return kOk;
}

// Reads through its own descriptor and not a handle, so the handle limit, counters and injected
// faults do not apply. Use bytes only after kOk, as a failure may leave the part already read.
uint16_t ReadWhole(const std::string& path, std::string& bytes, size_t limit) {
  Calling calling("read");
  bytes.clear();
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  int fd = ::open(m.host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno, m.host);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return FromErrno(e, m.host);
    }
    if (n == 0) break;
    // Tested before appending, so bytes does not grow past the limit; a file of exactly limit
    // bytes is accepted.
    if (bytes.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Failed(kAccessDenied);
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return kOk;
}

uint16_t FileStamp(const std::string& path, uint64_t& length, int64_t& modified_ns) {
  Calling calling("stat");
  length = 0;
  modified_ns = 0;
  MappedPath m = MapPath(path);
  if (m.error != kOk) return m.error;
  struct stat st;
  if (::stat(m.host.c_str(), &st) != 0) return FromErrno(errno, m.host);
  length = static_cast<uint64_t>(st.st_size);
  // Widened before multiplying: 2 seconds and 5 ns become 2000000005.
  modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return kOk;
}

}  // namespace quillon::platform::dos
