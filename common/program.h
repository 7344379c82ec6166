// The running program, and the first step of each program's run. Each of the five words a
// few messages differently and opens the databases its own way; the settlement journal
// stores which of the two settlements it belongs to as this number (1 SETTLEDL, 2
// SETTLEUL), so the values stay as they are.
#pragma once

#include <cstdint>

namespace quillon {

enum class Program : uint8_t {
  kSettleDl = 1,
  kSettleUl = 2,
  kStageDl = 3,
  kStageUl = 4,
  kPwList = 5,
};

// The run-time services, first in every program's run: the command line, the running
// program for the database layer's wording, and the signals (SIGTERM and SIGINT end the
// program through the exit chain; for the two settlements a SIGHUP from the BBS ends only
// the call, and the run settles without the caller).
void StartProgram(Program program, int argc, char** argv);

}  // namespace quillon
