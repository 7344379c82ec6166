// DOS file services over POSIX: handles, DOS error numbers, DOS paths mapped to host paths,
// byte-range locks, directory search and the critical-error (INT 24h) hook chain.
//
// Every call answers a DOS error number (0 = success) the way the DOS function would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::platform::dos {

using Handle = int16_t;
constexpr Handle kNoHandle = -1;

// DOS error numbers answered by this layer.
enum Error : uint16_t {
  kOk = 0,
  kInvalidFunction = 1,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kInsufficientMemory = 8,
  kInvalidAccess = 12,
  kInvalidDrive = 15,
  kNoMoreFiles = 18,
  kDriveNotReady = 21,
  kWriteFault = 29,
  kReadFault = 30,
  kGeneralFailure = 31,
  kSharingViolation = 32,
  kLockViolation = 33,
  kFileExists = 80,
  kFailOnInt24 = 83,
};

// The run time's own number for a critical error with INT 24h code c is 150 + c
// (152: drive not ready); a call failed by the default critical-error answer reports it.
constexpr uint16_t kRunTimeCriticalBase = 150;

// Longest DOS-form path (ASCIIZ buffer of 128 bytes). Longer DOS paths fail with
// kPathNotFound; they are never cut short.
constexpr size_t kMaxDosPath = 127;

// File attributes.
enum Attribute : uint8_t {
  kReadOnly = 0x01,
  kHidden = 0x02,
  kSystem = 0x04,
  kVolumeLabel = 0x08,
  kDirectory = 0x10,
  kArchive = 0x20,
  kAnyFile = 0x3F,
};

// Open access byte: bits 0-2 access (0 read, 1 write, 2 read/write), bits 4-6 sharing
// (0 compatibility, 1 deny all, 2 deny write, 3 deny read, 4 deny none). Sharing modes are
// accepted; every file behaves as deny none towards other handles, as Wildcat! opens them.
enum Access : uint8_t {
  kRead = 0x00,
  kWrite = 0x01,
  kReadWrite = 0x02,
  kDenyNone = 0x40,
};

enum SeekOrigin : uint8_t { kFromStart = 0, kFromCurrent = 1, kFromEnd = 2 };

// --- Paths ------------------------------------------------------------------
//
// "C:\WC\NODE1\ACTIVITY.001" maps through QUILLON_DRIVE_C to a host directory; backslashes
// become slashes; each name is matched case-insensitively when the exact name is absent.
// Paths starting with "/" are host paths and are used as they are (with the same lookup).
// Relative paths are relative to the current directory.

struct MappedPath {
  uint16_t error = kOk;  // kPathNotFound (too long), or a critical-error answer
  std::string host;
};
MappedPath MapPath(const std::string& dos_path);

// --- Handles ----------------------------------------------------------------

uint16_t Create(const std::string& path, uint8_t attributes, Handle& handle);
// Create new file (function 5Bh): like Create, but a file of that name is never truncated;
// the call fails with kFileExists instead.
uint16_t CreateNew(const std::string& path, uint8_t attributes, Handle& handle);
// Create for a file the program makes anew each run (a work file for the next program, a
// drop file, a list): whatever entry stands at the name is removed first and never opened,
// so nothing is written through a symbolic link or into a file that has another name (a hard
// link), and the new file is created exclusively, not through a link, so no one can slip
// one in between. A directory at the name, or a read-only file (as Create), fails with
// kAccessDenied; an entry the program may not remove fails as the removal does. Links among
// the directories of the path are followed as everywhere.
uint16_t CreateFresh(const std::string& path, uint8_t attributes, Handle& handle);
// CreateFresh for a file that holds a secret (a drop file with the caller's password, the
// swap image, the password list): on the host it is readable and writable by its owner only
// from its first byte.
uint16_t CreateOwnerOnly(const std::string& path, uint8_t attributes, Handle& handle);
uint16_t Open(const std::string& path, uint8_t access, Handle& handle);
// Open, except that a symbolic link at the name itself is refused (kAccessDenied), never
// followed: for a file this program made and opens again, where a link is someone else's.
uint16_t OpenNoLink(const std::string& path, uint8_t access, Handle& handle);
uint16_t Close(Handle handle);
uint16_t Read(Handle handle, void* buffer, uint16_t count, uint16_t& done);
// A count of 0 truncates (or extends) the file at the current position, as DOS does.
// A full disk writes what fits and answers kOk with done < count.
uint16_t Write(Handle handle, const void* buffer, uint16_t count, uint16_t& done);
uint16_t Seek(Handle handle, int32_t offset, SeekOrigin origin, uint32_t& position);
// Seek and transfer in one call (pread/pwrite): the same result as Seek from the start
// followed by Read or Write, except that the handle's position stays where it was. A count
// of 0 to WriteAt truncates (or extends) the file at `offset`.
uint16_t ReadAt(Handle handle, uint32_t offset, void* buffer, uint16_t count, uint16_t& done);
uint16_t WriteAt(Handle handle, uint32_t offset, const void* buffer, uint16_t count,
                 uint16_t& done);
uint16_t Duplicate(Handle handle, Handle& duplicate);
// Forces the file's data to disk (fdatasync): what "commit" must mean for a journal.
uint16_t Commit(Handle handle);
// File length without moving the position.
uint16_t FileLength(Handle handle, uint32_t& length);

// Byte-range locks (function 5Ch): exclusive, owned by the handle, conflicting with every
// other handle (this process's too). A region must be unlocked exactly as it was locked.
uint16_t Lock(Handle handle, uint32_t offset, uint32_t length);
uint16_t Unlock(Handle handle, uint32_t offset, uint32_t length);
// Lock, except that on NFS a region another program holds is waited for, at most `most_ms`
// milliseconds, as a blocking request the server answers by calling back once the region
// is free, instead of a refusal the caller asks again about, a call to the server each time
// (kLockViolation when the time runs out). Elsewhere, and for a region this program holds
// through another handle, as Lock. Uses the process's real-time alarm (SIGALRM) while it
// waits; with that alarm set already it does not wait.
uint16_t LockWaiting(Handle handle, uint32_t offset, uint32_t length, uint32_t most_ms);
// Both handles are open on one file (one process opening a file twice).
bool SameFile(Handle a, Handle b);
// Whether the handle's file lies on a network file system (NFS, SMB/CIFS, Ceph, AFS), whose
// clients make a file's cached pages coherent only around locks taken on that same file.
// QUILLON_NETWORK_FS=on (or locks) and off override what the file system says.
bool OnNetworkFileSystem(Handle handle);
// On NFS, whose client takes direct transfers at any offset, of any length and from any
// buffer: the handle's reads and writes go past this host's cache from now on, so every
// read comes from the server and every write is on the server (stable) when the call
// returns, whoever locks the file; FileLength asks the server too. False, and nothing
// changed, elsewhere (a local disk; file systems that want aligned transfers) or with
// QUILLON_NETWORK_FS=locks or off.
bool TransferPastCache(Handle handle);

// --- Names ------------------------------------------------------------------

// A symbolic link is removed itself, whatever it points to (a directory too); its target is
// never touched.
uint16_t Delete(const std::string& path);
uint16_t Rename(const std::string& from, const std::string& to);
uint16_t GetAttributes(const std::string& path, uint8_t& attributes);
// A symbolic link is refused (kAccessDenied): DOS knows none, and a mode changed through one
// would be its target's.
uint16_t SetAttributes(const std::string& path, uint8_t attributes);
uint16_t MakeDirectory(const std::string& path);
uint16_t RemoveDirectory(const std::string& path);
bool FileExists(const std::string& path);  // a file (not a directory) is there
bool IsLink(const std::string& path);      // a symbolic link is there (dangling or not)

// Beside DOS's services, for state a program keeps across a crash of its own:
// `bytes` become the whole of `path` so that a crash at any instant leaves the old file or
// the new one, never a mixture: a temporary file beside it (owner-only), flushed, renamed
// over it, and the directory flushed so the rename itself survives.
uint16_t ReplaceDurably(const std::string& path, const std::string& bytes);
// The whole of a file (at most `limit` bytes; a longer one fails with kAccessDenied).
uint16_t ReadWhole(const std::string& path, std::string& bytes, size_t limit);
// A file's length and the host's modification time in nanoseconds.
uint16_t FileStamp(const std::string& path, uint64_t& length, int64_t& modified_ns);

// --- Directory search (find first / find next) --------------------------------

struct FindData {
  // Result of the last successful call.
  std::string name;       // name as it stands on the host
  uint8_t attributes = 0;
  uint16_t time = 0;      // DOS packed time: hour << 11 | minute << 5 | second / 2
  uint16_t date = 0;      // DOS packed date: (year - 1980) << 9 | month << 5 | day
  uint32_t size = 0;
  // Search state.
  std::string directory;  // host directory searched
  std::vector<std::string> entries;
  size_t next = 0;
};
// Normal files always match; hidden, system and directory entries only when their bits are
// in `attributes`. `*` and `?` match as in DOS ("*.*" matches every name).
uint16_t FindFirst(const std::string& pattern, uint8_t attributes, FindData& data);
uint16_t FindNext(FindData& data);

// --- Drives and directories ----------------------------------------------------

// Current drive, 0 = A. The drive whose mapping holds the host's current directory; C when
// none does.
uint8_t CurrentDrive();
// Current directory of a drive (0 = current, 1 = A) without drive and leading backslash.
uint16_t CurrentDirectory(uint8_t drive, std::string& directory);
uint16_t ChangeDirectory(const std::string& path);
// Free bytes on the drive (0 = current, 1 = A); -1 when the drive is invalid.
int64_t FreeSpace(uint8_t drive);

// --- Critical errors (INT 24h) ---------------------------------------------------

enum CriticalAnswer : uint8_t { kIgnore = 0, kRetry = 1, kAbort = 2, kFail = 3 };
struct CriticalError {
  uint8_t code;   // 2 = drive not ready
  uint8_t drive;  // 0 = A
};
// A handler either answers or passes the error on to the handler it replaced.
using CriticalHandler = CriticalAnswer (*)(const CriticalError&);
// Installs `handler` in front of the chain and answers the one it replaces. The run time's
// own handler sits at the end and answers kFail, making the call fail with 150 + code.
CriticalHandler SetCriticalHandler(CriticalHandler handler);
CriticalHandler CriticalHandlerInstalled();

// DOS extended error (function 59h) of the last failed call.
struct ExtendedError {
  uint16_t code = 0;
  uint8_t error_class = 0;  // 2 = temporary situation (locked region, sharing conflict)
  uint8_t action = 0;
  uint8_t locus = 0;
};
ExtendedError LastExtendedError();

// Beside the DOS number, what the host said about the last failed call: its errno, the
// call and the host path. A DOS number alone folds a dozen host errors into one; this is
// what a sysop needs to mend the cause. errno 0 when the last failure was the layer's own
// refusal (a bad handle, a region this process holds), or nothing failed.
struct HostError {
  int error = 0;      // errno
  std::string call;   // "open", "read", "write", "commit", ...
  std::string path;   // host path (of the handle's file for handle calls)
  bool injected = false;  // a fault injected by a test, standing in for the host's
  // "read /srv/wc/ALLUSERS.DAT: Input/output error (errno 5)"; empty when error is 0.
  std::string Text() const;
};
HostError LastHostError();

// --- Limits and fault injection (tests) -------------------------------------------------

// Open handles at most (DOS FILES=); QUILLON_FILES, 255 by default.
void SetHandleLimit(int limit);

enum class FaultOp { kRead, kWrite, kCommit, kAny };
enum class FaultKind {
  kError,     // the call fails with `error`
  kDiskFull,  // a write stores nothing and answers done = 0
};
struct Fault {
  FaultOp op = FaultOp::kAny;
  int64_t after = 0;  // calls of that kind that still succeed before the fault
  FaultKind kind = FaultKind::kError;
  uint16_t error = kWriteFault;
  bool sticky = false;  // keep failing every later call too
};
void InjectFault(const Fault& fault);
void ClearFaults();
// Counts of calls since the last ResetCounters (tests use them to place faults).
struct Counters {
  int64_t reads = 0, writes = 0, commits = 0;
};
Counters CallCounters();
void ResetCounters();

// Locks use open-file-description locks; on mounts that refuse them (EINVAL) the layer
// falls back to process-owned locks. Tests force either with this switch.
enum class LockMode { kAuto, kOpenFileDescription, kProcess };
void SetLockMode(LockMode mode);

}  // namespace quillon::platform::dos
