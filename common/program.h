// The running program. Each of the five words a few messages differently and opens the
// databases its own way; the settlement journal stores which of the two settlements it
// belongs to as this number (1 SETTLEDL, 2 SETTLEUL), so the values stay as they are.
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

}  // namespace quillon
