// The run-time start every program shares.
#include "common/program.h"

#include "common/db_retry.h"
#include "platform/idle.h"
#include "platform/runtime.h"

namespace quillon {

void StartProgram(Program program, int argc, char** argv) {
  platform::rt::SetArguments(argc, argv);
  platform::idle::InstallSignalHandlers();
  // A SIGHUP must leave the two settlements running so that they can finish their accounting; for
  // the other programs it requests termination.
  if (program == Program::kSettleDl || program == Program::kSettleUl) {
    platform::idle::SetHangupEndsCallOnly(true);
  }
  db::SetProgram(program);
}

}  // namespace quillon
