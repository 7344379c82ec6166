/*
 * Checks the exit chain, the parameters, record and text files, waiting and the clock. The
 * exit-chain tests use EXPECT_EXIT, which runs the statement in a child process and matches its
 * exit code and standard error. The handlers therefore print short marks there, and the order of
 * the marks is the order of the calls. The other tests run in the test process itself, with a
 * temporary directory for files. File mode, virtual delays and the clock setting outlive a test,
 * so each test that changes one puts it back at its end.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/screen.h"
#include "platform/testing.h"

namespace quillon::platform::rt {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Exit handlers in the documented pattern: save, install, reinstate on the way out.
ExitProc g_saved_a = nullptr, g_saved_b = nullptr;
// Reinstates the saved handler before printing, so the chain has moved on by the time anything
// else happens here.
void HandlerA() {
  SetExitProcedure(g_saved_a);
  std::fputs("A", stderr);
}
// The printed code shows that ExitCode() is already set while handlers run: Halt(3) gives "B3".
void HandlerB() {
  SetExitProcedure(g_saved_b);
  std::fprintf(stderr, "B%d", ExitCode());
}
// Each save must come just before its own install. B then saves HandlerA, and A saves whatever
// stood there before, which links the chain B, A, earlier handler.
void InstallBoth() {
  g_saved_a = ExitProcedure();
  SetExitProcedure(HandlerA);
  g_saved_b = ExitProcedure();
  SetExitProcedure(HandlerB);
}

// The anchors in the pattern make any extra output or second run of a handler fail the test.
TEST(ExitChain, HaltRunsHandlersNewestFirstWithTheCode) {
  EXPECT_EXIT(
      {
        InstallBoth();
        Halt(3);
      },
      ::testing::ExitedWithCode(3), "^B3A$");
}

ExitProc g_saved_probe = nullptr;
// Looks for the report in the screen buffer, not on the terminal, so it works without one.
void ScreenProbe() {
  SetExitProcedure(g_saved_probe);
  bool shown = false;
  for (int r = 1; r <= screen::kRows; ++r) {
    shown = shown || screen::RowText(r).find("Runtime error 100") != std::string::npos;
  }
  std::fputs(shown ? "shown " : "missing ", stderr);
}

// The probe is installed last and so runs first, which proves that the report is on the screen
// before any handler runs. Then come B with code 100 and A.
TEST(ExitChain, IoErrorStopShowsTheNumberAndExitsWithIt) {
  EXPECT_EXIT(
      {
        InstallBoth();
        g_saved_probe = ExitProcedure();
        SetExitProcedure(ScreenProbe);
        screen::ForgetScreenState();
        IoErrorStop(100);
      },
      ::testing::ExitedWithCode(100), "^shown B100A$");
}

// The newest handler calls Halt(7) while Halt(1) is running. The remaining handler still runs,
// once, and the later code 7 becomes the exit code.
TEST(ExitChain, HaltInsideAHandlerFinishesTheChain) {
  EXPECT_EXIT(
      {
        g_saved_a = ExitProcedure();
        SetExitProcedure(HandlerA);
        static ExitProc saved = nullptr;
        saved = ExitProcedure();
        SetExitProcedure([] {
          // Must come before the nested Halt, which would otherwise find this same handler
          // installed and call it again.
          SetExitProcedure(saved);
          Halt(7);
        });
        Halt(1);
      },
      ::testing::ExitedWithCode(7), "^A$");
}

// "wait " is printed after the signal was sent, so the signal alone doesn't end the program. Idle
// does, through the chain with code 0, and "never" isn't reached.
TEST(ExitChain, TerminationSignalEndsAtTheNextWaitThroughTheChain) {
  EXPECT_EXIT(
      {
        idle::InstallSignalHandlers();
        InstallBoth();
        ::kill(::getpid(), SIGTERM);
        std::fputs("wait ", stderr);
        idle::Idle(1000);
        std::fputs("never", stderr);
      },
      ::testing::ExitedWithCode(0), "^wait B0A$");
}

TEST(Parameters, CountAndStrings) {
  char prog[] = "settledl", arg[] = "C:\\BIMODEM.LOG";
  char* argv[] = {prog, arg};
  SetArguments(2, argv);
  EXPECT_EQ(ParamCount(), 1);
  EXPECT_EQ(ParamStr(0), "settledl");
  EXPECT_EQ(ParamStr(1), "C:\\BIMODEM.LOG");
  EXPECT_EQ(ParamStr(2), "");
  SetArguments(1, argv);
  EXPECT_EQ(ParamCount(), 0);
}

TEST(RecordFiles, FixedRecordsAndTheirErrors) {
  TempDir dir;
  RecordFile f(4);
  f.Assign(dir / "REC.DAT");
  SetFileMode(64);
  EXPECT_EQ(f.Reset(), dos::kFileNotFound);
  ASSERT_EQ(f.Rewrite(), 0);
  ASSERT_EQ(f.Write("aaaa"), 0);
  ASSERT_EQ(f.Write("bbbb"), 0);
  ASSERT_EQ(f.Close(), 0);
  // The file is now 10 bytes long: two whole records of 4 and 2 bytes over. Size counts only the
  // whole ones, 2.
  WriteFile(dir / "REC.DAT", ReadFile(dir / "REC.DAT") + "cc");  // a short last record
  ASSERT_EQ(f.Reset(), 0);
  uint32_t n = 0;
  ASSERT_EQ(f.Size(n), 0);
  EXPECT_EQ(n, 2u);
  char buf[4];
  ASSERT_EQ(f.Seek(1), 0);
  ASSERT_EQ(f.Read(buf), 0);
  EXPECT_EQ(std::string(buf, 4), "bbbb");
  EXPECT_EQ(f.Read(buf), kDiskReadError);  // the short record
  // Seeking past the end succeeds; the error comes from the read that follows.
  EXPECT_EQ(f.Seek(9), 0);
  EXPECT_EQ(f.Read(buf), kDiskReadError);
  EXPECT_EQ(f.Write("xxxx"), dos::kAccessDenied);  // file mode 64 is read-only
  f.Close();
  // Reset takes the mode when it opens the file, so the change needs the close before it and the
  // Reset after it.
  SetFileMode(66);
  ASSERT_EQ(f.Reset(), 0);
  ASSERT_EQ(f.Seek(0), 0);
  EXPECT_EQ(f.Write("zzzz"), 0);
  f.Close();
  EXPECT_EQ(ReadFile(dir / "REC.DAT"), "zzzzbbbbcc");
  EXPECT_EQ(f.Read(buf), kFileNotOpen);
  SetFileMode(2);
}

TEST(TextFiles, CrLfLinesAppendAndCtrlZ) {
  TempDir dir;
  std::string path = dir / "ACTIVITY.001";
  WriteFile(path, "one\r\ntwo\nthree\x1A");
  TextFile t;
  t.Assign(path);
  ASSERT_EQ(t.Append(), 0);  // goes before the Ctrl-Z
  ASSERT_EQ(t.WriteLine("four"), 0);
  ASSERT_EQ(t.Close(), 0);
  // "three" had no line end, so the appended text joins it as "threefour".
  EXPECT_EQ(ReadFile(path), "one\r\ntwo\nthreefour\r\n");
  ASSERT_EQ(t.Reset(), 0);
  std::string line, all;
  while (t.ReadLine(line)) all += "[" + line + "]";
  EXPECT_EQ(all, "[one][two][threefour]");
  EXPECT_TRUE(t.Eof());
  t.Close();
  TextFile n;
  n.Assign(dir / "NEW.TXT");
  ASSERT_EQ(n.Append(), 0);  // created when absent
  n.Write("x");
  n.Close();
  EXPECT_EQ(ReadFile(dir / "NEW.TXT"), "x");
}

// The upper bound leaves one second for real time that passes between the readings.
TEST(Waiting, VirtualDelaysAdvanceTheClockWithoutSleeping) {
  clock::SetVirtualDelays(true);
  uint64_t before = clock::Milliseconds();
  idle::Delay(2000);
  EXPECT_GE(clock::Milliseconds() - before, 2000u);
  EXPECT_LT(clock::Milliseconds() - before, 2000u + 1000u);
  clock::SetVirtualDelays(false);
}

// The pipe already holds a byte, so Idle has a ready source at once. After both removals a further
// Idle must leave the hook count at 1.
TEST(Waiting, IdleServesReadySourcesAndSafePoints) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int served = 0, hooks = 0;
  auto src = idle::AddSource(p[0], POLLIN, [&](short) {
    char c;
    if (read(p[0], &c, 1) == 1) ++served;
  });
  auto hook = idle::AddSafePoint([&] { ++hooks; });
  ASSERT_EQ(write(p[1], "x", 1), 1);
  idle::Idle(1000);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(hooks, 1);
  idle::RemoveSource(src);
  idle::RemoveSafePoint(hook);
  idle::Idle(0);
  EXPECT_EQ(hooks, 1);
  close(p[0]);
  close(p[1]);
}

TEST(Clock, FixedStartFromTheSetting) {
  // The variable is set before the reset, so that the clock starts from it.
  setenv("QUILLON_CLOCK", "1992-03-14 23:59:58", 1);
  clock::ResetClockForTests();
  clock::DateTime d = clock::Now();
  EXPECT_EQ(d.year, 1992);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 14);
  EXPECT_EQ(d.day_of_week, 6);
  // 23 * 3600 + 59 * 60 + 58 = 86398, two seconds before midnight. Advancing 3000 ms therefore
  // lands on the 15th.
  EXPECT_EQ(clock::SecondsAfterMidnight(), 86398);
  clock::Advance(3000);
  EXPECT_EQ(clock::Now().day, 15);
  unsetenv("QUILLON_CLOCK");
  clock::ResetClockForTests();
}

TEST(Clock, SeededRandomRepeats) {
  clock::Randomize(42);
  uint32_t a[5];
  for (auto& x : a) x = clock::Random(500);
  clock::Randomize(42);
  for (auto x : a) {
    EXPECT_EQ(clock::Random(500), x);
    EXPECT_LT(x, 500u);
  }
  // A range of 0 has no value below it; the answer is 0.
  EXPECT_EQ(clock::Random(0), 0u);
}

}  // namespace
}  // namespace quillon::platform::rt
