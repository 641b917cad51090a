/*
 * Runs the update commands through a WriteGate placed between a DeviceLink and a simulated mouse,
 * and counts in asked_ how often the gate puts its question. A yes is remembered for later
 * requests, across closing and reopening the device; a no fails the request, and the question
 * comes again with the next one. The mouse's trace shows whether a request got past the gate.
 */
#include "app/cli/write_gate.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "device/device_link.h"
#include "protocol/commands.h"
#include "protocol/report_layout.h"
#include "sim/simulated_mouse.h"

namespace quelvar::cli {
namespace {

constexpr std::uint16_t kVendor = 0x4F51;
constexpr BootloaderGuard kGuard{0x51, 0x56, 0x4C};

// The gate over the simulated mouse: the device search passes without a
// question, the first request asks, and a "no" keeps it from the mouse.
class WriteGateTest : public ::testing::Test {
 protected:
  WriteGateTest() : mouse_(clock_, sim::DefaultMouse(kVendor, kGuard)) {}

  // mouse_ is built from clock_, so clock_ must be declared before it.
  VirtualClock clock_;
  sim::SimulatedMouse mouse_;
  int asked_ = 0;
};

TEST_F(WriteGateTest, AsksOnceBeforeTheFirstRequestReachesTheMouse) {
  WriteGate gate(mouse_, [this] {
    ++asked_;
    return true;
  });
  DeviceLink link(gate, clock_, kVendor);
  ASSERT_TRUE(link.OpenDevice(report::kProductIdApplication));
  EXPECT_EQ(asked_, 0) << "finding and opening the mouse writes nothing";

  BootloaderCommands commands(link, clock_, kGuard);
  EXPECT_EQ(commands.SendEnterBootloader(20), kResultDone);
  EXPECT_EQ(asked_, 1);
  EXPECT_FALSE(mouse_.Trace().empty());
  link.CloseDevice();
  // The mouse comes back as a bootloader after a delay, 1200 ms by default, so the next search
  // needs this wait to find it.
  clock_.Sleep(Milliseconds(2000));
  ASSERT_TRUE(link.OpenDevice(report::kProductIdBootloader));
  EXPECT_EQ(commands.SendStart(0, 205), kResultDone);
  EXPECT_EQ(asked_, 1) << "asked before the first request only";
}

TEST_F(WriteGateTest, ARefusedRequestFailsAndNeverReachesTheMouse) {
  WriteGate gate(mouse_, [this] {
    ++asked_;
    return false;
  });
  DeviceLink link(gate, clock_, kVendor);
  ASSERT_TRUE(link.OpenDevice(report::kProductIdApplication));
  BootloaderCommands commands(link, clock_, kGuard);
  EXPECT_NE(commands.SendEnterBootloader(20), kResultDone);
  EXPECT_NE(commands.SendEnterBootloader(40), kResultDone);
  EXPECT_EQ(asked_, 2) << "asked again while the answer is no";
  EXPECT_TRUE(mouse_.Trace().empty());
  EXPECT_EQ(sim::MouseMode::kApplication, mouse_.Mode());
}

}  // namespace
}  // namespace quelvar::cli
