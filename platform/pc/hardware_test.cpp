// Tests of the I/O bus, the 8259 pair, the interrupt flag and the BIOS answers.
#include "platform/pc/hardware.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/pc/bios.h"

namespace quillon::platform::pc {
namespace {

std::vector<int> g_served;

// Runs with the flag clear, so this Out delivers nothing itself; the loop in DeliverInterrupts
// picks up the next request after the handler returns.
void ServeIrq3() {
  g_served.push_back(3);
  Out(0x20, 0x20);
}
void ServeIrq4() {
  g_served.push_back(4);
  Out(0x20, 0x20);
}
// Leaves bit 4 of the master's in-service register set, which blocks IRQ 4 and the levels below
// it.
void ServeIrq4NoEoi() { g_served.push_back(4); }
// A slave request is marked in service on both controllers, so each needs its own end of
// interrupt.
void ServeIrq10() {
  g_served.push_back(10);
  Out(0xA0, 0x20);
  Out(0x20, 0x20);
}

// The hardware and BIOS states are process-wide, so each test starts from power-on and leaves
// nothing behind, such as a tick source that refers to a dead local.
class HardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHardwareForTests();
    bios::ResetBiosForTests();
    g_served.clear();
  }
  void TearDown() override {
    ResetHardwareForTests();
    bios::ResetBiosForTests();
  }
};

TEST_F(HardwareTest, FloatingBusReadsAllOnes) {
  EXPECT_EQ(In(0x3F8), 0xFF);
  Out(0x3F8, 0x12);  // nothing decodes it
  EXPECT_EQ(In(0x3F8), 0xFF);
}

TEST_F(HardwareTest, MasksReadBackAndStartAsTheBiosLeavesThem) {
  EXPECT_EQ(In(0x21), 0xF8);
  EXPECT_EQ(In(0xA1), 0xFF);
  Out(0x21, 0xE7);
  EXPECT_EQ(In(0x21), 0xE7);
}

TEST_F(HardwareTest, UnmaskedEdgeIsDeliveredAtOnceWhileTheFlagIsSet) {
  SetVector(0x0C, ServeIrq4);
  // Clears mask bit 4, 0xF8 to 0xE8; IRQ 4 then arrives through vector 0x08 + 4 = 0x0C.
  Out(0x21, static_cast<uint8_t>(In(0x21) & ~0x10));
  // Raising the line only latches the request; the handler runs at the next safe point.
  SetIrqLine(4, true);
  DeliverInterrupts();
  EXPECT_EQ(g_served, std::vector<int>{4});
  // The line stays high: no new edge, no second interrupt.
  DeliverInterrupts();
  EXPECT_EQ(g_served.size(), 1u);
  SetIrqLine(4, false);
  SetIrqLine(4, true);
  In(0x80);  // any bus access is a safe point
  EXPECT_EQ(g_served.size(), 2u);
}

TEST_F(HardwareTest, FlagClearHoldsTheRequestUntilRestored) {
  SetVector(0x0C, ServeIrq4);
  Out(0x21, 0xE8);
  bool previous = DisableInterrupts();
  EXPECT_TRUE(previous);
  // With the flag clear the request is latched but g_interrupt_due stays false, so the bus access
  // below delivers nothing.
  SetIrqLine(4, true);
  In(0x80);
  EXPECT_TRUE(g_served.empty());
  RestoreInterrupts(previous);
  EXPECT_EQ(g_served, std::vector<int>{4});
}

TEST_F(HardwareTest, MaskedRequestWaitsAndDroppedLineWithdrawsIt) {
  SetVector(0x0C, ServeIrq4);
  SetIrqLine(4, true);  // IRQ 4 masked by the BIOS
  DeliverInterrupts();
  EXPECT_TRUE(g_served.empty());
  // Dropping the line clears the latched request, so the unmasking that follows finds nothing to
  // deliver.
  SetIrqLine(4, false);
  Out(0x21, 0xE8);
  EXPECT_TRUE(g_served.empty());
}

TEST_F(HardwareTest, UnmaskingAWaitingRequestDeliversItAtThatAccessOrWhenTheFlagReturns) {
  SetVector(0x0C, ServeIrq4);
  SetIrqLine(4, true);  // latched while IRQ 4 is masked
  In(0x80);
  EXPECT_TRUE(g_served.empty());
  // The write refreshes g_interrupt_due before Out tests it, so the handler has run when Out
  // returns.
  Out(0x21, 0xE8);  // the mask write itself is the safe point
  EXPECT_EQ(g_served, std::vector<int>{4});

  Out(0x21, 0xF8);
  // The line is still high from the first request; only a fall and a new rise latch another.
  SetIrqLine(4, false);
  SetIrqLine(4, true);
  bool previous = DisableInterrupts();
  Out(0x21, 0xE8);
  In(0x80);
  EXPECT_EQ(g_served.size(), 1u);  // the flag is clear: nothing yet
  RestoreInterrupts(previous);
  EXPECT_EQ(g_served, (std::vector<int>{4, 4}));
}

TEST_F(HardwareTest, NoEndOfInterruptBlocksTheLevelAndLowerOnes) {
  SetVector(0x0C, ServeIrq4NoEoi);
  SetVector(0x0B, ServeIrq3);
  Out(0x21, 0xE0);
  SetIrqLine(4, true);
  DeliverInterrupts();
  // The second edge is latched, but level 4 is in service: 0x10 & 0x1F is not zero, so it waits.
  SetIrqLine(4, false);
  SetIrqLine(4, true);
  DeliverInterrupts();
  EXPECT_EQ(g_served, std::vector<int>{4});
  // For level 3 only bits 0-3 are tested, 0x10 & 0x0F = 0, so the open IRQ 4 service does not hold
  // it back. Its end of interrupt clears the lowest set bit, 0x18 to 0x10, and leaves IRQ 4 in
  // service.
  SetIrqLine(3, true);  // higher priority than 4: still served
  DeliverInterrupts();
  EXPECT_EQ(g_served, (std::vector<int>{4, 3}));
  Out(0x20, 0x20);  // ends the IRQ 4 service; the latched second edge follows
  EXPECT_EQ(g_served, (std::vector<int>{4, 3, 4}));
}

TEST_F(HardwareTest, PriorityOrderWhenSeveralAreWaiting) {
  SetVector(0x0C, ServeIrq4);
  SetVector(0x0B, ServeIrq3);
  // Both requests must be latched before any delivery, or IRQ 4 would be served as soon as a safe
  // point saw it alone.
  bool previous = DisableInterrupts();
  Out(0x21, 0xE0);
  SetIrqLine(4, true);
  SetIrqLine(3, true);
  RestoreInterrupts(previous);
  EXPECT_EQ(g_served, (std::vector<int>{3, 4}));
}

TEST_F(HardwareTest, SlaveRequestNeedsTheCascadeAndBothEndOfInterrupts) {
  // IRQ 10 is input 2 of the slave, hence vector 0x70 + 2 and mask bit 2.
  SetVector(0x72, ServeIrq10);
  Out(0xA1, 0xFB);  // IRQ 10 unmasked
  Out(0x21, 0xFC);  // cascade (IRQ 2) masked
  SetIrqLine(10, true);
  DeliverInterrupts();
  EXPECT_TRUE(g_served.empty());
  // Opening the cascade is enough: the slave kept the request latched while master input 2 was
  // masked.
  Out(0x21, 0xF8);
  EXPECT_EQ(g_served, std::vector<int>{10});
  EXPECT_EQ(InterruptsDelivered(10), 1u);
  // The second edge gets through only because ServeIrq10 ended the service on both controllers; a
  // bit left in either would block it.
  SetIrqLine(10, false);
  SetIrqLine(10, true);
  DeliverInterrupts();
  EXPECT_EQ(g_served.size(), 2u);
}

TEST_F(HardwareTest, VectorTableKeepsWhatIsInstalled) {
  EXPECT_EQ(GetVector(0x0C), nullptr);
  SetVector(0x0C, ServeIrq4);
  EXPECT_EQ(GetVector(0x0C), &ServeIrq4);
}

TEST_F(HardwareTest, TickCounterWrapsAtMidnight) {
  uint32_t now = bios::kTicksPerDay - 1;
  bios::SetTickSource([&] { return now; });
  EXPECT_EQ(bios::TickCount(), bios::kTicksPerDay - 1);
  // A source past the day's end is reduced modulo kTicksPerDay: 1573045 gives 5.
  now = bios::kTicksPerDay + 5;
  EXPECT_EQ(bios::TickCount(), 5u);
  bios::SetTickSource(nullptr);
  EXPECT_LT(bios::TickCount(), bios::kTicksPerDay);
}

struct MachineCase {
  bios::Machine machine;
  uint8_t model;
  bool has_config;
  // Compared only when has_config is true, so the XT's 0 is not checked.
  uint8_t submodel;
};

class BiosMachineTest : public HardwareTest, public ::testing::WithParamInterface<MachineCase> {};

TEST_P(BiosMachineTest, ModelByteAndConfiguration) {
  const MachineCase& c = GetParam();
  bios::SetMachine(c.machine);
  EXPECT_EQ(bios::ModelByte(), c.model);
  std::array<uint8_t, 8> table{};
  // Must hold before the fields are read, since an XT leaves the table zeroed.
  ASSERT_EQ(bios::SystemConfiguration(table), c.has_config);
  if (c.has_config) {
    EXPECT_EQ(table[2], c.model);
    EXPECT_EQ(table[3], c.submodel);
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, BiosMachineTest,
                         ::testing::Values(MachineCase{bios::Machine::kAt, 0xFC, true, 0x01},
                                           MachineCase{bios::Machine::kPs2, 0xFC, true, 0x04},
                                           MachineCase{bios::Machine::kXt, 0xFE, false, 0}));

}  // namespace
}  // namespace quillon::platform::pc
