// Tests of the program launcher with swap: the image through EMS and the swap file, the
// choice of medium, the child's start and command line, the exit chain and the emergency
// exits.
#include "platform/swap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/ems.h"
#include "platform/heap.h"
#include "platform/runtime.h"
#include "platform/testing.h"

namespace quillon::platform::swap {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// 300,000 is 9 file blocks of 32,768 or 18 EMS pages of 16,384, with 5,088 bytes over in both
// cases, so a swap of the whole arena ends in a short block on either medium.
constexpr size_t kArena = 300000;   // not a multiple of either block size
constexpr char kSwapFile[] = "SETTLEDL.$$$";
constexpr char kChild[] = "child.sh";

// Records what it was given and what it found; run from the test's directory.
constexpr char kChildScript[] =
    "#!/bin/sh\n"
    "printf '%s' \"$#\" > args.count\n"
    "printf '%s' \"$1\" > args.1\n"
    "if [ -f 'SETTLEDL.$$$' ]; then stat -c %a 'SETTLEDL.$$$' > swapfile.mode;"
    " else printf none > swapfile.mode; fi\n"
    "pwd > child.cwd\n"
    "printf '%s' \"$QUILLON_SWAP_TEST_MARK\" > child.env\n";

std::vector<uint8_t> Image() {
  std::vector<uint8_t> bytes(heap::ArenaSize());
  heap::CopyOut(0, bytes.data(), bytes.size());
  return bytes;
}

uint64_t Checksum(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::vector<uint8_t>& SeenWhileOut() {
  static std::vector<uint8_t> seen;
  return seen;
}
// Runs inside ExecSwapped between the child's end and the restore, also when the child could not
// be started. The copy taken there shows the fill pattern in the region and the untouched bytes
// after it.
void RecordWhileOut() { SeenWhileOut() = Image(); }

class SwapTest : public ::testing::Test {
 protected:
  // The order matters. The directory changes first because the child script, its output and the
  // swap file are named relative to it; short relative names also stay within the launcher's
  // limits of 63 and 79 characters however long the temporary path is. ResetSwapForTests clears
  // the hook, so the hook is set after it.
  void SetUp() override {
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    home_ = here;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    ResetSwapForTests();
    dos::ClearFaults();
    ems::Configure(0);
    heap::Reset(kArena);
    // Every byte of the arena differs from its neighbours, free space included, and some
    // blocks are live so that the heap's top is inside the arena.
    std::vector<uint8_t> noise(kArena);
    // A linear congruential generator with a fixed seed, so the bytes are the same in each run.
    // Its lowest eight bits repeat every 256 steps, so the byte is taken from bits 16 to 23.
    uint32_t x = 12345;
    for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    heap::CopyIn(0, noise.data(), noise.size());
    // The requests add up to 61,077 bytes, and freeing the 77-byte block leaves a hole below the
    // top that the swap must carry like the live blocks. blocks_[2] dangles from then on.
    for (size_t size : {1000u, 40000u, 77u, 20000u}) blocks_.push_back(heap::Allocate(size));
    heap::Free(blocks_[2]);
    WriteFile(dir_ / kChild, kChildScript);
    ::chmod((dir_ / kChild).c_str(), 0755);
    SeenWhileOut().clear();
    SetSwappedOutHook(RecordWhileOut);
  }
  void TearDown() override {
    // This comes before the change of directory: a swap file still in use is deleted by its
    // relative name, which leads here only while the process is in this directory.
    ResetSwapForTests();
    dos::ClearFaults();
    ems::Configure(0);
    heap::Reset(heap::kDefaultSize);
    ::unsetenv("QUILLON_SWAP_TEST_MARK");
    ASSERT_EQ(::chdir(home_.c_str()), 0);
  }

  bool ChildRan() const { return dos::FileExists(dir_ / "args.count"); }
  size_t Region() const { return static_cast<size_t>(HeapTopPlus(65536) - heap::ArenaStart()); }

  // Runs the recording child with the image out and checks that it comes back exactly
  // and that the arena held only the fill pattern meanwhile.
  void RunAndCheckImage(std::string_view command_line = "hello", size_t region = 0) {
    std::vector<uint8_t> before = Image();
    EXPECT_EQ(ExecSwapped(kChild, command_line), 0);
    EXPECT_TRUE(ChildRan());
    EXPECT_EQ(Checksum(Image()), Checksum(before));
    EXPECT_TRUE(Image() == before);
    ASSERT_EQ(SeenWhileOut().size(), kArena);
    // Zero stands for the usual region. A test that gave InitSwap another bound has to pass its
    // own size, else the loop would look for the fill pattern in the wrong number of bytes.
    if (region == 0) region = Region();
    for (size_t i = 0; i < region; ++i) {
      ASSERT_EQ(SeenWhileOut()[i], kSwappedOutFill) << "byte " << i << " stayed while out";
    }
    EXPECT_TRUE(std::equal(SeenWhileOut().begin() + static_cast<ptrdiff_t>(region),
                           SeenWhileOut().end(), before.begin() + static_cast<ptrdiff_t>(region)))
        << "bytes past the region were touched";
  }

  TempDir dir_;
  std::string home_;
  std::vector<void*> blocks_;
};

TEST_F(SwapTest, DiskImageComesBackAndTheSwapFileLivesOnlyUntilDoneSwap) {
  SetUseEms(true);  // no driver: the disk
  ::setenv("QUILLON_SWAP_TEST_MARK", "inherited", 1);
  ASSERT_GT(Region(), 3u * 32768u);
  ASSERT_TRUE(InitSwap(HeapTopPlus(65536), kSwapFile));
  EXPECT_EQ(MediumName(), "DISK");
  EXPECT_TRUE(SwapInUse());
  struct stat st;
  ASSERT_EQ(::stat((dir_ / kSwapFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunAndCheckImage();
  EXPECT_EQ(ReadFile(dir_ / "swapfile.mode"), "600\n");
  EXPECT_EQ(ReadFile(dir_ / "child.env"), "inherited");
  EXPECT_EQ(ReadFile(dir_ / "child.cwd"), dir_.path().substr(0, dir_.path().size() - 1) + "\n");
  ASSERT_EQ(::stat((dir_ / kSwapFile).c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), Region());

  // A second run with the same medium.
  ::unlink((dir_ / "args.count").c_str());
  // TransferFile seeks to 0 before each save and each restore, so this run overwrites the first
  // image in place and needs no new InitSwap. With args.count removed, ChildRan speaks of this run
  // alone.
  RunAndCheckImage("again");

  DoneSwap();
  EXPECT_FALSE(SwapInUse());
  EXPECT_FALSE(dos::FileExists(dir_ / kSwapFile));
}

// A link, or another name of someone's file, where the swap file goes: the image goes into
// a new file of the owner's alone, and what the old entry pointed to is never written to,
// narrowed or erased.
TEST_F(SwapTest, TheSwapFileIsMadeNewWhateverStoodAtItsName) {
  WriteFile(dir_ / "ALLUSERS.DAT", "the sysop's users");
  ::chmod((dir_ / "ALLUSERS.DAT").c_str(), 0644);
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    if (hard) {
      ASSERT_EQ(::link((dir_ / "ALLUSERS.DAT").c_str(), (dir_ / kSwapFile).c_str()), 0);
    } else {
      ASSERT_EQ(::symlink((dir_ / "ALLUSERS.DAT").c_str(), (dir_ / kSwapFile).c_str()), 0);
    }
    ASSERT_TRUE(InitSwap(HeapTopPlus(65536), kSwapFile));
    struct stat st;
    // lstat looks at the entry itself: a symbolic link left in place would fail S_ISREG, and a
    // hard link to the old file would show a link count of 2.
    ASSERT_EQ(::lstat((dir_ / kSwapFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::unlink((dir_ / "args.count").c_str());
    RunAndCheckImage();
    DoneSwap();
    EXPECT_NE(::lstat((dir_ / kSwapFile).c_str(), &st), 0);
    EXPECT_EQ(ReadFile(dir_ / "ALLUSERS.DAT"), "the sysop's users");
    ASSERT_EQ(::stat((dir_ / "ALLUSERS.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST_F(SwapTest, EmsImageComesBackWithoutASwapFileAndTheCallersMappingKept) {
  ems::Configure(1 << 20);
  uint16_t unallocated = 0, total = 0;
  ASSERT_EQ(ems::PageCounts(unallocated, total), ems::kOk);
  // The caller has a page of its own in the frame; the launcher must leave it there.
  uint16_t own = 0, frame = 0;
  ASSERT_EQ(ems::Allocate(1, own), ems::kOk);
  ASSERT_EQ(ems::PageFrame(frame), ems::kOk);
  ASSERT_EQ(ems::Map(own, 0, 0), ems::kOk);
  uint8_t* page0 = ems::FrameAddress(frame);
  std::fill(page0, page0 + 16, uint8_t{0x5A});

  SetUseEms(true);
  ASSERT_TRUE(InitSwap(HeapTopPlus(65536), kSwapFile));
  EXPECT_EQ(MediumName(), "EMS");
  EXPECT_FALSE(dos::FileExists(dir_ / kSwapFile));
  uint16_t during = 0;
  ems::PageCounts(during, total);
  // The region is rounded up to whole pages, and the 1 is the caller's own page. A region of
  // 126,613 bytes, for example, takes (126,613 + 16,383) / 16,384 = 8 pages.
  EXPECT_EQ(during, unallocated - 1 - (Region() + 16383) / 16384);

  RunAndCheckImage();
  EXPECT_EQ(ReadFile(dir_ / "swapfile.mode"), "none");
  // TransferEms maps its pages at physical page 0, the very place the caller's page occupies. The
  // marker bytes are visible again only because the context is saved before the first mapping and
  // restored after the last.
  EXPECT_EQ(page0[0], 0x5A);
  EXPECT_EQ(page0[15], 0x5A);

  DoneSwap();
  EXPECT_FALSE(SwapInUse());
  uint16_t after = 0;
  ems::PageCounts(after, total);
  EXPECT_EQ(after, unallocated - 1);
}

TEST_F(SwapTest, TheMediumFollowsTheFlagTheDriverAndTheFreeSpace) {
  struct Case {
    const char* what;
    uint64_t ems_bytes;
    bool use_ems;
    bool withhold_frame;
    int64_t free_space;  // -1: the real drive
    bool ready;
    const char* medium;
  };
  const size_t region = Region();
  // InitSwap wants more free bytes than the region has, not just as many: a region of 126,613
  // bytes is refused with 126,613 free and accepted with 126,614. The table has a case on each
  // side.
  const auto exact = static_cast<int64_t>(region);
  const Case cases[] = {
      {"EMS large enough", 1 << 20, true, false, -1, true, "EMS"},
      {"EMS not wanted", 1 << 20, false, false, -1, true, "DISK"},
      {"EMS too small", 16384, true, false, -1, true, "DISK"},
      {"no page frame", 1 << 20, true, true, -1, true, "DISK"},
      {"no EMS, one byte more than the region free", 0, true, false, exact + 1, true, "DISK"},
      {"no EMS, exactly the region free", 0, true, false, exact, false, ""},
      {"no EMS, no disk", 0, true, false, 0, false, ""},
      {"no page frame, no disk", 1 << 20, true, true, exact, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetSwapForTests();
    SetSwappedOutHook(RecordWhileOut);
    ems::Configure(c.ems_bytes);
    ems::WithholdPageFrame(c.withhold_frame);
    SetUseEms(c.use_ems);
    OverrideFreeSpace(c.free_space);
    EXPECT_EQ(InitSwap(HeapTopPlus(65536), kSwapFile), c.ready);
    EXPECT_EQ(SwapInUse(), c.ready);
    // MediumName answers DISK even when nothing is in use, so it says something only after a
    // successful InitSwap.
    if (c.ready) {
      EXPECT_EQ(MediumName(), c.medium);
    }
    EXPECT_EQ(dos::FileExists(dir_ / kSwapFile), c.ready && std::string(c.medium) == "DISK");
    uint16_t unallocated = 0, total = 0;
    // When the page frame is withheld, the pages have been allocated already and must be freed
    // before InitSwap turns to the disk. A leak would show here as fewer unallocated pages than
    // the total.
    if (ems::PageCounts(unallocated, total) == ems::kOk && MediumName() != "EMS") {
      EXPECT_EQ(unallocated, total) << "pages left allocated";
    }
    if (!c.ready) {
      EXPECT_EQ(ExecSwapped(kChild, "x"), 1);
      EXPECT_FALSE(ChildRan());
    }
    DoneSwap();
    EXPECT_FALSE(dos::FileExists(dir_ / kSwapFile));
  }
}

TEST_F(SwapTest, InitSwapRefusesASecondMediumAnEmptyRegionAndALongName) {
  EXPECT_FALSE(InitSwap(heap::ArenaStart(), kSwapFile));
  EXPECT_FALSE(InitSwap(HeapTopPlus(100), ""));
  EXPECT_FALSE(InitSwap(HeapTopPlus(100), std::string(76, 'S') + ".$$$"));
  EXPECT_FALSE(SwapInUse());
  ASSERT_TRUE(InitSwap(HeapTopPlus(100), kSwapFile));
  EXPECT_FALSE(InitSwap(HeapTopPlus(100), "OTHER.$$$"));
  EXPECT_FALSE(dos::FileExists(dir_ / "OTHER.$$$"));
  DoneSwap();
}

TEST_F(SwapTest, TheSwapFileGoesToTheDriveItsNameGives) {
  TempDir other;
  ::setenv("QUILLON_DRIVE_Q", other.path().c_str(), 1);
  ASSERT_TRUE(InitSwap(HeapTopPlus(100), "Q:\\SWAP.$$$"));
  EXPECT_TRUE(dos::FileExists(other / "SWAP.$$$"));
  RunAndCheckImage("x", static_cast<size_t>(HeapTopPlus(100) - heap::ArenaStart()));
  DoneSwap();
  EXPECT_FALSE(dos::FileExists(other / "SWAP.$$$"));
  ::unsetenv("QUILLON_DRIVE_Q");
  // A drive that is not there has no free space to give.
  EXPECT_FALSE(InitSwap(HeapTopPlus(100), "Q:\\SWAP.$$$"));
  // The character 1 is no drive letter, so the free space comes back as -1, which is less than the
  // size of any region.
  EXPECT_FALSE(InitSwap(HeapTopPlus(100), "1:SWAP.$$$"));
}

TEST_F(SwapTest, HeapTopPlusStopsAtTheArenasEnd) {
  const uint8_t* end = heap::ArenaStart() + heap::ArenaSize();
  EXPECT_EQ(HeapTopPlus(0), heap::Top());
  EXPECT_EQ(HeapTopPlus(100), heap::Top() + 100);
  EXPECT_EQ(HeapTopPlus(UINT32_MAX), end);
  ASSERT_TRUE(InitSwap(HeapTopPlus(UINT32_MAX), kSwapFile));  // the whole arena
  RunAndCheckImage("whole", kArena);
  DoneSwap();
}

TEST_F(SwapTest, AFailedSaveRunsNothingAndChangesNothing) {
  struct Case {
    const char* what;
    bool ems;
  };
  for (const Case c : {Case{"disk write fails", false}, Case{"EMS mapping fails", true}}) {
    SCOPED_TRACE(c.what);
    ResetSwapForTests();
    dos::ClearFaults();
    ems::Configure(c.ems ? 1 << 20 : 0);
    SetUseEms(true);
    ASSERT_TRUE(InitSwap(HeapTopPlus(65536), kSwapFile));
    if (c.ems) {
      // The region takes more than two pages, so the first two mappings pass and the save breaks
      // off in the middle.
      ems::FailMappingAfter(2);
    } else {
      dos::Fault f;
      f.op = dos::FaultOp::kWrite;
      f.after = 1;
      dos::InjectFault(f);
    }
    std::vector<uint8_t> before = Image();
    // The save only reads the arena and the fill comes after it, so ExecSwapped can return at once
    // with nothing to restore.
    EXPECT_EQ(ExecSwapped(kChild, "x"), 1);
    EXPECT_FALSE(ChildRan());
    EXPECT_TRUE(Image() == before);
    EXPECT_TRUE(SeenWhileOut().empty());
    DoneSwap();
  }
  // The save asks for no flush (nothing reads the file but this process, and it is worth
  // nothing after a crash): a flush that would fail stops nothing, and the image comes back.
  ResetSwapForTests();
  ASSERT_TRUE(InitSwap(HeapTopPlus(65536), kSwapFile));
  dos::Fault f;
  f.op = dos::FaultOp::kCommit;
  dos::InjectFault(f);
  dos::ResetCounters();
  std::vector<uint8_t> before = Image();
  EXPECT_EQ(ExecSwapped(kChild, "x"), 0);
  EXPECT_TRUE(ChildRan());
  EXPECT_TRUE(Image() == before);
  EXPECT_EQ(dos::CallCounters().commits, 0);
  dos::ClearFaults();
  DoneSwap();
}

TEST_F(SwapTest, AFailedStartGivesTheDosErrorAndTheImageBack) {
  ::mkdir((dir_ / "adir").c_str(), 0755);
  WriteFile(dir_ / "plain.txt", "not a program\n");
  ::chmod((dir_ / "plain.txt").c_str(), 0644);
  const std::string long_path = "./" + std::string(59, 'x') + ".sh";  // 63 + 1 characters
  ASSERT_EQ(long_path.size(), 64u);
  WriteFile(dir_ / long_path.substr(2), kChildScript);
  ::chmod((dir_ / long_path.substr(2)).c_str(), 0755);
  struct Case {
    std::string program;
    uint16_t error;
  };
  // The empty name is refused before any start. When the host answers ENOENT, RunChild looks for
  // the directory: if it exists the file is missing, otherwise the path is. A directory and a file
  // without execute permission both give EACCES. The long path names a runnable script, so its
  // refusal is due to length alone.
  const Case cases[] = {
      {"", dos::kFileNotFound},
      {"missing.exe", dos::kFileNotFound},
      {"nodir/child.sh", dos::kPathNotFound},
      {"adir", dos::kAccessDenied},
      {"plain.txt", dos::kAccessDenied},
      {long_path, dos::kPathNotFound},  // never cut to 63 characters
  };
  SetUseEms(false);
  ASSERT_TRUE(InitSwap(HeapTopPlus(65536), kSwapFile));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<uint8_t> before = Image();
    EXPECT_EQ(ExecSwapped(c.program, "x"), c.error);
    EXPECT_TRUE(Image() == before);
    EXPECT_FALSE(ChildRan());
  }
  // The same script under a 63-character path runs.
  std::string fits = "./" + std::string(58, 'x') + ".sh";
  ASSERT_EQ(fits.size(), 63u);
  ::rename((dir_ / long_path.substr(2)).c_str(), (dir_ / fits.substr(2)).c_str());
  EXPECT_EQ(ExecSwapped(fits, "x"), 0);
  EXPECT_TRUE(ChildRan());
  DoneSwap();
}

TEST_F(SwapTest, RefusedShrinkRunsNothingAndRestores) {
  ASSERT_TRUE(InitSwap(HeapTopPlus(65536), kSwapFile));
  RefuseShrink(true);
  std::vector<uint8_t> before = Image();
  // The save succeeds, then the fill, the child and the hook are skipped while the restore still
  // runs. The result stays at its initial 1, the same value as for a failed save.
  EXPECT_EQ(ExecSwapped(kChild, "x"), 1);
  EXPECT_FALSE(ChildRan());
  EXPECT_TRUE(Image() == before);
  DoneSwap();
}

TEST_F(SwapTest, TheCommandLineArrivesAsOneArgumentByteForByte) {
  struct Case {
    std::string line;
    std::string count;
    std::string arrives;
  };
  // A shell would run the touch commands in here, and the files they would make are looked for at
  // the end. At 113 characters the line is under the cut at 126, so it has to arrive whole.
  const std::string hostile =
      "/C SCANFILE C:\\UP\\a;touch pwned1|touch pwned2&touch pwned3`touch pwned4`"
      "$(touch pwned5)'q\"r \\$HOME *  two  spaces";
  const std::string longer(130, 'L');
  // An empty line adds no argv entry, so the script counts 0 and its $1 is empty; a single space
  // is not empty and counts as 1. The 130 letters lose their last 4.
  const Case cases[] = {
      {hostile, "1", hostile},
      {longer, "1", longer.substr(0, 126)},
      {"", "0", ""},
      {" ", "1", " "},
  };
  ASSERT_TRUE(InitSwap(HeapTopPlus(65536), kSwapFile));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ::unlink((dir_ / "args.count").c_str());
    EXPECT_EQ(ExecSwapped(kChild, c.line), 0);
    EXPECT_EQ(ReadFile(dir_ / "args.count"), c.count);
    EXPECT_EQ(ReadFile(dir_ / "args.1"), c.arrives);
  }
  for (int i = 1; i <= 5; ++i) {
    EXPECT_FALSE(dos::FileExists(dir_ / ("pwned" + std::to_string(i)))) << i;
  }
  DoneSwap();
}

// --- The exit chain and the emergency exits (in forked children) -----------------------

void PreviousHandler() { WriteFile("previous.ran", "yes"); }

TEST_F(SwapTest, AProgramEndingThroughTheExitChainRemovesItsSwapFile) {
  // rt::Halt ends the process, so the chain runs in a fork. The child inherits the working
  // directory, and the parent judges by the exit code and the files left there.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rt::SetExitProcedure(PreviousHandler);
    InstallExitHandler();
    InstallExitHandler();  // once is enough
    if (!InitSwap(HeapTopPlus(65536), kSwapFile) || !dos::FileExists(kSwapFile)) ::_exit(99);
    rt::Halt(7);  // as a fatal error ends the program
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_FALSE(dos::FileExists(dir_ / kSwapFile));
  EXPECT_EQ(ReadFile(dir_ / "previous.ran"), "yes");  // reinstated and run after ours
}

rt::ExitProc g_after_ours = nullptr;
// Reinstates the next handler before its own work, as ExitHandler does, so the chain moves on.
// Each run adds one x, so a second run would leave xx and fail the test.
void LaterHandler() {
  rt::SetExitProcedure(g_after_ours);
  WriteFile("later.ran", ReadFile("later.ran") + "x");
}

// A handler another module put in front after ours, then installing ours again (the
// program's start-up and each scan do): every handler runs once and the chain ends.
TEST_F(SwapTest, InstallingAgainBehindAnotherHandlerKeepsTheChainStraight) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rt::SetExitProcedure(PreviousHandler);
    InstallExitHandler();
    g_after_ours = rt::ExitProcedure();
    rt::SetExitProcedure(LaterHandler);
    // LaterHandler is in front now, so a look at the front alone would not find ours; the
    // handler_installed flag does. Installing anew would store LaterHandler as previous_exit while
    // g_after_ours leads back to ExitHandler, which is a circle. The chain stays LaterHandler,
    // ExitHandler, PreviousHandler.
    InstallExitHandler();
    if (!InitSwap(HeapTopPlus(65536), kSwapFile)) ::_exit(99);
    rt::Halt(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_FALSE(dos::FileExists(dir_ / kSwapFile));
  EXPECT_EQ(ReadFile(dir_ / "later.ran"), "x");
  EXPECT_EQ(ReadFile(dir_ / "previous.ran"), "yes");
}

// Serves as the hook, so it cuts the file after the save and before the restore. The first read
// then gets at most 100 of the 32,768 bytes asked for, and TransferFile treats the short count as
// a failure.
void TruncateSwapFile() { ::truncate(kSwapFile, 100); }

TEST_F(SwapTest, EmergencyExitsWhenTheImageCannotComeBack) {
  struct Case {
    const char* what;
    bool ems;
    int code;
  };
  const Case cases[] = {
      {"memory not given back", false, 255},
      {"EMS mapping fails while restoring", true, 253},
      {"swap-file read fails", false, 254},
      {"swap-file read comes short", false, 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string what = c.what;
    // EXPECT_EXIT runs the block in a child process, so launcher state set there does not reach
    // the next case. The save maps each page once, so allowing as many mappings as the region has
    // pages, 8 for 126,613 bytes, lets it finish and fails the first mapping of the restore.
    EXPECT_EXIT(
        {
          ems::Configure(c.ems ? 1 << 20 : 0);
          SetUseEms(true);
          if (!InitSwap(HeapTopPlus(65536), kSwapFile)) ::_exit(99);
          if (what == "memory not given back") RefuseGrowBack(true);
          if (c.ems) ems::FailMappingAfter(static_cast<int64_t>((Region() + 16383) / 16384));
          if (what == "swap-file read fails") {
            // The save only writes to the file, so a read fault first strikes in the restore.
            dos::Fault f;
            f.op = dos::FaultOp::kRead;
            f.error = dos::kReadFault;
            dos::InjectFault(f);
          }
          if (what == "swap-file read comes short") SetSwappedOutHook(TruncateSwapFile);
          ExecSwapped(kChild, "x");
          ::_exit(0);  // came back: the wrong outcome
        },
        ::testing::ExitedWithCode(c.code), "");
    // The child ran before each exit; nothing cleaned up after it.
    EXPECT_TRUE(ChildRan());
    ::unlink((dir_ / "args.count").c_str());
    // With EMS no swap file was made; with the disk the file is left because _exit bypasses
    // DoneSwap.
    if (!c.ems) {
      EXPECT_TRUE(dos::FileExists(dir_ / kSwapFile));
    }
    ::unlink((dir_ / kSwapFile).c_str());
  }
}

}  // namespace
}  // namespace quillon::platform::swap
