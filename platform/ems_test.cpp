// Tests of the emulated expanded-memory driver: presence, pages under handles, mapping into
// the frame, saved contexts and the injected faults.
#include "platform/ems.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

namespace quillon::platform::ems {

// GoogleTest finds this through the namespace of Status, so failed checks show the driver's
// hexadecimal code. Without the cast the byte-sized value would print as a character.
void PrintTo(Status s, std::ostream* os) { *os << "0x" << std::hex << static_cast<int>(s); }

namespace {

class EmsTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(64 * 1024 + 1000); }  // four whole pages
  void TearDown() override {
    ::unsetenv("QUILLON_EMS");
    Configure(0);
  }
  uint8_t* Frame() {
    uint16_t segment = 0;
    EXPECT_EQ(PageFrame(segment), kOk);
    return FrameAddress(segment);
  }
  uint16_t Unallocated() {
    uint16_t unallocated = 0, total = 0;
    PageCounts(unallocated, total);
    return unallocated;
  }
};

TEST(EmsSetting, SizesInBytesKilobytesAndMegabytes) {
  struct Case {
    const char* text;
    uint64_t bytes;
  };
  // A suffix counts in either case and may carry a b: 4096kb is 4096 * 1024 = 4194304. A missing
  // number, a sign, an inner blank or an unknown letter makes the whole text 0.
  const Case cases[] = {
      {"65536", 65536}, {"4096K", 4u << 20}, {"4096kb", 4u << 20}, {"2M", 2u << 20},
      {"2mb", 2u << 20}, {"", 0},          {"K", 0},             {"12Q", 0},
      {"-5", 0},        {"1 K", 0},        {"0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSize(c.text), c.bytes) << c.text;
}

TEST_F(EmsTest, PresentOnlyWhenTheSettingGivesItMemory) {
  struct Case {
    const char* setting;  // nullptr: unset
    bool present;
    uint16_t total;
  };
  // 16383 is one byte short of a page, so it gives no driver at all. 100M would be 6400 pages.
  const Case cases[] = {
      {nullptr, false, 0},  {"0", false, 0},      {"16383", false, 0}, {"16384", true, 1},
      {"64K", true, 4},     {"100M", true, 2048},  // cut to what the driver manages
      {"lots", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "unset" : c.setting);
    if (c.setting == nullptr) {
      ::unsetenv("QUILLON_EMS");
    } else {
      ::setenv("QUILLON_EMS", c.setting, 1);
    }
    // The environment is set first because this call reads it; changing the variable alone would
    // leave the SetUp driver in place.
    ConfigureFromSetting();
    EXPECT_EQ(DeviceOpens(kDeviceName), c.present);
    // Starting segment at 1 proves that a refused PageFrame really writes 0.
    uint16_t segment = 1, unallocated = 0, total = 0, handle = 0;
    EXPECT_EQ(PageFrame(segment) == kOk, c.present);
    EXPECT_EQ(segment, c.present ? kFrameSegment : 0);
    EXPECT_EQ(PageCounts(unallocated, total) == kOk, c.present);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(Allocate(1, handle) == kOk, c.present);
  }
}

TEST_F(EmsTest, TheDeviceNameIsMatchedInAnyCaseAndNothingElseOpens) {
  EXPECT_TRUE(DeviceOpens("EMMXXXX0"));
  EXPECT_TRUE(DeviceOpens("emmxxxx0"));
  EXPECT_FALSE(DeviceOpens("EMMXXXX"));
  EXPECT_FALSE(DeviceOpens("EMMXXXX01"));
  EXPECT_FALSE(DeviceOpens("XMSXXXX0"));
  EXPECT_EQ(FrameAddress(0xD000), nullptr);
  EXPECT_NE(FrameAddress(kFrameSegment), nullptr);
}

TEST_F(EmsTest, PagesAreAllocatedUnderHandlesAndGivenBack) {
  EXPECT_EQ(Unallocated(), 4);
  uint16_t a = 0, b = 0, c = 0;
  EXPECT_EQ(Allocate(0, a), kZeroPages);
  // Five exceeds the driver's total of 4; further down, a request for 2 is within the total but
  // over the 1 page still free, and gets a different status.
  EXPECT_EQ(Allocate(5, a), kMorePagesThanExist);
  ASSERT_EQ(Allocate(3, a), kOk);
  EXPECT_NE(a, 0);
  EXPECT_EQ(Unallocated(), 1);
  EXPECT_EQ(Allocate(2, b), kNotEnoughFreePages);
  ASSERT_EQ(Allocate(1, b), kOk);
  EXPECT_NE(a, b);
  EXPECT_EQ(Unallocated(), 0);
  EXPECT_EQ(Free(a), kOk);
  EXPECT_EQ(Free(a), kInvalidHandle);
  EXPECT_EQ(Free(0), kInvalidHandle);  // the operating system's
  EXPECT_EQ(Unallocated(), 3);
  // Handle b still holds its page, so these three are all that is free. They are logical pages 0
  // to 2, which makes 3 the first index out of range.
  ASSERT_EQ(Allocate(3, c), kOk);
  EXPECT_EQ(Map(c, 3, 0), kLogicalPageOutOfRange);
  EXPECT_EQ(Map(c, 0, 4), kPhysicalPageOutOfRange);
  EXPECT_EQ(c, a);  // the freed handle is given again
  EXPECT_EQ(Map(200, 0, 0), kInvalidHandle);
}

TEST_F(EmsTest, HandlesRunOut) {
  // With 300 pages and one page per handle, 254 handles leave 46 pages over, so the loop stops for
  // want of handles and not of memory.
  Configure(uint64_t{300} * kPageSize);
  uint16_t handle = 0;
  int given = 0;
  Status last = kOk;
  while ((last = Allocate(1, handle)) == kOk) ++given;
  EXPECT_EQ(last, kNoMoreHandles);
  EXPECT_EQ(given, 254);
}

TEST_F(EmsTest, AMappedPageKeepsItsBytesAndTwoPhysicalPagesCanShowOne) {
  uint16_t h = 0;
  ASSERT_EQ(Allocate(2, h), kOk);
  uint8_t* frame = Frame();
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(Map(h, 0, 0), kOk);
  ASSERT_EQ(Map(h, 1, 1), kOk);
  std::memset(frame, 'A', kPageSize);
  std::memset(frame + kPageSize, 'B', kPageSize);
  // Swap them over: the bytes follow the logical pages.
  ASSERT_EQ(Map(h, 1, 0), kOk);
  // Between the two calls both physical pages show logical page 1, so the 'A' bytes of page 0 are
  // visible nowhere and must survive in the driver's own memory.
  ASSERT_EQ(Map(h, 0, 1), kOk);
  EXPECT_EQ(frame[0], 'B');
  EXPECT_EQ(frame[kPageSize - 1], 'B');
  EXPECT_EQ(frame[kPageSize], 'A');
  // The same logical page at physical pages 2 and 3.
  ASSERT_EQ(Map(h, 0, 2), kOk);
  ASSERT_EQ(Map(h, 0, 3), kOk);
  frame[2 * kPageSize + 7] = 'Z';
  EXPECT_EQ(frame[3 * kPageSize + 7], 'Z');
  EXPECT_EQ(frame[kPageSize + 7], 'Z');
}

TEST_F(EmsTest, ASavedContextComesBackOnceAndBlocksFree) {
  uint16_t h = 0, other = 0;
  ASSERT_EQ(Allocate(2, h), kOk);
  ASSERT_EQ(Allocate(1, other), kOk);
  uint8_t* frame = Frame();
  ASSERT_EQ(Map(h, 0, 0), kOk);
  frame[0] = 'h';
  ASSERT_EQ(Map(other, 0, 1), kOk);
  frame[kPageSize] = 'o';
  EXPECT_EQ(RestoreContext(h), kNoSavedContext);
  // The save covers the whole frame, including the page of the other handle at physical page 1,
  // although it is filed under h.
  ASSERT_EQ(SaveContext(h), kOk);
  EXPECT_EQ(SaveContext(h), kContextAlreadySaved);
  EXPECT_EQ(Free(h), kContextError);
  ASSERT_EQ(Map(h, 1, 0), kOk);
  ASSERT_EQ(Map(h, 1, 1), kOk);
  // Both physical pages now show logical page 1, so this write leaves the 'h' in logical page 0
  // and the 'o' of the other handle alone.
  frame[0] = 'x';
  EXPECT_EQ(frame[kPageSize], 'x');
  ASSERT_EQ(RestoreContext(h), kOk);
  EXPECT_EQ(frame[0], 'h');
  EXPECT_EQ(frame[kPageSize], 'o');
  EXPECT_EQ(RestoreContext(h), kNoSavedContext);
  EXPECT_EQ(Free(h), kOk);
}

TEST_F(EmsTest, FreedPagesLeaveTheFrameAndComeBackEmpty) {
  uint16_t h = 0;
  ASSERT_EQ(Allocate(4, h), kOk);
  uint8_t* frame = Frame();
  for (uint8_t p = 0; p < kPhysicalPages; ++p) {
    ASSERT_EQ(Map(h, p, p), kOk);
    std::memset(frame + p * kPageSize, 0xEE, kPageSize);
  }
  ASSERT_EQ(Free(h), kOk);
  EXPECT_EQ(frame[0], 0);
  EXPECT_EQ(frame[3 * kPageSize], 0);
  // Four pages are the whole memory, so the new handle must reuse the ones filled with 0xEE;
  // reading 0 shows they were cleared.
  ASSERT_EQ(Allocate(4, h), kOk);
  ASSERT_EQ(Map(h, 2, 0), kOk);
  EXPECT_EQ(frame[100], 0);
}

TEST_F(EmsTest, InjectedFaultsFailMappingAndWithholdTheFrame) {
  uint16_t h = 0, segment = 0;
  ASSERT_EQ(Allocate(1, h), kOk);
  FailMappingAfter(2);
  EXPECT_EQ(Map(h, 0, 0), kOk);
  EXPECT_EQ(Map(h, 0, 1), kOk);
  EXPECT_EQ(Map(h, 0, 2), kInternalError);
  // Physical page 0 took a mapping just before, so the refusal comes from the used-up count and
  // not from the arguments.
  EXPECT_EQ(Map(h, 0, 0), kInternalError);  // and every later one
  FailMappingAfter(-1);
  EXPECT_EQ(Map(h, 0, 0), kOk);
  WithholdPageFrame(true);
  EXPECT_EQ(PageFrame(segment), kInternalError);
  EXPECT_EQ(segment, 0);
  EXPECT_EQ(FrameAddress(kFrameSegment), nullptr);
  EXPECT_TRUE(DeviceOpens(kDeviceName));  // the driver is there, its frame is not
  WithholdPageFrame(false);
  EXPECT_EQ(PageFrame(segment), kOk);
  Configure(64 * 1024);  // a new driver has no faults
  ASSERT_EQ(Allocate(1, h), kOk);
  EXPECT_EQ(Map(h, 0, 0), kOk);
}

}  // namespace
}  // namespace quillon::platform::ems
