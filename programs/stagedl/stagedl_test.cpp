// STAGEDL's answer check: the node variables' number syntax after trailing blanks go, from 1
// to the highest area, and nothing taken by its low 16 bits.
#include "programs/stagedl/stagedl.h"

#include <gtest/gtest.h>

namespace quillon::stagedl {
namespace {

TEST(AreaAnswer, NumberSyntaxAndRange) {
  struct Case {
    const char* answer;
    uint16_t highest;
    std::optional<uint16_t> area;
  } cases[] = {
      {"3", 5, 3},      {"  3", 5, 3},     {"3   ", 5, 3},    {"+3", 5, 3},
      {"$A", 10, 10},   {"$a", 10, 10},    {"5", 5, 5},       {"6", 5, std::nullopt},
      {"0", 5, std::nullopt},              {"abc", 5, std::nullopt},
      {"", 5, std::nullopt},               {"?", 5, std::nullopt},
      {"3x", 5, std::nullopt},             {"3 4", 5, std::nullopt},
      {"$", 5, std::nullopt},              {"-1", 65535, std::nullopt},
      // Their low 16 bits would be 3.
      {"65539", 65535, std::nullopt},      {"-65533", 65535, std::nullopt},
      {"65535", 65535, 65535},             {"99999999999", 65535, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AreaAnswer(c.answer, c.highest), c.area) << '"' << c.answer << '"';
  }
}

}  // namespace
}  // namespace quillon::stagedl
