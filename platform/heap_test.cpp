#include "platform/heap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quillon::platform::heap {
namespace {

TEST(Heap, AnswersNoneWhenNoBlockFitsAndCoalescesFreedBlocks) {
  Reset(4096);
  EXPECT_EQ(MemAvail(), 4096u);
  size_t start = MaxAvail();
  EXPECT_GE(start, 4000u);
  void* a = Allocate(1000);
  void* b = Allocate(1000);
  void* c = Allocate(1000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  std::memset(b, 0x55, 1000);
  EXPECT_EQ(Allocate(start), nullptr);  // more than is left: none, no stop
  size_t left = MaxAvail();
  EXPECT_LT(left, 1100u);
  Free(b);
  EXPECT_GE(MaxAvail(), 1000u);
  EXPECT_LT(MaxAvail(), 2000u);  // a hole between a and c, not one block
  EXPECT_GT(MemAvail(), MaxAvail());
  Free(a);
  Free(c);
  EXPECT_EQ(MaxAvail(), start);  // all three holes joined again
  EXPECT_EQ(Allocate(start + 1), nullptr);
  void* all = Allocate(start);
  EXPECT_NE(all, nullptr);
  EXPECT_EQ(MaxAvail(), 0u);
  Free(all);
  Free(nullptr);
  Reset(kDefaultSize);
}

}  // namespace
}  // namespace quillon::platform::heap
