// Tests of the store check on what a killed writer or a stray tool leaves in the data file:
// slots and bytes beyond the highest record the header counts.
#include <gtest/gtest.h>

#include "store/store_fixture.h"

namespace quillon::store::testing {
namespace {

bool Mentions(const CheckReport& r, const std::string& part) {
  for (const std::string& p : r.problems) {
    if (p.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(StoreTest, CheckReportsBytesBeyondTheHighestRecord) {
  ASSERT_GE(Cache(16), 8);
  StoreHandle h = nullptr;
  Create(h, "B", 30, {{4, 0}});
  StoreLock(h);
  for (int i = 0; i < 5; ++i) {
    int32_t n = 0;
    AddRecord(h, n, std::string(30, char('a' + i)).data());
  }
  StoreClose(h);
  ASSERT_TRUE(CheckStore(Path("B")).Clean());
  const std::string clean = Bytes(Path("B.DAT"));
  const struct {
    const char* what;
    std::string appended;
    bool mark;
    const char* reported;
  } cases[] = {
      {"zero bytes appended", std::string(87, '\0'), false,
       "87 bytes beyond highest record 5: 2 whole slots and 27 bytes of a partial one, all zero"},
      {"data appended", std::string(60, 'x'), false, "2 whole slots and 0 bytes"},
      {"slots a killed writer added", std::string(90, 'r'), true,
       "3 whole slots and 0 bytes of a partial one (a writer died before counting them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dat = clean + c.appended;
    dat[20] = c.mark ? 1 : 0;
    std::ofstream(Path("B.DAT"), std::ios::binary | std::ios::trunc) << dat;
    const CheckReport r = CheckStore(Path("B"));
    EXPECT_FALSE(r.Clean());
    EXPECT_TRUE(Mentions(r, c.reported)) << (r.problems.empty() ? "" : r.problems.back());
  }
}

}  // namespace
}  // namespace quillon::store::testing
