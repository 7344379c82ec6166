// Tests of the UART models at register level, against the chips' documented behaviour.
#include "platform/pc/uart.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/pc/machine.h"

namespace quillon::platform::pc {
namespace {

// Drives a UART through port reads and writes at one base address while a MemoryLine plays the far
// end: tests feed bytes and modem lines in through it, then look at registers, the interrupt
// output and the bytes sent. SetUp starts from a reset machine with a 16550A on IRQ 4, and tests
// of another chip call Make first. Several register reads have side effects, so the order of the
// checks is part of a test. The last test covers the settings parser and needs no chip.
constexpr uint16_t kBase = 0x3F8;

class UartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMachineForTests();
    auto owned = std::make_unique<MemoryLine>();
    // The raw pointer is taken before the move hands the line to InstallUart; the fixture only
    // borrows it.
    line = owned.get();
    uart = InstallUart(kBase, 4, UartChip::k16550A, std::move(owned));
  }
  void TearDown() override { ResetMachineForTests(); }
  // Installs another chip at the same base. Both pointers are renewed, because those from SetUp
  // belong to the earlier installation.
  void Make(UartChip chip) {
    auto owned = std::make_unique<MemoryLine>();
    line = owned.get();
    uart = InstallUart(kBase, 4, chip, std::move(owned));
  }
  // Goes through the port, so it has the register's real side effects: RBR, IIR, LSR and MSR may
  // answer differently the second time.
  uint8_t Reg(uint16_t r) { return In(static_cast<uint16_t>(kBase + r)); }
  void Set(uint16_t r, uint8_t v) { Out(static_cast<uint16_t>(kBase + r), v); }

  MemoryLine* line = nullptr;
  Uart* uart = nullptr;
};

struct ChipCase {
  UartChip chip;
  bool scratch;
  uint8_t fifo_probe;  // IIR >> 6 after FCR = 0xC1
};

class UartChipTest : public UartTest, public ::testing::WithParamInterface<ChipCase> {};

// WriteIer keeps four bits and MCR five, and IIR bits 4-5 stay clear, so the presence checks find
// zeros. The 8250B ignores the scratch write and reads 0xFF, not 0xF0. With the FIFO on, the 16550
// gives 0x80 >> 6 = 2 and the 16550A 0xC0 >> 6 = 3.
TEST_P(UartChipTest, PresenceScratchAndFifoProbe) {
  Make(GetParam().chip);
  EXPECT_EQ(Reg(uart_reg::kIer) & 0xF0, 0);
  EXPECT_EQ(Reg(uart_reg::kIirFcr) & 0x30, 0);
  EXPECT_EQ(Reg(uart_reg::kMcr) & 0xE0, 0);
  Set(uart_reg::kScr, 0xF0);
  EXPECT_EQ(Reg(uart_reg::kScr) == 0xF0, GetParam().scratch);
  Set(uart_reg::kIirFcr, 0xC1);
  EXPECT_EQ(Reg(uart_reg::kIirFcr) >> 6, GetParam().fifo_probe);
  Set(uart_reg::kIirFcr, 0x00);
  EXPECT_EQ(Reg(uart_reg::kIirFcr) >> 6, 0);
}

INSTANTIATE_TEST_SUITE_P(Chips, UartChipTest,
                         ::testing::Values(ChipCase{UartChip::k8250B, false, 0},
                                           ChipCase{UartChip::k16450, true, 0},
                                           ChipCase{UartChip::k16550, true, 2},
                                           ChipCase{UartChip::k16550A, true, 3}));

TEST_F(UartTest, DivisorLatchSharesTheFirstTwoRegisters) {
  Set(uart_reg::kLcr, 0x83);
  Set(uart_reg::kRbrThr, 0x17);
  Set(uart_reg::kIer, 0x04);
  EXPECT_EQ(Reg(uart_reg::kRbrThr), 0x17);
  EXPECT_EQ(Reg(uart_reg::kIer), 0x04);
  // With DLAB clear again, offset 1 is IER once more. It must still be 0, since the 0x04 went to
  // the high divisor byte: 0x17 | 0x04 << 8 = 0x0417.
  Set(uart_reg::kLcr, 0x03);
  EXPECT_EQ(uart->Divisor(), 0x0417);
  EXPECT_EQ(Reg(uart_reg::kIer), 0x00);
}

TEST_F(UartTest, ReceivedByteWaitsForRtsAndInterruptsOnlyThroughOut2) {
  Set(uart_reg::kIer, kIerRdi);
  line->Feed("A");
  EXPECT_EQ(Reg(uart_reg::kLsr) & kLsrDr, 0);  // RTS low: the modem holds the byte
  // The MCR write itself pulls the waiting byte in; no further event from the line is needed.
  Set(uart_reg::kMcr, kMcrRts);
  EXPECT_EQ(Reg(uart_reg::kLsr) & kLsrDr, kLsrDr);
  EXPECT_EQ(Reg(uart_reg::kIirFcr) & 0x0F, kIirRdi);
  // IIR identifies the condition even while OUT2 keeps it off the bus.
  EXPECT_FALSE(uart->IrqOutput());
  Set(uart_reg::kMcr, kMcrRts | kMcrOut2);
  EXPECT_TRUE(uart->IrqOutput());
  EXPECT_EQ(Reg(uart_reg::kRbrThr), 'A');
  EXPECT_EQ(Reg(uart_reg::kIirFcr) & 0x0F, kIirNoInt);
  EXPECT_FALSE(uart->IrqOutput());
}

TEST_F(UartTest, InterruptsInPriorityOrder) {
  Set(uart_reg::kMcr, kMcrRts | kMcrOut2);
  Set(uart_reg::kIer, kIerRdi | kIerThri | kIerRlsi | kIerMsi);
  // The injected bits attach to the next byte taken from the line, so this has to come before
  // Feed.
  uart->InjectLineError(kLsrPe);
  line->Feed("x");
  line->SetLines(kLineDsr | kLineDcd);  // CTS drops
  EXPECT_EQ(Reg(uart_reg::kIirFcr) & 0x0F, kIirRlsi);
  EXPECT_EQ(Reg(uart_reg::kLsr) & (kLsrPe | kLsrDr), kLsrPe | kLsrDr);  // errors clear on read
  EXPECT_EQ(Reg(uart_reg::kIirFcr) & 0x0F, kIirRdi);
  Reg(uart_reg::kRbrThr);
  EXPECT_EQ(Reg(uart_reg::kIirFcr) & 0x0F, kIirThri);  // reading it clears THRE's claim
  // Despite its name, this variable holds a second IIR read: the first one withdrew the THRE
  // condition, which uncovers modem status.
  uint8_t msr = Reg(uart_reg::kIirFcr);
  EXPECT_EQ(msr & 0x0F, kIirMsi);
  EXPECT_EQ(Reg(uart_reg::kMsr), kLineDsr | kLineDcd | kMsrDcts);
  EXPECT_EQ(Reg(uart_reg::kMsr), kLineDsr | kLineDcd);  // deltas clear on read
  EXPECT_EQ(Reg(uart_reg::kIirFcr) & 0x0F, kIirNoInt);
}

TEST_F(UartTest, EnablingTheTransmitInterruptWithAnEmptyHoldingRegisterRaisesIt) {
  Set(uart_reg::kMcr, kMcrOut2);
  Set(uart_reg::kIer, kIerThri);
  EXPECT_TRUE(uart->IrqOutput());
  Set(uart_reg::kRbrThr, 'h');
  EXPECT_EQ(line->TakeSent(), "h");
  // The write left the pending condition alone, so the output was still high; this IIR read is
  // what lowers it.
  EXPECT_EQ(Reg(uart_reg::kIirFcr) & 0x0F, kIirThri);
  EXPECT_FALSE(uart->IrqOutput());
  // Writing kIerThri over itself would return early in WriteIer. Only a 0 to 1 change of the bit,
  // with THR empty, raises the condition again.
  Set(uart_reg::kIer, 0);  // the driver's re-arm: off and on gives a fresh edge
  Set(uart_reg::kIer, kIerThri);
  EXPECT_TRUE(uart->IrqOutput());
}

TEST_F(UartTest, ADetachedUartLeavesEveryRegisterFloatingAndOthersWorking) {
  auto owned = std::make_unique<MemoryLine>();
  MemoryLine* other_line = owned.get();
  InstallUart(0x2F8, 3, UartChip::k16450, std::move(owned));
  // A stored value other than 0xFF makes sure that the 0xFF read below comes from the empty bus
  // and not from the scratch register.
  Set(uart_reg::kScr, 0x5A);
  DetachDevice(uart);
  for (uint16_t r = 0; r < 8; ++r) EXPECT_EQ(Reg(r), 0xFF) << "register " << r;
  Out(0x2F8 + uart_reg::kScr, 0xA5);
  EXPECT_EQ(In(0x2F8 + uart_reg::kScr), 0xA5);
  Out(0x2F8 + uart_reg::kRbrThr, 'x');
  EXPECT_EQ(other_line->TakeSent(), "x");
}

TEST_F(UartTest, BatchedBytesKeepTheirOrderAcrossGrowthAndPartialCarrying) {
  std::string sent;
  // The 23-letter cycle does not divide 3000 (3000 % 23 = 10), so the bytes left after the partial
  // carry begin with 'k' and a shifted cut would show.
  for (int i = 0; i < 20000; ++i) {
    char c = static_cast<char>('a' + i % 23);
    sent.push_back(c);
    Set(uart_reg::kRbrThr, static_cast<uint8_t>(c));
  }
  EXPECT_EQ(line->Carry(3000), sent.substr(0, 3000));
  Set(uart_reg::kRbrThr, '!');
  EXPECT_EQ(line->TakeSent(), sent.substr(3000) + "!");
  EXPECT_EQ(line->TakeSent(), "");
}

TEST_F(UartTest, FullLineHoldsTheByteInThrUntilThereIsRoom) {
  line->SetOutputLimit(2);
  Set(uart_reg::kRbrThr, '1');
  Set(uart_reg::kRbrThr, '2');
  EXPECT_EQ(Reg(uart_reg::kLsr) & kLsrThre, kLsrThre);
  // The line already has its two bytes, so this one stays in THR and both transmitter bits go low.
  Set(uart_reg::kRbrThr, '3');
  // One LSR read only: a second in a row with THR full would call WaitForRoom on the line.
  EXPECT_EQ(Reg(uart_reg::kLsr) & (kLsrThre | kLsrTemt), 0);
  // Carrying one byte makes room, and the held '3' moves to the line without any register access.
  EXPECT_EQ(line->Carry(1), "1");
  EXPECT_EQ(Reg(uart_reg::kLsr) & kLsrThre, kLsrThre);
  EXPECT_EQ(line->TakeSent(), "23");
}

TEST_F(UartTest, FifoKeepsSixteenBytesAndReportsTimeoutBelowTheTrigger) {
  Set(uart_reg::kIirFcr, 0xC1);  // FIFO on, trigger 14
  Set(uart_reg::kMcr, kMcrRts);
  Set(uart_reg::kIer, kIerRdi);
  line->Feed("0123456789");
  // Ten bytes are below the trigger of 14 and no more are coming, so the timeout code appears:
  // 0xC0 | 0x0C = 0xCC.
  EXPECT_EQ(Reg(uart_reg::kIirFcr), kIirFifo16550A | kIirCti);
  // Only six of these fit beside the first ten. OUT2 is clear, so ReceiveServiced is false and it
  // is the line that holds "ghij" back until RBR reads free a place.
  line->Feed("abcdefghij");
  EXPECT_EQ(Reg(uart_reg::kIirFcr), kIirFifo16550A | kIirRdi);
  std::string got;
  while (Reg(uart_reg::kLsr) & kLsrDr) got.push_back(static_cast<char>(Reg(uart_reg::kRbrThr)));
  EXPECT_EQ(got, "0123456789abcdefghij");
}

TEST_F(UartTest, NoFifoOnA16450) {
  Make(UartChip::k16450);
  Set(uart_reg::kIirFcr, 0xC1);
  EXPECT_FALSE(uart->FifoEnabled());
  Set(uart_reg::kMcr, kMcrRts);
  // The receiver takes one byte, so 'b' waits on the line until reading 'a' pulls it in.
  line->Feed("ab");
  EXPECT_EQ(Reg(uart_reg::kRbrThr), 'a');
  EXPECT_EQ(Reg(uart_reg::kRbrThr), 'b');
}

TEST_F(UartTest, CarrierLossIsADeltaAndDropsOutput) {
  Set(uart_reg::kMcr, kMcrOut2);
  Set(uart_reg::kIer, kIerMsi);
  line->SetLines(kLineCts | kLineDsr);
  EXPECT_TRUE(uart->IrqOutput());
  EXPECT_EQ(Reg(uart_reg::kMsr), kLineCts | kLineDsr | kMsrDdcd);
  Set(uart_reg::kRbrThr, 'z');
  EXPECT_EQ(line->TakeSent(), "");
}

// A base may be hex with or without 0x, or decimal with a trailing d (1016d is 0x3F8). The line
// field may contain colons, since commas separate the fields, and the options after it come in
// either order.
TEST_F(UartTest, SettingParsesEntries) {
  std::vector<UartSpec> specs;
  std::string error;
  ASSERT_TRUE(ParseUartSetting("0x3F8,4,16550A,listen:127.0.0.1:2323,telnet; 2F8,3,8250B,pty",
                               specs, error))
      << error;
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].base, 0x3F8);
  EXPECT_EQ(specs[0].irq, 4);
  EXPECT_EQ(specs[0].chip, UartChip::k16550A);
  EXPECT_EQ(specs[0].line, "listen:127.0.0.1:2323");
  EXPECT_TRUE(specs[0].telnet);
  EXPECT_EQ(specs[1].base, 0x2F8);
  EXPECT_EQ(specs[1].chip, UartChip::k8250B);
  EXPECT_FALSE(specs[1].telnet);
  ASSERT_TRUE(ParseUartSetting("1016d,4,16450,none", specs, error));
  EXPECT_EQ(specs[0].base, 0x3F8);
  EXPECT_FALSE(specs[0].utf8);
  ASSERT_TRUE(ParseUartSetting("0x3F8,4,16550A,fd:0,utf8,telnet;0x2F8,3,16450,pty,utf8", specs, error))
      << error;
  EXPECT_TRUE(specs[0].utf8);
  EXPECT_TRUE(specs[0].telnet);
  EXPECT_TRUE(specs[1].utf8);
  EXPECT_FALSE(specs[1].telnet);
  EXPECT_TRUE(ParseUartSetting("", specs, error));
  EXPECT_TRUE(specs.empty());
  // In order: IRQ out of range, unknown chip, base not a number, line missing, unknown option,
  // repeated option, unknown option after valid ones, and one base used twice.
  for (const char* bad : {"0x3F8,16,16550A,pty", "0x3F8,4,Z80,pty", "zz,4,16550A,pty",
                          "0x3F8,4,16550A", "0x3F8,4,16550A,pty,fast",
                          "0x3F8,4,16550A,pty,utf8,utf8", "0x3F8,4,16550A,fd:0,telnet,utf8,x",
                          "0x3F8,4,16550A,pty;0x3F8,3,16450,pty"}) {
    EXPECT_FALSE(ParseUartSetting(bad, specs, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace quillon::platform::pc
