/*
 * Runs the DOS file layer against a real host directory and checks both the DOS error numbers and
 * what is left on the host. The fixture maps drive C to a temporary directory of the test's own
 * and leaves drive Q unmapped, so Q: serves as the drive that is not ready. Lock mode and injected
 * faults are state of the whole process and are reset by the fixture. The handle limit,
 * critical-error handler, current directory and QUILLON_NETWORK_FS are process-wide too, and the
 * tests that change them put them back at their end. The lock tests run once for each forced lock
 * mode.
 */
#include "platform/dos.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "platform/testing.h"

namespace quillon::platform::dos {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// GoogleTest builds a new object for each test, so `dir` is a new directory each time and names
// such as F.DAT can be used again by several tests.
class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLON_DRIVE_C", dir.path().c_str(), 1);
    unsetenv("QUILLON_DRIVE_Q");
    // LockTest forces a mode that would otherwise stay in force for the tests after it.
    SetLockMode(LockMode::kAuto);
    ClearFaults();
  }
  void TearDown() override {
    unsetenv("QUILLON_DRIVE_C");
    // A sticky fault left armed would fail calls of later tests.
    ClearFaults();
  }
  TempDir dir;
};

// The last case starts with "/" and so is a host path, but its names are still matched without
// regard to case: "wc" finds "WC".
TEST_F(DosTest, MapsDrivesBackslashesAndCaseOfExistingNames) {
  std::filesystem::create_directories(dir / "WC/NODE1");
  WriteFile(dir / "WC/NODE1/ACTIVITY.001", "x");
  struct Case {
    std::string dos;
    std::string host;
  } cases[] = {
      {"C:\\WC\\NODE1\\ACTIVITY.001", dir / "WC/NODE1/ACTIVITY.001"},
      {"c:\\wc\\node1\\activity.001", dir / "WC/NODE1/ACTIVITY.001"},
      {"C:/Wc/Node1/New.Txt", dir / "WC/NODE1/New.Txt"},  // absent names stay as written
      {dir / "wc/NODE1/Activity.001", dir / "WC/NODE1/ACTIVITY.001"},
  };
  for (const auto& c : cases) {
    MappedPath m = MapPath(c.dos);
    EXPECT_EQ(m.error, kOk) << c.dos;
    EXPECT_EQ(m.host, c.host) << c.dos;
  }
}

// "C:\" and 124 letters make exactly 127 characters, the longest path accepted; the added "B"
// makes 128 and must fail.
TEST_F(DosTest, TooLongDosPathIsPathNotFoundNotCut) {
  std::string name = "C:\\" + std::string(kMaxDosPath - 3, 'A');
  EXPECT_EQ(MapPath(name).error, kOk);
  Handle h;
  EXPECT_EQ(Create(name + "B", 0, h), kPathNotFound);
  // `h` was not initialised, so this also shows that a failed Create sets the handle.
  EXPECT_EQ(h, kNoHandle);
}

// A critical handler is a plain function pointer and can carry no state, so the handler to pass on
// to and the count of calls are globals.
CriticalHandler g_previous = nullptr;
int g_calls = 0;
CriticalAnswer CountingHandler(const CriticalError& e) {
  ++g_calls;
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.drive, 'Q' - 'A');
  return kFail;
}
// Needs `g_previous` set before an error reaches it. It counts itself before passing on, so one
// error through both handlers adds two to `g_calls`.
CriticalAnswer PassingHandler(const CriticalError& e) {
  ++g_calls;
  return g_previous(e);
}

// The same failure has two numbers: 152 (150 + 2) while the run time's own handler answers, and 83
// once an installed handler answers kFail.
TEST_F(DosTest, UnmappedDriveRaisesDriveNotReadyThroughTheChain) {
  Handle h;
  // The run time's own handler answers fail with its own number.
  EXPECT_EQ(Open("Q:\\FILE.DAT", kRead, h), kRunTimeCriticalBase + 2);
  g_calls = 0;
  CriticalHandler before = SetCriticalHandler(CountingHandler);
  EXPECT_EQ(Open("Q:\\FILE.DAT", kRead, h), kFailOnInt24);
  EXPECT_EQ(g_calls, 1);
  // Here the chain becomes PassingHandler, then CountingHandler. The one Delete below raises one
  // error, which takes the count from 1 to 3.
  g_previous = SetCriticalHandler(PassingHandler);
  EXPECT_EQ(g_previous, CountingHandler);
  EXPECT_EQ(Delete("Q:\\X"), kFailOnInt24);
  EXPECT_EQ(g_calls, 3);  // passed on to the handler in front of which it stood
  // Installing `before` drops both test handlers at once, as it replaces whatever stands in front.
  SetCriticalHandler(before);
  EXPECT_EQ(CriticalHandlerInstalled(), before);
}

TEST_F(DosTest, ErrorNumbersFromTheHost) {
  Handle h;
  // A missing last name gives error 2, a missing directory on the way to it gives error 3.
  EXPECT_EQ(Open("C:\\NONE.DAT", kRead, h), kFileNotFound);
  EXPECT_EQ(Open("C:\\NODIR\\NONE.DAT", kRead, h), kPathNotFound);
  EXPECT_EQ(Create("C:\\NODIR\\NEW.DAT", 0, h), kPathNotFound);
  // Access bits of 7 are none of read, write or read/write. C:\X does not exist either, so the
  // access byte has to be judged ahead of the missing file.
  EXPECT_EQ(Open("C:\\X", 0x07, h), kInvalidAccess);
  uint16_t done;
  char b;
  EXPECT_EQ(Read(77, &b, 1, done), kInvalidHandle);
  EXPECT_EQ(Close(77), kInvalidHandle);
  EXPECT_EQ(Delete("C:\\NONE.DAT"), kFileNotFound);
  ASSERT_EQ(Create("C:\\RO.DAT", kReadOnly, h), kOk);
  Close(h);
  // Refused for root too, as DOS refuses a file with the read-only attribute.
  EXPECT_EQ(Open("C:\\RO.DAT", kReadWrite, h), kAccessDenied);
  EXPECT_EQ(Open("C:\\RO.DAT", kWrite, h), kAccessDenied);
  // Create would empty an existing file, so the read-only attribute has to stop it as well.
  EXPECT_EQ(Create("C:\\RO.DAT", 0, h), kAccessDenied);
  ASSERT_EQ(Open("C:\\RO.DAT", kRead, h), kOk);
  Close(h);
  EXPECT_EQ(MakeDirectory("C:\\SUB"), kOk);
  // POSIX lets a directory be opened for reading, so this refusal has to come from the layer.
  EXPECT_EQ(Open("C:\\SUB", kRead, h), kAccessDenied);
}

// Beside the DOS number, the host's errno, the call and the host path; a refusal of the
// layer's own leaves none from an earlier failure.
TEST_F(DosTest, AFailureKeepsTheHostErrorTheCallAndThePath) {
  Handle h;
  // A regular file used as a directory makes the host answer ENOTDIR, which DOS knows only as
  // "path not found".
  WriteFile(dir / "FILE", "x");
  EXPECT_EQ(Open("C:\\FILE\\UNDER.DAT", kRead, h), kPathNotFound);
  HostError e = LastHostError();
  EXPECT_EQ(e.error, ENOTDIR);
  EXPECT_EQ(e.call, "open");
  EXPECT_EQ(e.path, dir.path() + "FILE/UNDER.DAT");
  EXPECT_EQ(e.Text(), "open " + dir.path() + "FILE/UNDER.DAT: Not a directory (errno 20)");

  uint16_t done;
  char b;
  // The handle is refused before any host call, so the ENOTDIR from above must be gone and not be
  // taken for the cause.
  EXPECT_EQ(Read(77, &b, 1, done), kInvalidHandle);
  EXPECT_EQ(LastHostError().error, 0);
  EXPECT_EQ(LastHostError().Text(), "");

  ASSERT_EQ(Open("C:\\FILE", kRead, h), kOk);
  // With `after` at 0 the very next read fails. The host itself reported nothing; EIO stands in
  // for it, and `injected` tells the two apart.
  InjectFault(Fault{FaultOp::kRead, 0, FaultKind::kError, kReadFault, false});
  EXPECT_EQ(ReadAt(h, 0, &b, 1, done), kReadFault);
  e = LastHostError();
  EXPECT_EQ(e.error, EIO);
  EXPECT_EQ(e.call, "read");
  EXPECT_EQ(e.path, dir.path() + "FILE");
  EXPECT_TRUE(e.injected);
  Close(h);
}

TEST_F(DosTest, CreateNewNeverTruncates) {
  Handle h;
  ASSERT_EQ(CreateNew("C:\\N.DAT", 0, h), kOk);
  uint16_t done;
  ASSERT_EQ(Write(h, "kept", 4, done), kOk);
  ASSERT_EQ(Close(h), kOk);
  EXPECT_EQ(CreateNew("C:\\N.DAT", 0, h), kFileExists);
  // `h` still held the number of the handle closed above; the failed call must overwrite it, or a
  // caller could go on using it.
  EXPECT_EQ(h, kNoHandle);
  ASSERT_EQ(Open("C:\\N.DAT", kRead, h), kOk);
  uint32_t length;
  ASSERT_EQ(FileLength(h, length), kOk);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(Close(h), kOk);
}

// The content goes from "hello world" to "hello" by the cut at 5. Two bytes back from the end is
// position 3, where a read of 8 gets just "lo".
TEST_F(DosTest, ReadWriteSeekTruncate) {
  Handle h;
  ASSERT_EQ(Create("C:\\F.DAT", 0, h), kOk);
  uint16_t done;
  ASSERT_EQ(Write(h, "hello world", 11, done), kOk);
  EXPECT_EQ(done, 11);
  uint32_t pos;
  ASSERT_EQ(Seek(h, 5, kFromStart, pos), kOk);
  ASSERT_EQ(Write(h, nullptr, 0, done), kOk);  // 0 bytes truncate here
  uint32_t length;
  ASSERT_EQ(FileLength(h, length), kOk);
  EXPECT_EQ(length, 5u);
  ASSERT_EQ(Seek(h, -2, kFromEnd, pos), kOk);
  EXPECT_EQ(pos, 3u);
  char buf[8] = {};
  ASSERT_EQ(Read(h, buf, 8, done), kOk);
  EXPECT_EQ(done, 2);  // short at the end: no error, fewer bytes
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(Commit(h), kOk);
  // Closing the duplicate must leave the first handle open, which the successful Close(h) shows.
  Handle d;
  ASSERT_EQ(Duplicate(h, d), kOk);
  EXPECT_NE(d, h);
  EXPECT_EQ(Close(d), kOk);
  EXPECT_EQ(Close(h), kOk);
  EXPECT_EQ(ReadFile(dir / "F.DAT"), "hello");
}

// Writing "XY" at 2 turns "abcdef" into "abXYef", so four bytes from 1 are "bXYe" and only "f" is
// left at 5. The position stays at 6, where the plain Write left it. The cut at 3 then leaves
// "abX".
TEST_F(DosTest, PositionalTransfersLeaveThePositionAlone) {
  Handle h;
  ASSERT_EQ(Create("C:\\P.DAT", 0, h), kOk);
  uint16_t done;
  ASSERT_EQ(Write(h, "abcdef", 6, done), kOk);
  ASSERT_EQ(WriteAt(h, 2, "XY", 2, done), kOk);
  EXPECT_EQ(done, 2);
  char buf[4] = {};
  ASSERT_EQ(ReadAt(h, 1, buf, 4, done), kOk);
  EXPECT_EQ(std::string(buf, done), "bXYe");
  ASSERT_EQ(ReadAt(h, 5, buf, 4, done), kOk);
  EXPECT_EQ(done, 1);  // short at the end
  uint32_t pos;
  ASSERT_EQ(Seek(h, 0, kFromCurrent, pos), kOk);
  EXPECT_EQ(pos, 6u);
  ASSERT_EQ(WriteAt(h, 3, nullptr, 0, done), kOk);  // 0 bytes truncate at the offset
  uint32_t length;
  ASSERT_EQ(FileLength(h, length), kOk);
  EXPECT_EQ(length, 3u);
  // A full disk is no error to DOS: the call answers kOk and only `done` tells, so callers have to
  // compare it with the count they asked for.
  InjectFault(Fault{FaultOp::kWrite, 0, FaultKind::kDiskFull, 0, false});
  ASSERT_EQ(WriteAt(h, 0, "zz", 2, done), kOk);
  EXPECT_EQ(done, 0);
  Close(h);
  EXPECT_EQ(ReadFile(dir / "P.DAT"), "abX");
}

// Direct transfers only where the file system takes them at any offset and length (NFS):
// a local disk wants aligned ones, and a store's odd-sized records there would fail. Being
// told the mount is a network one does not change that.
TEST_F(DosTest, NoTransfersPastTheCacheOnALocalDisk) {
  // The variable changes while the process runs and the answer must change with it, so the layer
  // cannot keep the first value it reads. For "" and "off" the temporary directory itself has to
  // lie on a local disk.
  for (const char* setting : {"", "on", "locks", "off"}) {
    SCOPED_TRACE(std::string("QUILLON_NETWORK_FS=") + setting);
    setenv("QUILLON_NETWORK_FS", setting, 1);
    Handle h;
    ASSERT_EQ(Create("C:\\D.DAT", 0, h), kOk);
    EXPECT_FALSE(TransferPastCache(h));
    uint16_t done;
    // Writing three bytes at offset 3 of an empty file leaves a gap in front, hence the length of
    // 6.
    ASSERT_EQ(WriteAt(h, 3, "abc", 3, done), kOk);  // unaligned, as the store's are
    EXPECT_EQ(done, 3);
    uint32_t length;
    ASSERT_EQ(FileLength(h, length), kOk);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(OnNetworkFileSystem(h), std::string(setting) == "on" || std::string(setting) == "locks");
    Close(h);
  }
  // The fixture does not clear this variable, and a left-over setting would change how later tests
  // see their files.
  unsetenv("QUILLON_NETWORK_FS");
}

// The sharing bits (deny none) grant no access; bits 0-2 alone decide, and here they say read.
TEST_F(DosTest, ReadOnlyHandleRefusesWrites) {
  WriteFile(dir / "R.DAT", "abc");
  Handle h;
  ASSERT_EQ(Open("C:\\R.DAT", kRead | kDenyNone, h), kOk);
  uint16_t done;
  EXPECT_EQ(Write(h, "x", 1, done), kAccessDenied);
  Close(h);
}

TEST_F(DosTest, HandleLimitGivesTooManyOpenFiles) {
  WriteFile(dir / "A", "");
  // The limit counts handles, not files: three opens of the same file are one too many.
  SetHandleLimit(2);
  Handle a, b, c;
  EXPECT_EQ(Open("C:\\A", kRead, a), kOk);
  EXPECT_EQ(Open("C:\\A", kRead, b), kOk);
  EXPECT_EQ(Open("C:\\A", kRead, c), kTooManyOpenFiles);
  Close(a);
  Close(b);
  SetHandleLimit(255);
}

// SetUp selects kAuto first, so each test body has to force its own mode before it opens or locks
// anything.
class LockTest : public DosTest, public ::testing::WithParamInterface<LockMode> {};

// Both handles belong to one process. Process-owned POSIX locks never conflict within a process,
// so in that mode the refusals have to come from the layer's own record of regions.
TEST_P(LockTest, TwoHandlesConflictAndUnlockMustMatch) {
  SetLockMode(GetParam());
  WriteFile(dir / "L.DIA", std::string(64, '\0'));
  Handle a, b;
  ASSERT_EQ(Open("C:\\L.DIA", kReadWrite | kDenyNone, a), kOk);
  ASSERT_EQ(Open("C:\\L.DIA", kReadWrite | kDenyNone, b), kOk);
  // Offset 10 and length 5 cover bytes 10 to 14. So 12 falls inside, 14-15 overlaps by one byte,
  // and 15-19 only touches the end.
  EXPECT_EQ(Lock(a, 10, 5), kOk);
  EXPECT_EQ(Lock(b, 12, 1), kLockViolation);
  EXPECT_EQ(LastExtendedError().error_class, 2);  // temporary situation
  EXPECT_EQ(LockWaiting(b, 12, 1, 60000), kLockViolation);  // nobody would wake the wait
  EXPECT_EQ(Lock(a, 14, 2), kLockViolation);      // DOS locks do not nest, even on one handle
  EXPECT_EQ(Lock(b, 15, 5), kOk);                 // adjacent regions do not conflict
  EXPECT_EQ(Unlock(a, 10, 4), kLockViolation);    // must name the region as locked
  EXPECT_EQ(Unlock(b, 10, 5), kLockViolation);    // and by the handle that locked it
  EXPECT_EQ(Unlock(a, 10, 5), kOk);
  EXPECT_EQ(Lock(b, 12, 1), kOk);
  // Closing one handle keeps the other's locks.
  EXPECT_EQ(Close(a), kOk);
  // At this point `b` holds byte 12 and bytes 15-19, and `a` is closed. The third handle shows
  // that those locks are still in force.
  Handle c;
  ASSERT_EQ(Open("C:\\L.DIA", kReadWrite | kDenyNone, c), kOk);
  EXPECT_EQ(Lock(c, 12, 1), kLockViolation);
  EXPECT_EQ(Close(b), kOk);
  EXPECT_EQ(Lock(c, 12, 1), kOk);  // closing a handle frees its locks
  Close(c);
}

TEST_P(LockTest, LocksExcludeAnotherProcess) {
  SetLockMode(GetParam());
  WriteFile(dir / "P.DIA", std::string(16, '\0'));
  Handle a;
  ASSERT_EQ(Open("C:\\P.DIA", kReadWrite | kDenyNone, a), kOk);
  ASSERT_EQ(Lock(a, 0, 1), kOk);
  // POSIX drops all of a process's own locks on a file when it closes any descriptor of that file.
  // If the layer let that happen here, the child would get byte 0 and leave with code 11.
  Handle extra;  // another handle of the file closed while the lock is held
  ASSERT_EQ(Open("C:\\P.DIA", kRead | kDenyNone, extra), kOk);
  ASSERT_EQ(Close(extra), kOk);
  // The child opens the file anew because an inherited descriptor shares the parent's open file
  // description, and a lock taken through it would not conflict with the parent's.
  pid_t pid = fork();
  if (pid == 0) {
    Handle b;
    // A failed expectation in the child would not reach the parent's test result, so the exit code
    // carries the outcome: 0 is success, 10 to 14 name the step that failed.
    int code = 0;
    if (Open("C:\\P.DIA", kReadWrite | kDenyNone, b) != kOk) {
      code = 10;
    } else if (Lock(b, 0, 1) != kLockViolation) {
      code = 11;
    } else if (Lock(b, 1, 1) != kOk) {
      code = 12;
    } else {
      // A local disk never waits for a held region: the refusal comes at once.
      const time_t before = time(nullptr);
      // time() counts whole seconds, so a difference of 1 can be mere rounding. More than 2 means
      // the call really waited for part of its 5000 ms.
      if (LockWaiting(b, 0, 1, 5000) != kLockViolation) code = 13;
      else if (time(nullptr) - before > 2) code = 14;
    }
    // _exit skips the exit handlers and the flushing of output buffers copied from the parent,
    // which would otherwise be written twice.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit code has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Close(a);
}

INSTANTIATE_TEST_SUITE_P(Modes, LockTest,
                         ::testing::Values(LockMode::kOpenFileDescription, LockMode::kProcess),
                         [](const auto& p) {
                           // GoogleTest puts these names at the end of the test names; they must
                           // be unique and hold only letters, digits and underscores.
                           return p.param == LockMode::kProcess ? "ProcessLocks" : "OfdLocks";
                         });

TEST_F(DosTest, FindFirstAndNextWithWildcardsAndAttributes) {
  WriteFile(dir / "GAME.ZIP", "12345");
  WriteFile(dir / "NOTES.TXT", "");
  WriteFile(dir / "README", "");
  WriteFile(dir / ".hidden", "");
  std::filesystem::create_directory(dir / "SUBDIR");
  // Joins the names found in the order they come, so the order is checked too. Any error ends the
  // loop, which is why the error numbers are checked separately below.
  auto names = [](const std::string& pattern, uint8_t attrs) {
    std::string out;
    FindData d;
    for (uint16_t e = FindFirst(pattern, attrs, d); e == kOk; e = FindNext(d)) out += d.name + " ";
    return out;
  };
  EXPECT_EQ(names("C:\\*.*", 0), "GAME.ZIP NOTES.TXT README ");
  // A leading dot makes a host file hidden to DOS. The host lists a directory in no fixed order,
  // so the sorted result, without regard to the dot, is the layer's doing.
  EXPECT_EQ(names("C:\\*.*", kAnyFile), ".hidden GAME.ZIP NOTES.TXT README SUBDIR ");
  EXPECT_EQ(names("C:\\*.zip", 0), "GAME.ZIP ");
  EXPECT_EQ(names("C:\\N?TES.*", 0), "NOTES.TXT ");
  // The ".*" part also matches a name that has no extension.
  EXPECT_EQ(names("C:\\README.*", 0), "README ");
  FindData d;
  ASSERT_EQ(FindFirst("C:\\game.zip", kAnyFile, d), kOk);
  EXPECT_EQ(d.size, 5u);
  EXPECT_EQ(d.attributes & kArchive, kArchive);
  EXPECT_EQ(FindFirst("C:\\NONE.*", 0, d), kFileNotFound);
  EXPECT_EQ(FindFirst("C:\\NODIR\\*.*", 0, d), kPathNotFound);
}

TEST_F(DosTest, FindStampsInDosDateAndTime) {
  WriteFile(dir / "OLD.ZIP", "");
  // touch takes the time as local time, so outside UTC the values below hold only if the layer
  // converts to local time as well.
  std::string cmd = "touch -d '1992-03-14 13:45:31' " + (dir / "OLD.ZIP");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  FindData d;
  ASSERT_EQ(FindFirst("C:\\OLD.ZIP", 0, d), kOk);
  EXPECT_EQ(d.date, ((1992 - 1980) << 9) | (3 << 5) | 14);
  // 31 seconds are stored as 31 / 2 = 15, which reads back as 30.
  EXPECT_EQ(d.time, (13 << 11) | (45 << 5) | 15);  // two-second resolution
}

TEST_F(DosTest, AttributesDirectoriesAndRename) {
  WriteFile(dir / "A.TXT", "");
  uint8_t attr = 0;
  EXPECT_EQ(GetAttributes("C:\\A.TXT", attr), kOk);
  EXPECT_EQ(attr, kArchive);
  EXPECT_EQ(SetAttributes("C:\\A.TXT", kReadOnly), kOk);
  EXPECT_EQ(GetAttributes("C:\\A.TXT", attr), kOk);
  EXPECT_EQ(attr & kReadOnly, kReadOnly);
  EXPECT_EQ(SetAttributes("C:\\A.TXT", 0), kOk);
  EXPECT_TRUE(FileExists("C:\\a.txt"));
  EXPECT_FALSE(FileExists("C:\\"));
  EXPECT_EQ(MakeDirectory("C:\\D"), kOk);
  EXPECT_EQ(Rename("C:\\A.TXT", "C:\\D\\B.TXT"), kOk);
  EXPECT_TRUE(FileExists("C:\\D\\B.TXT"));
  EXPECT_EQ(RemoveDirectory("C:\\D"), kAccessDenied);  // not empty
  // Drives count from 1 = A here, so 3 is C and 17 is Q, unlike CurrentDrive, where A is 0.
  EXPECT_GT(FreeSpace(3), 0);
  EXPECT_EQ(FreeSpace(17), -1);  // Q: has no mapping
}

// What stands at the name before a fresh create: the new file is a regular file of its own
// every time, and whatever the old entry pointed to, or shared its inode with, is untouched.
TEST_F(DosTest, CreateFreshNeverWritesThroughWhatStoodAtTheName) {
  namespace fs = std::filesystem;
  // `place` puts one kind of entry at `name` before the create. The lambdas capture nothing, so
  // they convert to plain function pointers.
  struct Case {
    const char* what;
    void (*place)(const std::string& name, const std::string& target);
  } cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}},
      {"an old file", [](const std::string& name, const std::string&) {
         WriteFile(name, "old contents");
         fs::permissions(name, fs::perms(0644));
       }},
      {"a symbolic link", [](const std::string& name, const std::string& target) {
         fs::create_symlink(target, name);
       }},
      {"a hard link", [](const std::string& name, const std::string& target) {
         fs::create_hard_link(target, name);
       }},
      {"a dangling link", [](const std::string& name, const std::string& target) {
         // A create that followed this link would make the ".absent" file, which is looked for
         // after each round.
         fs::create_symlink(target + ".absent", name);
       }},
      {"a link to a directory", [](const std::string& name, const std::string& target) {
         fs::create_symlink(fs::path(target).parent_path(), name);
       }},
  };
  fs::create_directories(dir / "SYSOP");
  const std::string target = dir / "SYSOP/ALLUSERS.DAT";
  for (bool owner_only : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (owner_only ? ", owner only" : ""));
      // Written anew in each round, so damage done in one case is not carried into the next.
      WriteFile(target, "the sysop's own");
      fs::permissions(target, fs::perms(0644));
      const std::string name = dir / "DOOR.SYS";
      c.place(name, target);
      Handle h = kNoHandle;
      const uint16_t err = owner_only ? CreateOwnerOnly("C:\\DOOR.SYS", 0, h)
                                      : CreateFresh("C:\\DOOR.SYS", 0, h);
      ASSERT_EQ(err, kOk);
      uint16_t done = 0;
      ASSERT_EQ(Write(h, "secret", 6, done), kOk);
      ASSERT_EQ(Close(h), kOk);
      // symlink_status looks at the entry itself; status would follow a link left in place and
      // report its target as a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
      // Had the old file been emptied and used again, the hard-link case would still count 2 names
      // here.
      EXPECT_EQ(fs::hard_link_count(name), 1u);
      EXPECT_EQ(ReadFile(name), "secret");
      if (owner_only) {
        // In the "an old file" case the name had mode 0644 before, so 0600 also shows that the old
        // file's mode was not taken over.
        EXPECT_EQ(fs::status(name).permissions(), fs::perms(0600));
      }
      EXPECT_EQ(ReadFile(target), "the sysop's own");
      EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
      EXPECT_FALSE(fs::exists(target + ".absent"));
      // The next case needs the name free: creating a link over an existing entry throws.
      fs::remove(name);
    }
  }
}

// The directory is empty, so an ordinary directory removal would succeed; the layer has to refuse
// it by kind. `h` stays kNoHandle through both failures.
TEST_F(DosTest, CreateFreshRefusesADirectoryAndAReadOnlyFile) {
  Handle h = kNoHandle;
  std::filesystem::create_directory(dir / "DIR");
  EXPECT_EQ(CreateFresh("C:\\DIR", 0, h), kAccessDenied);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "DIR"));
  WriteFile(dir / "RO.TXT", "kept");
  ASSERT_EQ(SetAttributes("C:\\RO.TXT", kReadOnly), kOk);
  EXPECT_EQ(CreateOwnerOnly("C:\\RO.TXT", 0, h), kAccessDenied);
  EXPECT_EQ(ReadFile(dir / "RO.TXT"), "kept");
  EXPECT_EQ(h, kNoHandle);
}

// A link is removed or refused itself: Delete, SetAttributes and OpenNoLink never reach what
// it points to, and IsLink sees it dangling or not.
TEST_F(DosTest, LinksAreNeverFollowedWhereAProgramMakesItsOwnFiles) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "SYSOP");
  WriteFile(dir / "SYSOP/KEEP.TXT", "kept");
  // With the target at 0444, a SetAttributes that followed the link and cleared read-only would
  // show as a changed mode.
  fs::permissions(dir / "SYSOP/KEEP.TXT", fs::perms(0444));
  fs::create_symlink(dir / "SYSOP/KEEP.TXT", dir / "LIST.TXT");
  fs::create_symlink(dir / "SYSOP", dir / "DIRLINK");
  fs::create_symlink(dir / "NOWHERE", dir / "DANGLING");
  WriteFile(dir / "PLAIN.TXT", "plain");

  EXPECT_TRUE(IsLink("C:\\LIST.TXT"));
  EXPECT_TRUE(IsLink("C:\\DANGLING"));
  EXPECT_FALSE(IsLink("C:\\PLAIN.TXT"));
  EXPECT_FALSE(IsLink("C:\\ABSENT"));

  Handle h = kNoHandle;
  EXPECT_EQ(OpenNoLink("C:\\DANGLING", kReadWrite, h), kAccessDenied);
  EXPECT_FALSE(fs::exists(dir / "NOWHERE"));
  ASSERT_EQ(OpenNoLink("C:\\PLAIN.TXT", kReadWrite, h), kOk);
  EXPECT_EQ(Close(h), kOk);
  EXPECT_EQ(Open("C:\\DIRLINK\\KEEP.TXT", kRead, h), kOk);  // links among directories work
  EXPECT_EQ(Close(h), kOk);

  EXPECT_EQ(SetAttributes("C:\\LIST.TXT", 0), kAccessDenied);
  EXPECT_EQ(fs::status(dir / "SYSOP/KEEP.TXT").permissions(), fs::perms(0444));

  // Deleting the link to SYSOP succeeds, while deleting SYSOP itself is refused at the end: the
  // entry at the name decides, not what it leads to.
  EXPECT_EQ(Delete("C:\\DIRLINK"), kOk);
  EXPECT_EQ(Delete("C:\\LIST.TXT"), kOk);
  EXPECT_EQ(Delete("C:\\DANGLING"), kOk);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "DIRLINK")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "LIST.TXT")));
  EXPECT_EQ(ReadFile(dir / "SYSOP/KEEP.TXT"), "kept");
  EXPECT_EQ(Delete("C:\\SYSOP"), kAccessDenied);
}

TEST_F(DosTest, CurrentDriveAndDirectory) {
  std::filesystem::create_directories(dir / "WC/NODE1");
  // ChangeDirectory moves the whole process, so the old directory is kept and restored at the end,
  // before the temporary one goes away.
  auto cwd = std::filesystem::current_path();
  ASSERT_EQ(ChangeDirectory("C:\\WC\\NODE1"), kOk);
  // 2 is C, counted from 0 = A.
  EXPECT_EQ(CurrentDrive(), 2);
  std::string d;
  EXPECT_EQ(CurrentDirectory(0, d), kOk);
  EXPECT_EQ(d, "WC\\NODE1");
  WriteFile(dir / "WC/NODE1/HERE.TXT", "");
  EXPECT_TRUE(FileExists("C:HERE.TXT"));  // drive-relative names the current directory
  std::filesystem::current_path(cwd);
}

TEST_F(DosTest, InjectedFaults) {
  Handle h;
  ASSERT_EQ(Create("C:\\F.DAT", 0, h), kOk);
  uint16_t done;
  // The counters run on through the whole process; without this, writes of earlier tests would be
  // in the total.
  ResetCounters();
  // `after` = 1 lets "a" through and fails "b". The fault is then used up, so "c" is written,
  // directly after "a" because the failed write did not move the position.
  InjectFault(Fault{FaultOp::kWrite, 1, FaultKind::kError, kWriteFault, false});
  EXPECT_EQ(Write(h, "a", 1, done), kOk);
  EXPECT_EQ(Write(h, "b", 1, done), kWriteFault);
  EXPECT_EQ(Write(h, "c", 1, done), kOk);  // one-shot
  ClearFaults();
  InjectFault(Fault{FaultOp::kWrite, 0, FaultKind::kDiskFull, 0, true});
  EXPECT_EQ(Write(h, "d", 1, done), kOk);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(Write(h, "e", 1, done), kOk);
  EXPECT_EQ(done, 0);  // sticky
  ClearFaults();
  InjectFault(Fault{FaultOp::kCommit, 0, FaultKind::kError, kGeneralFailure, false});
  EXPECT_EQ(Commit(h), kGeneralFailure);
  // Failed and disk-full calls count too: "a" to "e" make 5 writes, though only "ac" reaches the
  // file.
  EXPECT_EQ(CallCounters().writes, 5);
  EXPECT_EQ(CallCounters().commits, 1);
  Close(h);
  EXPECT_EQ(ReadFile(dir / "F.DAT"), "ac");
}

}  // namespace
}  // namespace quillon::platform::dos
