// Tests of the upload scan: SCANFILE.BAT found, run through the command interpreter with
// SETTLEDL swapped out to EMS or disk, hostile file names, and the verdict read back.
#include "programs/settledl/upload_scan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dos.h"
#include "platform/ems.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "platform/swap.h"
#include "programs/settledl/settledl_test_util.h"

namespace quillon::settledl {
namespace {

namespace fs = std::filesystem;
namespace screen = platform::screen;
namespace swap = platform::swap;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// Records what it was given and where, whether the swap file was there meanwhile, and
// judges: a name with BAD fails, one with DIZ gets a description file.
const char kScanScript[] =
    "printf '%s\\n' \"$#\" \"$@\" >> ARGS.TXT\n"
    "pwd > PWD.TXT\n"
    "if [ -e 'SETTLEDL.$$$' ]; then echo swap-file >> SEEN.TXT; fi\n"
    "case \"$1\" in *BAD*) : > SCANFILE.BAD ;; esac\n"
    "case \"$1\" in *DIZ*) printf 'Unpacked text\\r\\n' > FILE_ID.DIZ ;; esac\n";

// What the local screen and the console looked like while the child ran.
std::string g_row13_swapped_out;
bool g_port_released = false;
void NoteSwappedOut() {
  if (g_row13_swapped_out.empty()) g_row13_swapped_out = screen::RowText(13);
  g_port_released = door::Console().port() == nullptr;
}

std::string Trimmed(const std::string& row) {
  size_t end = row.find_last_not_of(' ');
  return end == std::string::npos ? "" : row.substr(0, end + 1);
}

// A row holding `text` from `column` on and nothing else.
std::string RowWith(int column, const std::string& text) {
  return std::string(static_cast<size_t>(column - 1), ' ') + text;
}

class ScanTest : public CallerFixture {
 protected:
  void SetUp() override {
    CallerFixture::SetUp();
    saved_cwd_ = fs::current_path();
    saved_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    swap::ResetSwapForTests();
    // Handlers earlier tests left in the chain would hand control back and forth at exit.
    platform::rt::SetExitProcedure(nullptr);
    platform::ems::Configure(0);
    swap::SetSwappedOutHook(NoteSwappedOut);
    g_row13_swapped_out.clear();
    g_port_released = false;
    setenv("COMSPEC", QUILLON_COMMAND_PATH, 1);
    setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
    fs::current_path(start.path());
    // SETTLEDL's first step: the start directory and the launcher's exit clean-up.
    NoteStartDirectory();
    swap::InstallExitHandler();
  }
  void TearDown() override {
    swap::ResetSwapForTests();
    platform::rt::SetExitProcedure(nullptr);
    platform::ems::Configure(0);
    unsetenv("COMSPEC");
    setenv("PATH", saved_path_.c_str(), 1);
    fs::current_path(saved_cwd_);
    CallerFixture::TearDown();
  }
  // An uploaded file in the upload directory; its host path as the log gives it.
  std::string Upload(const std::string& name) {
    WriteFile(up / name, "data");
    return up / name;
  }
  bool InNode(const std::string& name) { return fs::exists(dir / name); }
  // Plays the run's part after the database add, so the next file starts clean.
  void EraseResults() {
    for (const char* name : {"SCANFILE.BAD", "FILE_ID.DIZ", "ARGS.TXT", "SEEN.TXT"}) {
      fs::remove(dir / name);
    }
  }

  TempDir start, bin, up;
  fs::path saved_cwd_;
  std::string saved_path_;
};

TEST_F(ScanTest, NoBatchAnywhereRunsNothingAndLeavesTheDirectory) {
  WriteFile(start / "STRAY.DIZ", "x");  // in the current directory, not the node's
  ScanResult result = RunUploadScan(Upload("A.ZIP"));
  EXPECT_FALSE(result.failed);
  EXPECT_TRUE(result.desc.found);
  EXPECT_EQ(result.desc.name, "STRAY.DIZ");
  EXPECT_TRUE(fs::equivalent(fs::current_path(), start.path()));
  EXPECT_EQ(Trimmed(screen::RowText(13)), "");
  // A SCANFILE.BAD left in the node directory marks the file all the same.
  WriteFile(dir / "SCANFILE.BAD", "");
  EXPECT_TRUE(RunUploadScan(Upload("A.ZIP")).failed);
}

TEST_F(ScanTest, DiskSwapHostileNamesArriveAsOneArgumentAndNothingElseRuns) {
  WriteFile(bin / "scanfile.bat", kScanScript);
  const std::string names[] = {
      "GOOD.ZIP",
      "IS_BAD.ZIP",
      "HAS_DIZ.ZIP",
      "a;touch${IFS}MARK_SEMI;BAD.ZIP",
      "a&touch${IFS}MARK_AMP&.ZIP",
      "a|touch${IFS}MARK_PIPE|DIZ.ZIP",
      "`touch${IFS}MARK_TICK`.ZIP",
      "$(touch${IFS}MARK_DOLLAR).ZIP",
      "'\"quoted'\"BAD.ZIP",
      "a>MARK_REDIRECT.ZIP",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = Upload(name);
    ScanResult result = RunUploadScan(path);
    EXPECT_EQ(ReadFile(dir / "ARGS.TXT"), "1\n" + path + "\n");
    EXPECT_EQ(ReadFile(dir / "SEEN.TXT"), "swap-file\n");
    EXPECT_EQ(result.failed, name.find("BAD") != std::string::npos);
    EXPECT_EQ(result.desc.found, name.find("DIZ") != std::string::npos);
    if (result.desc.found) {
      EXPECT_EQ(result.desc.name, "FILE_ID.DIZ");
      EXPECT_EQ(ReadDescFile(result.desc.name), "Unpacked text\r");
    }
    EXPECT_FALSE(InNode("SETTLEDL.$$$"));
    EraseResults();
  }
  // The node directory is current from the first scan on; the batch file ran there.
  EXPECT_TRUE(fs::equivalent(fs::current_path(), dir.path()));
  EXPECT_TRUE(fs::equivalent(ReadFile(dir / "PWD.TXT").substr(0, dir.path().size() - 1),
                             dir.path()));
  // Nothing but the scan ran: no file a command in a name would have made, anywhere.
  for (const TempDir* where : {&dir, &start, &bin}) {
    for (const auto& entry : fs::directory_iterator(where->path())) {
      EXPECT_EQ(entry.path().filename().string().find("MARK"), std::string::npos)
          << entry.path();
    }
  }
  size_t uploads = 0;
  for (const auto& entry : fs::directory_iterator(up.path())) {
    EXPECT_NE(std::find(std::begin(names), std::end(names), entry.path().filename()),
              std::end(names))
        << entry.path();
    ++uploads;
  }
  EXPECT_EQ(uploads, std::size(names));
  EXPECT_EQ(Trimmed(g_row13_swapped_out), RowWith(22, "Swapping to DISK Please stand by..."));
  EXPECT_EQ(Trimmed(screen::RowText(13)), RowWith(20, "Swapping from DISK Please stand by..."));
  EXPECT_EQ(screen::At(13, 20).attr, 15);
}

TEST_F(ScanTest, EmsSwapLeavesNoSwapFile) {
  platform::ems::Configure(4u << 20);
  WriteFile(bin / "SCANFILE.BAT", kScanScript);
  ScanResult result = RunUploadScan(Upload("X_BAD.ZIP"));
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(ReadFile(dir / "ARGS.TXT"), "1\n" + up / "X_BAD.ZIP" + "\n");
  EXPECT_FALSE(InNode("SEEN.TXT"));
  EXPECT_EQ(Trimmed(g_row13_swapped_out), RowWith(22, "Swapping to EMS Please stand by..."));
  EXPECT_EQ(Trimmed(screen::RowText(13)), RowWith(20, "Swapping from EMS Please stand by..."));
  EXPECT_FALSE(swap::SwapInUse());
}

TEST_F(ScanTest, NoSwapSpaceRunsNothingAndTheFileIsJudgedBySCANFILEBAD) {
  WriteFile(bin / "SCANFILE.BAT", kScanScript);
  swap::OverrideFreeSpace(0);
  WriteFile(dir / "SCANFILE.BAD", "");
  ScanResult result = RunUploadScan(Upload("GOOD.ZIP"));
  EXPECT_TRUE(result.failed);
  EXPECT_FALSE(InNode("ARGS.TXT"));
  EXPECT_FALSE(InNode("SETTLEDL.$$$"));
  EXPECT_EQ(Trimmed(screen::RowText(15)), RowWith(20, "Unable to allocate swap space"));
  EXPECT_EQ(screen::At(15, 20).attr, 15);
  EXPECT_EQ(Trimmed(screen::RowText(13)), "");
}

TEST_F(ScanTest, ComspecUnsetRunsNothingAndTheFileIsJudgedBySCANFILEBAD) {
  WriteFile(bin / "SCANFILE.BAT", kScanScript);
  unsetenv("COMSPEC");
  EXPECT_FALSE(RunUploadScan(Upload("IS_BAD.ZIP")).failed);
  EXPECT_FALSE(InNode("ARGS.TXT"));
  EXPECT_FALSE(InNode("SETTLEDL.$$$"));
  WriteFile(dir / "SCANFILE.BAD", "");
  EXPECT_TRUE(RunUploadScan(Upload("GOOD.ZIP")).failed);
}

TEST_F(ScanTest, ConsoleClosedForTheScanAndReopenedWithItsSettings) {
  OpenConsole(false);
  WriteFile(bin / "SCANFILE.BAT", kScanScript);
  RunUploadScan(Upload("GOOD.ZIP"));
  EXPECT_TRUE(g_port_released);
  ASSERT_NE(door::Console().port(), nullptr);
  EXPECT_FALSE(door::Console().colour());
  door::Console().Write("after");
  EXPECT_EQ(Received(), "after");
}

TEST_F(ScanTest, BatchFoundInTheCurrentTheStartThenAPathDirectory) {
  // Each copy says where it was found.
  auto batch = [](const std::string& where) {
    return "printf '" + where + "\\n' >> WHICH.TXT\n";
  };
  TempDir other;
  WriteFile(bin / "SCANFILE.BAT", batch("path"));
  WriteFile(start / "SCANFILE.BAT", batch("start"));
  WriteFile(other / "SCANFILE.BAT", batch("current"));
  fs::current_path(other.path());
  RunUploadScan(Upload("A.ZIP"));  // from here on the node directory is current
  RunUploadScan(Upload("A.ZIP"));  // the start directory's, though the interpreter would
                                   // find the PATH one from the node directory
  fs::remove(start / "SCANFILE.BAT");
  RunUploadScan(Upload("A.ZIP"));
  WriteFile(dir / "SCANFILE.BAT", batch("node"));
  RunUploadScan(Upload("A.ZIP"));
  EXPECT_EQ(ReadFile(dir / "WHICH.TXT"), "current\nstart\npath\nnode\n");
}

TEST_F(ScanTest, FatalErrorAfterInitSwapStillRemovesTheSwapFile) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    fs::current_path(dir.path());
    if (!swap::InitSwap(swap::HeapTopPlus(64 * 1024), "SETTLEDL.$$$")) _exit(3);
    if (!fs::exists(dir / "SETTLEDL.$$$")) _exit(4);
    node::FatalError("Scan test");
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(InNode("SETTLEDL.$$$"));
}

class ScanPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    fs::create_directories(root / "NODE1");
  }
  void TearDown() override {
    unsetenv("QUILLON_DRIVE_C");
    unsetenv("QUILLON_DRIVE_D");
    fs::current_path(saved_cwd_);
  }
  TempDir root, other;
  fs::path saved_cwd_;
};

TEST_F(ScanPathTest, LogPathsMadeAbsoluteOnMappedDrives) {
  setenv("QUILLON_DRIVE_D", root.path().c_str(), 1);
  setenv("QUILLON_DRIVE_C", other.path().c_str(), 1);
  fs::current_path(root / "NODE1");  // D:\NODE1
  const struct {
    const char* log;
    const char* absolute;
  } cases[] = {
      {"C:\\UP\\X.ZIP", "C:\\UP\\X.ZIP"},
      {"D:UP\\X.ZIP", "D:\\NODE1\\UP\\X.ZIP"},
      {"d:X.ZIP", "D:\\NODE1\\X.ZIP"},
      {"C:UP\\X.ZIP", "C:\\UP\\X.ZIP"},  // drive C is at its root
      {"UP\\X.ZIP", "D:\\NODE1\\UP\\X.ZIP"},
      {"\\UP\\X.ZIP", "D:\\UP\\X.ZIP"},
      {"/srv/up/X.ZIP", "/srv/up/X.ZIP"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsoluteScanPath(c.log), c.absolute) << c.log;
}

TEST_F(ScanPathTest, LogPathsOutsideEveryMappedDriveStayHostPaths) {
  fs::current_path(root / "NODE1");
  const std::string here = fs::current_path().string();
  EXPECT_EQ(AbsoluteScanPath("X.ZIP"), here + "/X.ZIP");
  EXPECT_EQ(AbsoluteScanPath("UP\\X.ZIP"), here + "/UP/X.ZIP");
  EXPECT_EQ(AbsoluteScanPath("\\UP\\X.ZIP"), "/UP/X.ZIP");
  EXPECT_EQ(AbsoluteScanPath("/srv/X.ZIP"), "/srv/X.ZIP");
}

// Working the path out touches no drive that is not there: a critical error raised on the
// way would be taken by the store's handler as its own and fail the next database call.
TEST_F(ScanPathTest, MakingAPathAbsoluteRaisesNoCriticalError) {
  static int raised = 0;
  raised = 0;
  platform::dos::CriticalHandler previous =
      platform::dos::SetCriticalHandler([](const platform::dos::CriticalError&) {
        ++raised;
        return platform::dos::kFail;
      });
  fs::current_path(root / "NODE1");  // outside every mapped drive
  for (const char* log : {"X.ZIP", "UP\\X.ZIP", "\\UP\\X.ZIP"}) AbsoluteScanPath(log);
  platform::dos::SetCriticalHandler(previous);
  EXPECT_EQ(raised, 0);
}

}  // namespace
}  // namespace quillon::settledl
