// Tests of the receive side's pacing and flow: the caller's modem keeps the programmed rate,
// obeys RTS, and a line either holds the caller back or lets the UART overrun.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/pc/line.h"
#include "platform/pc/machine.h"
#include "platform/pc/uart.h"

namespace quillon::platform::pc {
namespace {

constexpr uint16_t kBase = 0x2F8;
constexpr uint64_t kMs = 1000000;

class LineFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetMachineForTests(); }
  void TearDown() override { ResetMachineForTests(); }
  // A UART on a paced test line, programmed to `divisor` and `lcr`, RTS up, FIFO as asked.
  void Make(UartChip chip, bool holds_back, uint16_t divisor = 1, uint8_t lcr = 0x03,
            bool fifo = true) {
    auto owned = std::make_unique<MemoryLine>();
    line = owned.get();
    line->Pace(holds_back);
    uart = InstallUart(kBase, 3, chip, std::move(owned));
    Set(uart_reg::kLcr, 0x80);
    Set(uart_reg::kRbrThr, static_cast<uint8_t>(divisor & 0xFF));
    Set(uart_reg::kIer, static_cast<uint8_t>(divisor >> 8));
    Set(uart_reg::kLcr, lcr);
    if (fifo) Set(uart_reg::kIirFcr, 0xC1);
    Set(uart_reg::kMcr, kMcrDtr | kMcrRts);
  }
  uint8_t Reg(uint16_t r) { return In(static_cast<uint16_t>(kBase + r)); }
  void Set(uint16_t r, uint8_t v) { Out(static_cast<uint16_t>(kBase + r), v); }
  // Everything the receiver holds now, as a program emptying it would read it.
  std::string ReadAll() {
    std::string got;
    while (Reg(uart_reg::kLsr) & kLsrDr) got.push_back(static_cast<char>(Reg(uart_reg::kRbrThr)));
    return got;
  }

  MemoryLine* line = nullptr;
  Uart* uart = nullptr;
};

struct RateCase {
  uint16_t divisor;
  uint8_t lcr;
  uint64_t char_ns;  // bits a character / (115200 / divisor), rounded up
};

class LineRateTest : public LineFlowTest, public ::testing::WithParamInterface<RateCase> {};

// A program that empties the receiver every 100 microseconds gets the line rate, never more:
// over two seconds of line time at most a FIFO's worth beyond it, and no byte late.
TEST_P(LineRateTest, AProgramReadingOftenGetsTheLineRateAndNoMore) {
  const RateCase& c = GetParam();
  Make(UartChip::k16550A, true, c.divisor, c.lcr);
  EXPECT_EQ(line->CharacterNanos(), c.char_ns);
  std::string sent;
  for (int i = 0; i < 30000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  line->Feed(sent);
  std::string got;
  const uint64_t window = 2000 * kMs;
  for (uint64_t t = 0; t < window; t += kMs / 10) {
    line->Advance(kMs / 10);
    got += ReadAll();
  }
  uint64_t at_rate = window / c.char_ns;
  EXPECT_LE(got.size(), at_rate + 16);
  EXPECT_GE(got.size() + 2, at_rate);
  EXPECT_EQ(got, sent.substr(0, got.size()));
  EXPECT_EQ(uart->Overruns(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, LineRateTest,
                         ::testing::Values(RateCase{1, 0x03, 86806},      // 115200 8N1
                                           RateCase{48, 0x1A, 4166667},   // 2400 7E1
                                           RateCase{12, 0x07, 1145834},   // 9600 8N2
                                           RateCase{384, 0x0B, 36666667}  // 300 8O1
                                           ));

// Between wakes nothing arrives; the line asks to be woken when the next byte is due (at
// least a millisecond on, so a fast line costs a wake per millisecond, not per byte).
TEST_F(LineFlowTest, TheLineWakesTheUartWhenTheNextByteIsDue) {
  Make(UartChip::k16550A, true, 12);  // 9600: 1.04 ms a character
  Set(uart_reg::kMcr, kMcrDtr | kMcrRts | kMcrOut2);
  Set(uart_reg::kIer, kIerRdi);
  line->Feed("xy");
  EXPECT_EQ(Reg(uart_reg::kLsr) & kLsrDr, 0);
  EXPECT_FALSE(uart->IrqOutput());
  ASSERT_NE(line->WakeTime(), 0u);
  line->Advance(line->CharacterNanos() - 1);
  EXPECT_EQ(Reg(uart_reg::kLsr) & kLsrDr, 0);
  line->Advance(1);  // the wake: the byte is there and raises the interrupt
  EXPECT_TRUE(uart->IrqOutput());
  EXPECT_EQ(ReadAll(), "x");
  line->Advance(line->CharacterNanos());
  EXPECT_EQ(ReadAll(), "y");
  EXPECT_EQ(line->WakeTime(), 0u);  // nothing left to wake for
}

// The modem starts its next byte when it sees RTS rise: nothing arrives in that instant,
// however long it has held its bytes, and the first one a character time later.
TEST_F(LineFlowTest, NothingArrivesInTheInstantRtsRises) {
  Make(UartChip::k16550A, true, 12);  // 9600: the wake comes after one character
  Set(uart_reg::kMcr, kMcrDtr);
  line->Feed(std::string(100, 'h'));
  line->Advance(1000 * kMs);
  EXPECT_EQ(ReadAll(), "");  // RTS low: held
  Set(uart_reg::kMcr, kMcrDtr | kMcrRts);
  EXPECT_EQ(ReadAll(), "");
  line->Advance(line->CharacterNanos());
  EXPECT_EQ(ReadAll(), "h");
}

// After a pause the modem hands over at most a FIFO's worth at once.
TEST_F(LineFlowTest, APauseBuysAFifosWorthAtMost) {
  Make(UartChip::k16550A, true);
  line->Advance(1000 * kMs);
  line->Feed(std::string(100, 'p'));
  EXPECT_EQ(ReadAll().size(), 16u);
  EXPECT_EQ(ReadAll(), "");
}

// A line that holds back keeps what the full receiver cannot take; nothing overruns.
TEST_F(LineFlowTest, AFullReceiverHoldsTheCallerOnALineThatHoldsBack) {
  Make(UartChip::k16550A, true);
  std::string sent;
  for (int i = 0; i < 40; ++i) sent.push_back(static_cast<char>('A' + i));
  line->Feed(sent);
  line->Advance(100 * kMs);  // nobody reads for a long while
  EXPECT_TRUE(line->HasInput());
  EXPECT_EQ(Reg(uart_reg::kLsr) & kLsrOe, 0);
  std::string got;
  for (int i = 0; i < 10; ++i) {
    got += ReadAll();
    line->Advance(kMs);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(uart->Overruns(), 0u);
}

struct OverrunCase {
  UartChip chip;
  bool fifo;
  std::string kept;  // what the program finds when it reads at last
};

class OverrunTest : public LineFlowTest, public ::testing::WithParamInterface<OverrunCase> {};

// A terminal device cannot hold the caller: with nobody emptying the receiver, what it has
// no room for is lost and counted, and LSR reports the overrun once. A FIFO keeps its first
// sixteen; RBR alone keeps the newest byte.
TEST_P(OverrunTest, AFullReceiverOverrunsOnALineThatCannotHoldBack) {
  const OverrunCase& c = GetParam();
  Make(c.chip, false, 1, 0x03, c.fifo);
  line->Feed("0123456789abcdefghij");
  line->Advance(100 * kMs);
  line->Advance(100 * kMs);
  EXPECT_FALSE(line->HasInput());
  EXPECT_EQ(uart->Overruns(), 20 - c.kept.size());
  EXPECT_EQ(Reg(uart_reg::kLsr) & kLsrOe, kLsrOe);
  EXPECT_EQ(Reg(uart_reg::kLsr) & kLsrOe, 0);  // cleared by the read
  EXPECT_EQ(ReadAll(), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Chips, OverrunTest,
                         ::testing::Values(OverrunCase{UartChip::k16550A, true, "0123456789abcdef"},
                                           OverrunCase{UartChip::k16450, false, "j"}));

// While the received-data interrupt reaches the bus a program is about to empty the
// receiver, so the next byte waits for it instead of overrunning.
TEST_F(LineFlowTest, AnArmedReceiveInterruptLetsTheByteWaitOnATerminalDevice) {
  Make(UartChip::k16450, false, 1, 0x03, false);
  Set(uart_reg::kMcr, kMcrDtr | kMcrRts | kMcrOut2);
  Set(uart_reg::kIer, kIerRdi);
  line->Feed("abc");
  line->Advance(10 * kMs);
  line->Advance(10 * kMs);
  EXPECT_EQ(ReadAll(), "abc");
  EXPECT_EQ(uart->Overruns(), 0u);
}

// A handler emptying the FIFO reads LSR between bytes to see data ready; with output
// backed up that is no wait for the transmitter, and must not stall the receive side. Two
// LSR reads in a row are.
TEST_F(LineFlowTest, ReadingLsrBetweenReceivedBytesIsNoWaitForTheTransmitter) {
  Make(UartChip::k16550A, true);
  line->SetOutputLimit(0);
  Set(uart_reg::kRbrThr, 'o');  // THR stays full: the line has no room
  line->Advance(kMs);
  line->Feed("0123456789");
  EXPECT_EQ(ReadAll(), "0123456789");  // ends on one LSR read that finds no data
  EXPECT_EQ(line->RoomWaits(), 0);
  Reg(uart_reg::kLsr);  // a second in a row: the program polls for the transmitter
  EXPECT_EQ(line->RoomWaits(), 1);
}

}  // namespace
}  // namespace quillon::platform::pc
