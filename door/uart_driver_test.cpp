// Tests of the UART driver against each chip model.
#include "door/uart_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "door/door_test_util.h"
#include "platform/pc/bios.h"
#include "platform/pc/machine.h"
#include "platform/runtime.h"

namespace quillon::door {
namespace {

using platform::pc::UartChip;
namespace pc = platform::pc;

// The tests drive the UART driver from both ends: they install a simulated chip at an I/O base,
// open a port on it, and then act as the remote side through the memory line. Bytes given to Feed
// reach the receive ring when DeliverInterrupts runs the handlers, and bytes the driver sends are
// collected with TakeSent, which also empties the line's output. Install has to come before the
// open, because opening looks for a chip at the base. Results are judged from the PortRecord, the
// chip's registers, the interrupt vectors and PortStatus, which the next driver call overwrites.
class DriverTest : public DoorFixture {};

struct TypeCase {
  UartChip chip;
  uint8_t type;
  const char* name;
};

class UartTypeTest : public DriverTest, public ::testing::WithParamInterface<TypeCase> {};

// skip_rearm has to be true for type 1, the 8250B, and false for the other three, while the
// transfer that follows must give the same result on all four.
TEST_P(UartTypeTest, AnswersTheChipAndReArmsOnlyChipsWithScratch) {
  Install(kCom1Base, 4, GetParam().chip);
  EXPECT_EQ(UartType(kCom1Base, true), GetParam().type);
  EXPECT_STREQ(UartTypeName(UartType(kCom1Base, false)), GetParam().name);
  PortRecord* r = Open(0, 2400);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->skip_rearm, GetParam().type == k8250B);
  // Interrupt-driven transfer works on every chip, re-armed or not.
  line->Feed("abc");
  platform::pc::DeliverInterrupts();
  EXPECT_EQ(r->rx_count, 3);
  EXPECT_EQ(GetChar(r), 'a');
  PutChar(r, 'x');
  PutChar(r, 'y');
  // The test delivers no interrupts between PutChar and this check, so both bytes must reach the
  // line without its help, and tx_idle must be true again afterwards.
  EXPECT_EQ(line->TakeSent(), "xy");
  EXPECT_TRUE(r->tx_idle);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, UartTypeTest,
    ::testing::Values(TypeCase{UartChip::k8250B, k8250B, "8250B"},
                      TypeCase{UartChip::k16450, k8250A16450, "8250A/16450"},
                      TypeCase{UartChip::k16550, k16550, "16550"},
                      TypeCase{UartChip::k16550A, k16550A, "16550A"}));

// Nothing is installed, so opening must leave the record null and store the bare 8906. Vector 0x0C
// belongs to IRQ 4 (8 + 4) and must stay empty.
TEST_F(DriverTest, NoUartAtTheAddress) {
  EXPECT_EQ(UartType(kCom1Base, true), kNoUart);
  PortRecord* r = nullptr;
  OpenPortRecord(r, 0, 512, 512);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(PortStatus(), kPortNoUart);
  EXPECT_EQ(pc::GetVector(0x0C), nullptr);
}

struct BaudCase {
  uint32_t baud;
  uint16_t divisor;
};

class DivisorTest : public DriverTest, public ::testing::WithParamInterface<BaudCase> {};

// The divisor is 115200 / baud with the fraction dropped: 110 gives 1047.27, so 1047.
TEST_P(DivisorTest, ProgramsTheDivisor) {
  pc::Uart* uart = Install(kCom1Base, 4, UartChip::k16550A);
  PortRecord* r = Open(0, GetParam().baud);
  ASSERT_NE(r, nullptr) << PortStatus();
  EXPECT_EQ(uart->Divisor(), GetParam().divisor);
  EXPECT_EQ(uart->LineControl(), 0x03);  // 8N1
  uint32_t baud;
  uint8_t parity, data, stop;
  GetLine(r, true, baud, parity, data, stop);
  // With from_uart true the rate is worked back from the divisor, not remembered from the open.
  // For the baud 0 case this gives 115200 / 12 = 9600.
  EXPECT_EQ(baud, 115200u / GetParam().divisor);
  EXPECT_EQ(parity, 0);
  EXPECT_EQ(data, 8);
  EXPECT_EQ(stop, 1);
}

// Baud 0 keeps the divisor the UART had (12: 9600 baud as the BIOS left it).
INSTANTIATE_TEST_SUITE_P(Bauds, DivisorTest,
                         ::testing::Values(BaudCase{110, 1047}, BaudCase{2400, 48},
                                           BaudCase{38400, 3}, BaudCase{57600, 2},
                                           BaudCase{115200, 1}, BaudCase{0, 12}));

TEST_F(DriverTest, LineSettingsRoundTrip) {
  pc::Uart* uart = Install(kCom1Base, 4, UartChip::k16450);
  PortRecord* r = Open(0, 9600);
  // Baud 0 leaves the divisor at 12 while the format changes. The line control value becomes 0x1E:
  // parity on and even 0x18, seven bits 0x02, two stop bits 0x04.
  SetLine(r, 0, 2, 7, 2);  // even, 7 bits, 2 stop bits
  EXPECT_EQ(PortStatus(), 0);
  EXPECT_EQ(uart->LineControl(), 0x18 | 0x02 | 0x04);
  EXPECT_EQ(uart->Divisor(), 12);
  uint32_t baud;
  uint8_t parity, data, stop;
  GetLine(r, true, baud, parity, data, stop);
  EXPECT_EQ(baud, 9600u);
  EXPECT_EQ(parity, 2);
  EXPECT_EQ(data, 7);
  EXPECT_EQ(stop, 2);
  // Parity 5 is out of range. SetLine goes through ReportError, so the status is 18904 and not the
  // bare 8904.
  SetLine(r, 0, 5, 8, 1);
  EXPECT_EQ(PortStatus(), kReported + kPortBadArgument);
}

// The accepted buffer sizes run from 10 to 65521, and both edges are tried on each side. A bad
// size gives the bare 8901, but a bad baud carries the added 10000 even though it comes from
// OpenPort.
TEST_F(DriverTest, RefusesBufferSizesAndBauds) {
  Install(kCom1Base, 4, UartChip::k16550A);
  struct Case {
    uint16_t rx, tx;
    uint32_t baud;
    uint16_t status;
  };
  for (const Case& c : {Case{9, 512, 2400, kPortBadSize}, Case{512, 9, 2400, kPortBadSize},
                        Case{65522, 512, 2400, kPortBadSize},
                        Case{512, 512, 109, kReported + kPortBadBaud},
                        Case{512, 512, 115201, kReported + kPortBadBaud}}) {
    PortRecord* r = nullptr;
    // Options 0x47 are kOptRaiseOnOpen, kOptNoRoomCheck, kOptKeepDelimiter and kOptReadAnyString;
    // neither restore nor drop on close is among them.
    OpenPort(r, 0, c.baud, 0, 8, 1, c.rx, c.tx, 0x47);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(PortStatus(), c.status) << c.rx << " " << c.tx << " " << c.baud;
    // A failed open must also give its registry entry back, or entry 1 would still be taken on the
    // next pass.
    EXPECT_EQ(RegisteredPort(1), nullptr);
    EXPECT_EQ(pc::GetVector(0x0C), nullptr);  // the vector is back
  }
  for (uint16_t size : {uint16_t{10}, uint16_t{65521}}) {
    PortRecord* r = nullptr;
    OpenPort(r, 0, 2400, 0, 8, 1, size, size, 0x47);
    ASSERT_NE(r, nullptr) << size;
    ClosePort(r);
  }
}

TEST_F(DriverTest, FifthPortIsRefusedAndTheFourKeepRunning) {
  const uint16_t bases[5] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x4220};
  const uint8_t irqs[5] = {4, 3, 5, 7, 10};
  pc::MemoryLine* lines[5];
  // Selection 3 leaves the port tables alone, so the rows set below for slots 2 and 3 are the ones
  // used.
  SetCom3Com4Selection(3);
  for (int i = 0; i < 5; ++i) {
    Install(bases[i], irqs[i], UartChip::k16550A);
    // Install points line at the newest chip's line, so each one is kept here before the next call
    // replaces it.
    lines[i] = line;
    // IRQ 0 to 7 map to vectors from 0x08 and IRQ 8 to 15 to vectors from 0x70: IRQ 4 gives 0x0C,
    // IRQ 10 gives 10 + 0x68 = 0x72.
    SetPortResources(static_cast<uint8_t>(i), bases[i], irqs[i],
                     static_cast<uint8_t>(irqs[i] < 8 ? irqs[i] + 8 : irqs[i] + 0x68));
  }
  PortRecord* ports[5] = {};
  for (int i = 0; i < 4; ++i) ports[i] = Open(static_cast<uint8_t>(i), 9600);
  PortRecord* fifth = nullptr;
  OpenPort(fifth, 4, 9600, 0, 8, 1, 512, 512, 0x47);
  EXPECT_EQ(fifth, nullptr);
  // Four ports use up the interrupt handlers, so the fifth open fails with 2900 and must not leave
  // a vector behind at 0x72.
  EXPECT_EQ(PortStatus(), kPortNoHandler);
  EXPECT_EQ(pc::GetVector(0x72), nullptr);
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(ports[i], nullptr);
    // Handler and registry numbers start at 1, so the port in slot 0 holds number 1.
    EXPECT_EQ(ports[i]->handler, i + 1);
    EXPECT_EQ(ports[i]->registry_entry, i + 1);
    lines[i]->Feed(std::string(1, static_cast<char>('A' + i)));
    pc::DeliverInterrupts();
    EXPECT_EQ(GetChar(ports[i]), 'A' + i);
    PutChar(ports[i], static_cast<uint8_t>('a' + i));
    EXPECT_EQ(lines[i]->TakeSent(), std::string(1, static_cast<char>('a' + i)));
  }
}

TEST_F(DriverTest, SecondControllerIrqIsUnmaskedWithTheCascade) {
  Install(kCom1Base, 10, UartChip::k16550A);
  SetPortResources(0, kCom1Base, 10, 0x72);
  PortRecord* r = Open(0, 9600);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->options & kOptSecondController);
  // In the mask registers a 0 bit lets the interrupt through. IRQ 10 is bit 2 of the second
  // controller (10 - 8), and its requests pass through IRQ 2 of the first, which is also bit 2, so
  // both must be clear.
  EXPECT_EQ(pc::In(0xA1) & 0x04, 0);
  EXPECT_EQ(pc::In(0x21) & 0x04, 0);
  line->Feed("z");
  pc::DeliverInterrupts();
  EXPECT_EQ(GetChar(r), 'z');
  PutChar(r, 'q');
  PutChar(r, 'r');
  EXPECT_EQ(line->TakeSent(), "qr");
  ClosePort(r);
  EXPECT_EQ(pc::In(0xA1) & 0x04, 0x04);
}

TEST_F(DriverTest, ReceiveOverflowIsCountedAndReportedOnce) {
  Install(kCom1Base, 4, UartChip::k16550A);
  PortRecord* r = nullptr;
  OpenPort(r, 0, 9600, 0, 8, 1, 10, 10, 0x47);
  ASSERT_NE(r, nullptr);
  // Fifteen bytes meet a ring of ten: the first ten stay, the last five are dropped and counted.
  // The first GetChar still returns the oldest byte along with 12921, and the second reports
  // nothing.
  line->Feed("0123456789ABCDE");
  pc::DeliverInterrupts();
  EXPECT_EQ(r->rx_count, 10);
  EXPECT_EQ(r->overflow, 5);
  EXPECT_EQ(GetChar(r), '0');
  EXPECT_EQ(PortStatus(), kReported + kPortBufferFull);
  EXPECT_EQ(GetChar(r), '1');
  EXPECT_EQ(PortStatus(), 0);
}

TEST_F(DriverTest, LineErrorsComeWithTheirByteOnce) {
  struct Case {
    uint8_t lsr;
    uint16_t status;
  };
  pc::Uart* uart = Install(kCom1Base, 4, UartChip::k16450);
  PortRecord* r = Open(0, 9600);
  // When parity and framing errors arrive together, parity wins and 2902 is reported.
  for (const Case& c : {Case{pc::kLsrOe, 2901}, Case{pc::kLsrPe, 2902}, Case{pc::kLsrFe, 2903},
                        Case{pc::kLsrPe | pc::kLsrFe, 2902}}) {
    uart->InjectLineError(c.lsr);
    line->Feed("e");
    pc::DeliverInterrupts();
    EXPECT_EQ(GetChar(r), 'e');
    EXPECT_EQ(PortStatus(), kReported + c.status);
    // A clean byte follows to show that the error bits gathered in lsr_shadow do not outlive the
    // read that reported them.
    line->Feed("f");
    pc::DeliverInterrupts();
    EXPECT_EQ(GetChar(r), 'f');
    EXPECT_EQ(PortStatus(), 0);
  }
}

TEST_F(DriverTest, EmptyReceiveBufferAndPeek) {
  Install(kCom1Base, 4, UartChip::k16550A);
  PortRecord* r = Open(0, 9600);
  // 0xFF is also a possible data byte, so a caller must look at PortStatus to tell an empty buffer
  // from a received 0xFF.
  EXPECT_EQ(GetChar(r), 0xFF);
  EXPECT_EQ(PortStatus(), kReported + kPortReceiveEmpty);
  // strip_error_class takes the added 10000 off again: 12922 becomes 2922.
  r->strip_error_class = true;
  GetChar(r);
  EXPECT_EQ(PortStatus(), kPortReceiveEmpty);
  r->strip_error_class = false;
  line->Feed("xyz");
  pc::DeliverInterrupts();
  // PeekChar counts from 1, the oldest byte, and removes nothing. Asking past the count reports an
  // empty buffer, while 0 is a bad argument.
  EXPECT_EQ(PeekChar(r, 3), 'z');
  EXPECT_EQ(PeekChar(r, 1), 'x');
  EXPECT_EQ(PeekChar(r, 4), 0xFF);
  EXPECT_EQ(PortStatus(), kReported + kPortReceiveEmpty);
  EXPECT_EQ(PeekChar(r, 0), 0xFF);
  EXPECT_EQ(PortStatus(), kReported + kPortBadArgument);
  EXPECT_EQ(r->rx_count, 3);
}

// The data argument is the pointer stored in error_hook_data, here the test's call counter; the
// number arrives with the 10000 already added.
void CountingHook(void* data, uint16_t error) {
  *static_cast<int*>(data) += 1;
  EXPECT_EQ(error, kReported + kPortReceiveEmpty);
}

TEST_F(DriverTest, ErrorHookSeesTheReportedNumber) {
  Install(kCom1Base, 4, UartChip::k16550A);
  PortRecord* r = Open(0, 9600);
  int calls = 0;
  r->error_hook = CountingHook;
  r->error_hook_data = &calls;
  GetChar(r);
  EXPECT_EQ(calls, 1);
}

TEST_F(DriverTest, XoffWithBitSevenHoldsTransmitAndFlowBytesAreNeverStored) {
  Install(kCom1Base, 4, UartChip::k16550A);
  PortRecord* r = Open(0, 9600);
  r->soft_flow = true;
  r->xoff_threshold = 400;
  r->xon_threshold = 100;
  // 0x93 is XOFF (0x13) with bit 7 set. Flow characters are matched without that bit, so this one
  // must hold transmission too.
  line->Feed("\x93");
  pc::DeliverInterrupts();
  EXPECT_TRUE(r->tx_held_xoff);
  PutChar(r, 'a');
  PutChar(r, 'b');
  EXPECT_EQ(line->TakeSent(), "");
  EXPECT_EQ(r->hold_reason, 2);
  EXPECT_EQ(r->tx_count, 2);
  // The XON between the two letters releases the held bytes and is itself left out of the ring, so
  // rx_count is 2 and not 3.
  line->Feed("k\x11m");
  pc::DeliverInterrupts();
  EXPECT_EQ(line->TakeSent(), "ab");
  EXPECT_EQ(r->rx_count, 2);
  EXPECT_EQ(GetChar(r), 'k');
  EXPECT_EQ(GetChar(r), 'm');
}

TEST_F(DriverTest, XoffSentAtTheThresholdAndXonBelowIt) {
  Install(kCom1Base, 4, UartChip::k16550A);
  PortRecord* r = Open(0, 9600);
  r->soft_flow = true;
  r->xoff_threshold = 20;
  r->xon_threshold = 10;
  // One byte more than xoff_threshold arrives, and exactly one XOFF may go out for it.
  line->Feed(std::string(21, 'x'));
  pc::DeliverInterrupts();
  EXPECT_TRUE(r->xoff_sent);
  EXPECT_EQ(line->TakeSent(), "\x13");
  while (r->rx_count >= 10) GetChar(r);
  // The loop stops at 9 bytes, one below xon_threshold, and by then a single XON must have been
  // sent.
  EXPECT_FALSE(r->xoff_sent);
  EXPECT_EQ(line->TakeSent(), "\x11");
}

TEST_F(DriverTest, CtsLowHoldsAndItsReturnRestartsTransmit) {
  Install(kCom1Base, 4, UartChip::k16550A);
  PortRecord* r = Open(0, 9600);
  r->watched_lines = 0x10;
  r->expected_levels = 0x10;
  // CTS is left out and so drops, while DSR and DCD stay up. The delivery lets the handler see the
  // change before PutChar decides whether it may send.
  line->SetLines(pc::kLineDsr | pc::kLineDcd);
  pc::DeliverInterrupts();
  PutChar(r, 'h');
  EXPECT_EQ(r->hold_reason, 1);
  EXPECT_EQ(line->TakeSent(), "");
  // No further PutChar follows: the modem status interrupt alone must restart sending and clear
  // hold_reason.
  line->SetLines(pc::kLineCts | pc::kLineDsr | pc::kLineDcd);
  pc::DeliverInterrupts();
  EXPECT_EQ(line->TakeSent(), "h");
  EXPECT_EQ(r->hold_reason, 0);
}

TEST_F(DriverTest, FullLineFillsTheTransmitBufferThenRefuses) {
  Install(kCom1Base, 4, UartChip::k16550A);
  PortRecord* r = nullptr;
  OpenPort(r, 0, 9600, 0, 8, 1, 16, 16, 0x47);
  line->SetOutputLimit(4);
  // The 21 bytes divide into 4 on the line, 1 waiting in the chip's transmit register and 16
  // filling the ring. The next PutChar is refused with 12921, although 0x47 includes
  // kOptNoRoomCheck.
  for (int i = 0; i < 21; ++i) PutChar(r, static_cast<uint8_t>('a' + i));
  EXPECT_EQ(PortStatus(), 0);
  EXPECT_EQ(r->tx_count, 16);
  EXPECT_FALSE(TransmitReady(r));
  PutChar(r, '!');
  EXPECT_EQ(PortStatus(), kReported + kPortBufferFull);
  line->SetOutputLimit(1000);  // room again: the byte held in THR goes at once
  EXPECT_EQ(line->TakeSent(), "abcde");
  pc::DeliverInterrupts();  // and the ring follows from the transmit interrupt
  EXPECT_EQ(line->TakeSent(), "fghijklmnopqrstu");
  EXPECT_EQ(r->tx_count, 0);
}

TEST_F(DriverTest, CloseWithDoorOptionsLeavesDtrRtsAndDivisorAndDropsOut2) {
  pc::Uart* uart = Install(kCom1Base, 4, UartChip::k16550A);
  PortRecord* r = Open(0, 38400);
  EXPECT_EQ(uart->ModemControl() & 0x0B, 0x0B);
  ClosePort(r);
  EXPECT_EQ(r, nullptr);
  // 0x0B is DTR, RTS and OUT2. On a PC, OUT2 gates the chip's interrupt line, so closing drops it
  // but leaves DTR and RTS up (0x03) to keep the connection.
  EXPECT_EQ(uart->ModemControl() & 0x0B, 0x03);
  EXPECT_EQ(uart->Divisor(), 3);
  EXPECT_EQ(uart->InterruptEnable(), 0);
  EXPECT_EQ(pc::GetVector(0x0C), nullptr);
  EXPECT_EQ(pc::In(0x21) & 0x10, 0x10);
  EXPECT_EQ(RegisteredPort(1), nullptr);
}

TEST_F(DriverTest, CloseWithRestoreAndDropPutsTheUartBack) {
  pc::Uart* uart = Install(kCom1Base, 4, UartChip::k16550A);
  PortRecord* r = nullptr;
  OpenPort(r, 0, 2400, 0, 8, 1, 64, 64, kOptRestoreOnClose | kOptDropOnClose | kOptRaiseOnOpen);
  ASSERT_NE(r, nullptr);
  // The FIFO is switched on after the open has saved the registers, so closing must turn it off
  // again and bring back divisor 12.
  SetFifo(kCom1Base, true, 14);
  EXPECT_TRUE(uart->FifoEnabled());
  ClosePort(r);
  EXPECT_EQ(uart->Divisor(), 12);
  EXPECT_EQ(uart->ModemControl(), 0);
  EXPECT_FALSE(uart->FifoEnabled());
}

TEST_F(DriverTest, FifoTriggerLevels) {
  pc::Uart* uart = Install(kCom1Base, 4, UartChip::k16550A);
  struct Case {
    uint8_t asked, got;
  };
  // The trigger is asked for in bytes and rounded down to 1, 4, 8 or 14. Requests below 4 become
  // 1, and those above 14 become 14.
  for (const Case& c : {Case{0, 1}, Case{3, 1}, Case{4, 4}, Case{7, 4}, Case{8, 8}, Case{13, 8},
                        Case{14, 14}, Case{200, 14}}) {
    SetFifo(kCom1Base, true, c.asked);
    EXPECT_TRUE(uart->FifoEnabled());
    EXPECT_EQ(uart->FifoTrigger(), c.got) << int(c.asked);
  }
  SetFifo(kCom1Base, false, 0);
  EXPECT_FALSE(uart->FifoEnabled());
  pc::Uart* plain = Install(0x2F8, 3, UartChip::k16550);
  SetFifo(0x2F8, true, 8);  // only a 16550A gets its FIFO switched on
  EXPECT_FALSE(plain->FifoEnabled());
}

TEST_F(DriverTest, Com3Com4SelectionFollowsTheMachine) {
  struct Case {
    pc::bios::Machine machine;
    uint8_t selection;
    uint16_t base;
  };
  // The first two rows let the machine decide through selection 2; the last two force the pair
  // that the machine would not have chosen.
  for (const Case& c : {Case{pc::bios::Machine::kPs2, 2, 0x3220},
                        Case{pc::bios::Machine::kAt, 2, 0x3E8},
                        Case{pc::bios::Machine::kAt, 0, 0x3220},
                        Case{pc::bios::Machine::kPs2, 1, 0x3E8}}) {
    ResetDriverForTests();
    pc::bios::SetMachine(c.machine);
    EXPECT_EQ(IsPs2Machine(), c.machine == pc::bios::Machine::kPs2);
    Install(c.base, c.base == 0x3220 ? 3 : 4, UartChip::k16450);
    SetCom3Com4Selection(c.selection);
    PortRecord* r = Open(2, 9600);
    ASSERT_NE(r, nullptr) << PortStatus();
    EXPECT_EQ(r->base, c.base);
    ClosePort(r);
  }
}

TEST_F(DriverTest, DefaultDriverTableAnswersNoDriver) {
  DriverTable t = DefaultDriverTable();
  PortRecord* r = nullptr;
  t.open_port(r, 0, 2400, 0, 8, 1, 512, 512, 0x47);
  EXPECT_EQ(PortStatus(), kPortNoDriver);
  // The status is cleared so that the 8905 from open_port cannot pass for the answer of
  // char_ready.
  SetPortStatus(0);
  EXPECT_FALSE(t.char_ready(nullptr));
  EXPECT_EQ(PortStatus(), kPortNoDriver);
  EXPECT_EQ(Drivers().set_port_resources, &SetPortResources);
  EXPECT_EQ(Drivers().put_char_again, &PutChar);
}

TEST_F(DriverTest, BreakHoldsTheLineAndSendsNul) {
  Install(kCom1Base, 4, UartChip::k16550A);
  PortRecord* r = Open(0, 9600);
  SendBreak(r);
  EXPECT_EQ(line->TakeSent(), std::string(1, '\0'));
  // Bit 0x40 of the line control register holds the line in break. It must be clear afterwards, or
  // later bytes could not get through.
  EXPECT_EQ(r->lcr_shadow & 0x40, 0);
}

platform::rt::ExitProc g_saved_exit = nullptr;
// The saved chain head is put back first, and the loop then runs procedures until none is left, so
// each must unlink itself for it to end. Exit code 7 means both ports and both vectors are gone, 8
// a port still registered, and 9 a vector still installed.
void CheckAfterDriverExit() {
  // Runs the rest of the chain (the driver's handler among them) as Halt would.
  platform::rt::SetExitProcedure(g_saved_exit);
  while (platform::rt::ExitProc next = platform::rt::ExitProcedure()) next();
  int code = 7;
  if (RegisteredPort(1) != nullptr || RegisteredPort(2) != nullptr) code = 8;
  if (pc::GetVector(0x0C) != nullptr || pc::GetVector(0x0B) != nullptr) code = 9;
  _exit(code);
}

TEST_F(DriverTest, ExitHandlerClosesEveryPort) {
  // The block runs in a child process, so Halt does not end the test program. Halt is given 0, so
  // code 7 also proves that the check itself ran.
  EXPECT_EXIT(
      {
        Install(kCom1Base, 4, UartChip::k16550A);
        Install(0x2F8, 3, UartChip::k16450);
        Open(0, 9600);
        Open(1, 9600);
        g_saved_exit = platform::rt::ExitProcedure();
        platform::rt::SetExitProcedure(CheckAfterDriverExit);
        platform::rt::Halt(0);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace quillon::door
