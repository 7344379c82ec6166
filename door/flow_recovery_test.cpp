// RTS/CTS flow through the driver over a line that keeps the line rate: however long the
// burst and however late the program reads, RTS rises again and the held bytes follow.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "door/door_test_util.h"
#include "door/serial_port.h"
#include "platform/pc/hardware.h"
#include "platform/pc/machine.h"
#include "platform/pc/uart.h"

namespace quillon::door {
namespace {

namespace pc = platform::pc;
using pc::UartChip;

constexpr uint64_t kMs = 1000000;

struct FlowCase {
  UartChip chip;
  bool flow;
  int read_every_ms;  // how often the program empties its ring
};

class FlowRecoveryTest : public DoorFixture, public ::testing::WithParamInterface<FlowCase> {
 protected:
  void TearDown() override {
    if (port != nullptr) port->Destroy();
    port = nullptr;
    DoorFixture::TearDown();
  }
  SerialPort* port = nullptr;
};

// A caller pastes 6000 bytes at 115200 bps into the console's 512-byte ring. A program
// that reads every 60 ms falls behind by some 690 bytes each time: RTS must drop at 461,
// rise below 51 and drop again, dozens of times, and every byte arrive once, in order. One
// that reads every millisecond keeps up without flow control at all.
TEST_P(FlowRecoveryTest, EveryByteArrivesInOrderAndRtsEndsUp) {
  const FlowCase& c = GetParam();
  pc::Uart* uart = Install(kCom1Base, 4, c.chip);
  line->Pace();
  port = SerialPort::Create(0, 115200, 0, 8, 1, 512, 512, 0x47);
  ASSERT_NE(port, nullptr);
  if (c.flow) port->HardwareFlowOn(461, 51, kFlowRts | kFlowWatchCts);
  if (c.chip == UartChip::k16550A) SetFifo(kCom1Base, true, 8);
  std::string sent;
  for (int i = 0; i < 6000; ++i) sent.push_back(static_cast<char>(' ' + i % 95));
  line->Feed(sent);
  std::string got;
  int rts_drops = 0;
  bool rts_was_up = true;
  for (int ms = 1; ms <= 5000 && got.size() < sent.size(); ++ms) {
    line->Advance(kMs);
    pc::DeliverInterrupts();
    bool rts_up = (uart->ModemControl() & pc::kMcrRts) != 0;
    if (rts_was_up && !rts_up) ++rts_drops;
    rts_was_up = rts_up;
    if (ms % c.read_every_ms == 0) {
      while (port->ReceiveCount() > 0) got.push_back(static_cast<char>(port->GetChar()));
    }
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(port->record()->overflow, 0);
  EXPECT_EQ(uart->Overruns(), 0u);
  EXPECT_NE(uart->ModemControl() & pc::kMcrRts, 0);
  if (c.flow && c.read_every_ms > 40) {
    EXPECT_GE(rts_drops, 8);
  } else {
    EXPECT_EQ(rts_drops, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chips, FlowRecoveryTest,
    ::testing::Values(FlowCase{UartChip::k16550A, true, 60}, FlowCase{UartChip::k16450, true, 60},
                      FlowCase{UartChip::k8250B, true, 60},  // handler without re-arm
                      FlowCase{UartChip::k16550A, false, 1}, FlowCase{UartChip::k16450, false, 1}),
    [](const ::testing::TestParamInfo<FlowCase>& param_info) {
      std::string name = pc::UartChipName(param_info.param.chip);
      name = name.substr(0, name.find('/'));
      return "Chip" + name + (param_info.param.flow ? "Flow" : "NoFlow") + "Reading" +
             std::to_string(param_info.param.read_every_ms) + "ms";
    });

}  // namespace
}  // namespace quillon::door
