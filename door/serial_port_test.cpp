// Tests of the serial port object: strings, blocks, flushes, flow settings and timed waits.
#include "door/serial_port.h"

#include <gtest/gtest.h>

#include <string>

#include "door/door_test_util.h"
#include "platform/pc/bios.h"
#include "platform/pc/hardware.h"

namespace quillon::door {
namespace {

namespace pc = platform::pc;
using pc::UartChip;

// The UART goes in at the COM1 base before a test opens a port, because opening probes the chip's
// registers. TearDown closes the port before the base fixture goes down, while the chip it writes
// to is still there.
class SerialPortTest : public DoorFixture {
 protected:
  void SetUp() override {
    DoorFixture::SetUp();
    uart = Install(kCom1Base, 4, UartChip::k16550A);
  }
  void TearDown() override {
    if (port != nullptr) port->Destroy();
    port = nullptr;
    DoorFixture::TearDown();
  }
  // Line settings stay at 9600 baud, no parity, 8 data bits and 1 stop bit; just the options and
  // ring sizes vary. The result is kept in port, which is how TearDown finds it.
  SerialPort* Make(uint16_t options, uint16_t rx = 512, uint16_t tx = 512) {
    // DTR and RTS up always: the modem on a test line holds its bytes while RTS is low.
    port = SerialPort::Create(0, 9600, 0, 8, 1, rx, tx, options | kOptRaiseOnOpen);
    return port;
  }
  // Feeding puts the bytes on the line, and delivering the interrupts runs the receive handler
  // that moves them into the ring. Without the second step a read would still find the ring empty.
  void Arrive(const std::string& bytes) {
    line->Feed(bytes);
    pc::DeliverInterrupts();
  }

  pc::Uart* uart = nullptr;
  SerialPort* port = nullptr;
};

// Slot 1 points at an address where no UART was installed, so the presence test fails and Create
// returns nullptr. Slot 0 must still open afterwards.
TEST_F(SerialPortTest, CreateWithoutUartIsAnEmptyReference) {
  SetPortResources(1, 0x2F8, 3, 0x0B);
  SerialPort* none = SerialPort::Create(1, 9600, 0, 8, 1, 512, 512, 0x47);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(PortStatus(), kPortNoUart);
  ASSERT_NE(Make(0x47), nullptr);
  EXPECT_EQ(port->slot(), 0);
}

struct ReadCase {
  const char* name;
  uint16_t options;
  uint8_t max_length;
  const char* delimiters;
  std::string waiting;
  std::string result;
  uint16_t status;
  uint16_t left;  // bytes still waiting afterwards
};

class ReadStringTest : public SerialPortTest, public ::testing::WithParamInterface<ReadCase> {};

// PortStatus holds the outcome of the latest driver call, so it is compared before ReceiveCount
// can replace it.
TEST_P(ReadStringTest, Reads) {
  const ReadCase& c = GetParam();
  ASSERT_NE(Make(c.options), nullptr);
  Arrive(c.waiting);
  EXPECT_EQ(port->ReadString(c.max_length, Delimiters(c.delimiters)), c.result);
  EXPECT_EQ(PortStatus(), c.status);
  EXPECT_EQ(port->ReceiveCount(), c.left);
}

// With option 0x00 an incomplete string stays in the ring ("ab" leaves 2); with 0x01 it is handed
// over and the status says so. In too_long the delimiter never comes, so reading stops at 255 of
// 300 bytes and 45 stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadStringTest,
    ::testing::Values(
        ReadCase{"incomplete_waits", 0x00, 3, "", "ab", "", 12922, 2},
        ReadCase{"incomplete_read_any", 0x01, 3, "", "ab", "ab", 12924, 0},
        ReadCase{"length", 0x00, 3, "", "abcd", "abc", 0, 1},
        ReadCase{"delimiter_removed", 0x00, 0, "\r", "ab\rc", "ab", 0, 1},
        ReadCase{"delimiter_kept", 0x02, 0, "\r", "ab\rc", "ab\r", 0, 1},
        ReadCase{"caseless", 0x08, 0, "q", "abQz", "ab", 0, 1},
        ReadCase{"case_matters", 0x00, 0, "q", "abQz", "", 12922, 4},
        ReadCase{"nothing_asked", 0x00, 0, "", "ab", "", 18904, 2},
        ReadCase{"too_long", 0x01, 0, "\r", std::string(300, 'x'), std::string(255, 'x'),
                 12925, 45}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The returned count leaves out the delimiter although the delimiter lands in the buffer: 5 is
// returned for the 6 bytes "hello\r". The delimiter is consumed too, so the next read starts at
// "world" and comes back short with 12920.
TEST_F(SerialPortTest, ReadBlockCountsAndShortBlocks) {
  ASSERT_NE(Make(0x01), nullptr);
  uint8_t buffer[16] = {};
  Arrive("hello\rworld");
  EXPECT_EQ(port->ReadBlock(buffer, 10, Delimiters("\r")), 5);
  EXPECT_EQ(PortStatus(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "hello\r");
  EXPECT_EQ(port->ReadBlock(buffer, 10, Delimiters("")), 5);
  EXPECT_EQ(PortStatus(), 12920);
  EXPECT_EQ(port->ReadBlock(buffer, 10, Delimiters("")), 0);
  EXPECT_EQ(PortStatus(), 12922);
  Arrive("0123456789ABCDEFGHIJ");
  EXPECT_EQ(port->ReadBlock(buffer, 0, Delimiters("")), 0);  // no length, no delimiter
  EXPECT_EQ(PortStatus(), 18904);
  EXPECT_EQ(port->ReadBlock(buffer, 0, Delimiters("\r")), 16);  // bounded by the buffer
  EXPECT_EQ(port->ReceiveCount(), 4);
}

// After 12 bytes in and 10 out, "kl" sits at offsets 10 and 11. The next 9 bytes fill offsets 12
// to 15 and then 0 to 4, so the read up to ';' has to join two pieces of the ring.
TEST_F(SerialPortTest, ReadBlockDirectCopiesOutOfTheRing) {
  ASSERT_NE(Make(0x00, 16, 16), nullptr);
  uint8_t buffer[32] = {};
  Arrive("abcdefghijkl");
  EXPECT_EQ(port->ReadBlockDirect(buffer, 10, Delimiters("")), 10);
  Arrive("mnopqr;st");  // wraps around the 16-byte ring
  EXPECT_EQ(port->ReadBlockDirect(buffer, 20, Delimiters(";")), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "klmnopqr");
  EXPECT_EQ(PortStatus(), 0);
  EXPECT_EQ(port->ReadBlockDirect(buffer, 20, Delimiters("")), 2);
  EXPECT_EQ(PortStatus(), 12920);
  EXPECT_EQ(port->ReadBlockDirect(buffer, 20, Delimiters("")), 0);
  EXPECT_EQ(PortStatus(), 12922);
}

TEST_F(SerialPortTest, WriteStringChecksRoomUnlessTold) {
  ASSERT_NE(Make(0x00, 512, 16), nullptr);
  line->SetOutputLimit(0);  // nothing leaves: the first byte waits in THR, the rest in the ring
  // One byte goes to THR and six stay in the ring, which leaves 16 - 6 = 10 free.
  port->WriteString("1234567");
  EXPECT_EQ(PortStatus(), 0);
  EXPECT_EQ(port->TransmitFree(), 10);
  port->WriteString("0123456789X");
  EXPECT_EQ(PortStatus(), 12921);
  EXPECT_EQ(port->TransmitFree(), 10);  // nothing sent
  port->WriteString("0123456789");
  EXPECT_EQ(PortStatus(), 0);
  EXPECT_EQ(port->TransmitFree(), 0);
  // Without the room check the string is stored as far as it fits: 16 of the 20 bytes go in, and
  // the status still reports the rest. THR is still occupied, so none of the 16 moves on.
  port->record()->options |= kOptNoRoomCheck;
  port->FlushTransmit();
  port->WriteString(std::string(20, 'z'));
  EXPECT_EQ(PortStatus(), 12921);
  EXPECT_EQ(port->TransmitCount(), 16);
}

TEST_F(SerialPortTest, WriteBlocks) {
  ASSERT_NE(Make(0x00), nullptr);
  const uint8_t data[] = {'d', 'a', 't', 'a'};
  // A write of length 0 is an argument error; it does not stand for the whole buffer as it does in
  // ReadBlock with a delimiter.
  EXPECT_EQ(port->WriteBlock(data, 0), 0);
  EXPECT_EQ(PortStatus(), 18904);
  EXPECT_EQ(port->WriteBlock(data, 4), 4);
  EXPECT_EQ(port->WriteBlockDirect(data, 2), 2);
  EXPECT_EQ(line->TakeSent(), "datada");
}

TEST_F(SerialPortTest, TimerAcrossMidnight) {
  uint32_t now = pc::bios::kTicksPerDay - 40;
  // The lambda holds a reference to now, so assigning to now moves the clock. It is taken out at
  // the end of the test because now is a local.
  pc::bios::SetTickSource([&] { return now; });
  PortTimer timer;
  timer.Start(180);
  EXPECT_FALSE(timer.Expired());
  now = pc::bios::kTicksPerDay - 1;
  EXPECT_FALSE(timer.Expired());
  now = 100;  // after midnight, 141 ticks on
  EXPECT_FALSE(timer.Expired());
  // The limit began 40 ticks before midnight, so tick 140 is exactly 180 ticks on. The time is
  // still running at that tick and is over one tick later.
  now = 140;
  EXPECT_FALSE(timer.Expired());
  now = 141;
  EXPECT_TRUE(timer.Expired());
  // Limits above a day count as a day.
  now = 10;
  timer.Start(5'000'000);
  // The end tick is stored without wrapping: with start 10 it lies 10 ticks past the length of a
  // day.
  EXPECT_EQ(timer.end - timer.start, pc::bios::kTicksPerDay);
  pc::bios::SetTickSource(nullptr);
}

TEST_F(SerialPortTest, DrainReturnsAtOnceWhenNothingWaits) {
  ASSERT_NE(Make(0x47), nullptr);
  uint32_t before = pc::bios::TickCount();
  port->DrainTransmit(180);
  EXPECT_EQ(PortStatus(), 0);
  EXPECT_LT(pc::bios::TickCount() - before, 2u);
}

TEST_F(SerialPortTest, DrainEndsAfterTheLimitWithCtsLow) {
  ASSERT_NE(Make(0x47), nullptr);
  port->HardwareFlowOn(461, 51, kFlowRts | kFlowWatchCts);
  line->SetLines(pc::kLineDsr | pc::kLineDcd);
  // The modem status interrupt has to run before the write, since sending looks at the recorded
  // line levels. Otherwise CTS would still count as high and the first byte would leave.
  pc::DeliverInterrupts();
  port->WriteString("held");
  EXPECT_EQ(port->HardwareFlowState(), 2);
  uint32_t before = pc::bios::TickCount();
  port->DrainTransmit(180);
  uint32_t waited = pc::bios::TickCount() - before;
  EXPECT_EQ(PortStatus(), 12923);
  EXPECT_GE(waited, 180u);
  EXPECT_LE(waited, 183u);
  EXPECT_EQ(port->TransmitCount(), 4);
  EXPECT_EQ(line->TakeSent(), "");
}

bool g_abort = false;
// The hook takes no argument, so its answer comes from a global that the test sets before each
// wait.
bool AbortHook() { return g_abort; }

TEST_F(SerialPortTest, WaitsEndOnTheAbortHook) {
  ASSERT_NE(Make(0x47), nullptr);
  g_abort = true;
  port->record()->abort_hook = AbortHook;
  // Both ways of giving up return 0xFF, which could also be a received byte; the status tells an
  // abort (12926) from a time limit (12923).
  EXPECT_EQ(port->GetCharWait(100), 0xFF);
  EXPECT_EQ(PortStatus(), 12926);
  g_abort = false;
  EXPECT_EQ(port->GetCharWait(5), 0xFF);
  EXPECT_EQ(PortStatus(), 12923);
  Arrive("k");
  EXPECT_EQ(port->GetCharWait(5), 'k');
  EXPECT_EQ(PortStatus(), 0);
}

TEST_F(SerialPortTest, ReadStringWaitTimesOutOrReads) {
  ASSERT_NE(Make(0x00), nullptr);
  Arrive("ab");
  // A wait that runs out leaves the bytes in the ring, so the later "c\r" completes them to "abc".
  // With kOptReadAnyString the same time-out hands over what is there.
  EXPECT_EQ(port->ReadStringWait(0, Delimiters("\r"), 3), "");
  EXPECT_EQ(PortStatus(), 12923);
  EXPECT_EQ(port->ReceiveCount(), 2);
  Arrive("c\r");
  EXPECT_EQ(port->ReadStringWait(0, Delimiters("\r"), 3), "abc");
  port->record()->options = kOptReadAnyString;
  Arrive("xy");
  EXPECT_EQ(port->ReadStringWait(0, Delimiters("\r"), 3), "xy");
  EXPECT_EQ(PortStatus(), 12924);
  Arrive("pq");
  EXPECT_EQ(port->PeekCharWait(2, 3), 'q');
  EXPECT_EQ(port->PeekCharWait(3, 3), 0xFF);
  EXPECT_EQ(PortStatus(), 12923);
}

TEST_F(SerialPortTest, RtsDropsAt461AndRisesBelow51) {
  ASSERT_NE(Make(0x47), nullptr);
  port->HardwareFlowOff();
  port->HardwareFlowOn(461, 51, kFlowRts | kFlowWatchCts);
  // The handler compares the count before it stores a byte. The 461st byte finds 460 waiting and
  // RTS stays up; the 462nd finds 461 and drops it.
  Arrive(std::string(461, 'a'));
  EXPECT_EQ(uart->ModemControl() & pc::kMcrRts, pc::kMcrRts);
  Arrive("b");  // arrives while 461 are waiting
  EXPECT_EQ(uart->ModemControl() & pc::kMcrRts, 0);
  EXPECT_EQ(port->HardwareFlowState(), 3);
  Arrive(std::string(100, 'c'));  // the modem holds these while RTS is low
  EXPECT_EQ(port->ReceiveCount(), 462);
  while (port->ReceiveCount() > 51) port->GetChar();
  EXPECT_EQ(uart->ModemControl() & pc::kMcrRts, 0);
  port->GetChar();  // leaves 50
  EXPECT_EQ(uart->ModemControl() & pc::kMcrRts, pc::kMcrRts);
  pc::DeliverInterrupts();
  EXPECT_EQ(port->ReceiveCount(), 150);  // the held bytes followed; none was lost
  EXPECT_EQ(port->record()->overflow, 0);
}

// The 21st byte finds 20 waiting and triggers both kinds of flow control: RTS falls and XOFF goes
// out. Emptying the ring must undo both, or the other side would stay stopped with nothing left to
// read.
TEST_F(SerialPortTest, FlushReceiveReleasesHeldFlow) {
  ASSERT_NE(Make(0x47), nullptr);
  port->HardwareFlowOn(20, 10, kFlowRts);
  port->SoftwareFlowOn(20, 10);
  Arrive(std::string(21, 'x'));
  EXPECT_EQ(port->SoftwareFlowState(), 3);
  EXPECT_EQ(port->HardwareFlowState(), 3);
  EXPECT_EQ(line->TakeSent(), "\x13");
  port->FlushReceive();
  EXPECT_EQ(port->ReceiveCount(), 0);
  EXPECT_EQ(uart->ModemControl() & pc::kMcrRts, pc::kMcrRts);
  EXPECT_EQ(port->SoftwareFlowState(), 1);
  EXPECT_EQ(line->TakeSent(), "\x11");
}

TEST_F(SerialPortTest, FlowSettingsAreChecked) {
  ASSERT_NE(Make(0x47), nullptr);
  struct Case {
    uint16_t a, b;
    uint16_t status;
  };
  // The accepted pair lies within 10 and the ring size of 512, with the second value not above the
  // first. Each rejected pair breaks one of these bounds.
  for (const Case& c : {Case{9, 9, 18901}, Case{513, 10, 18901}, Case{100, 101, 18901},
                        Case{100, 9, 18901}, Case{512, 10, 0}}) {
    port->SoftwareFlowOn(c.a, c.b);
    EXPECT_EQ(PortStatus(), c.status) << c.a << " " << c.b;
    port->HardwareFlowOn(c.a, c.b, kFlowRts);
    EXPECT_EQ(PortStatus(), c.status) << c.a << " " << c.b;
  }
  port->HardwareFlowOn(100, 50, 0);
  EXPECT_EQ(PortStatus(), 18904);
  // The characters set here survive SoftwareFlowOn, so '-' now stops sending. ResumeTransmit lifts
  // that stop without a '+' arriving.
  port->SetFlowChars('+', '-');
  port->SoftwareFlowOn(100, 50);
  Arrive("-");
  EXPECT_EQ(port->SoftwareFlowState(), 2);
  port->ResumeTransmit();
  EXPECT_EQ(port->SoftwareFlowState(), 1);
  port->SoftwareFlowOff();
  EXPECT_EQ(port->SoftwareFlowState(), 0);
}

TEST_F(SerialPortTest, ActiveLowFlowLinesAreTheInverse) {
  ASSERT_NE(Make(0x47), nullptr);
  port->HardwareFlowOn(20, 10, kFlowDtrLow);
  EXPECT_EQ(port->record()->flow_lines, 0x01);
  EXPECT_EQ(port->record()->active_levels, 0x00);
  Arrive(std::string(21, 'x'));
  EXPECT_EQ(uart->ModemControl() & pc::kMcrDtr, pc::kMcrDtr);  // "hold" is high
  while (port->ReceiveCount() >= 10) port->GetChar();
  EXPECT_EQ(uart->ModemControl() & pc::kMcrDtr, 0);
}

TEST_F(SerialPortTest, CarrierAndStatusShadows) {
  ASSERT_NE(Make(0x47), nullptr);
  EXPECT_TRUE(port->CarrierDetect());
  line->SetLines(pc::kLineCts | pc::kLineDsr);
  pc::DeliverInterrupts();
  EXPECT_FALSE(port->CarrierDetect());
  // Reading with mask 0xF0 returns the recorded change bit and then drops it from the shadow, so
  // the second read finds no change.
  EXPECT_EQ(port->ModemStatus(0xF0) & 0x0F, 0x08);  // the carrier change was recorded
  EXPECT_EQ(port->ModemStatus(0xFF) & 0x0F, 0x00);
  // 0x03 is 8 data bits, no parity and 1 stop bit; 0x0B below is DTR, RTS and OUT2.
  EXPECT_EQ(port->LineControl(), 0x03);
  EXPECT_EQ(port->ModemControlLines() & 0x0B, 0x0B);
  uart->InjectLineError(pc::kLsrFe);
  Arrive("f");
  // The framing error bit is handed out once: the first read clears the error bits in the shadow,
  // and the second read finds none.
  EXPECT_EQ(port->LineStatus() & 0x08, 0x08);
  EXPECT_EQ(port->LineStatus() & 0x1E, 0);
}

}  // namespace
}  // namespace quillon::door
