// Tests of the run-time start every program shares: the command line, the program the
// database layer words its messages for, and what a SIGHUP from the BBS does.
#include "common/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/db_retry.h"
#include "platform/idle.h"
#include "platform/runtime.h"

namespace quillon {
namespace {

struct StartCase {
  Program program;
  bool hangup_ends_call_only;  // the settlements finish their accounting without the caller
};

// Each case in a child of its own: the signal handlers are the process's.
TEST(StartProgramTest, EachProgramStartsWithItsArgumentsWordingAndSignals) {
  const StartCase cases[] = {
      {Program::kSettleDl, true}, {Program::kSettleUl, true}, {Program::kStageDl, false},
      {Program::kStageUl, false}, {Program::kPwList, false},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.program));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char name[] = "program", first[] = "C:\\BIMODEM.LOG";
      char* argv[] = {name, first, nullptr};
      StartProgram(c.program, 2, argv);
      if (platform::rt::ParamCount() != 1 || platform::rt::ParamStr(1) != first) ::_exit(3);
      if (db::Databases().program != c.program) ::_exit(4);
      ::raise(SIGHUP);
      const bool call_only =
          platform::idle::HangupReceived() && !platform::idle::TerminationRequested();
      const bool ends = !platform::idle::HangupReceived() && platform::idle::TerminationRequested();
      if (c.hangup_ends_call_only ? !call_only : !ends) ::_exit(5);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace quillon
