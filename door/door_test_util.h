// Test fixture of the door tests: a fresh machine, driver, screen and keyboard per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "door/uart_driver.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/pc/bios.h"
#include "platform/pc/machine.h"
#include "platform/screen.h"

namespace quillon::door {

constexpr uint16_t kCom1Base = 0x3F8;

class DoorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverForTests();
    platform::pc::ResetMachineForTests();
    platform::screen::ForgetScreenState();
    platform::keyboard::ResetKeyboardForTests();
    platform::clock::SetVirtualDelays(true);
  }
  void TearDown() override {
    ResetDriverForTests();
    platform::pc::ResetMachineForTests();
    platform::keyboard::ResetKeyboardForTests();
  }
  // A UART with a test line; `line` points at the newest one.
  platform::pc::Uart* Install(uint16_t base, uint8_t irq, platform::pc::UartChip chip) {
    auto owned = std::make_unique<platform::pc::MemoryLine>();
    line = owned.get();
    return platform::pc::InstallUart(base, irq, chip, std::move(owned));
  }
  // OpenPort as the door console does it (8N1, 512-byte rings, options 0x47).
  PortRecord* Open(uint8_t slot, uint32_t baud) {
    PortRecord* r = nullptr;
    OpenPort(r, slot, baud, 0, 8, 1, 512, 512, 0x47);
    return r;
  }

  platform::pc::MemoryLine* line = nullptr;
};

}  // namespace quillon::door
