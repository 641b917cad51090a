#include "sim/gadget/presentation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/mouse_identity.h"
#include "build_settings.h"
#include "sim/gadget/configfs_gadget.h"
#include "sim/gadget/usb_descriptors.h"

namespace quelvar::gadget {

void PrintTo(const BusDevice& device, std::ostream* out) {
  *out << (device.kind == BusDevice::Kind::kMouse ? "mouse " : "decoy ") << device.index << " on " << device.udc;
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = BusDevice::Kind;

constexpr HidUsage kPointer{0x0001, 0x0002};
constexpr HidUsage kUpdate{report::kUpdateUsagePage, report::kUpdateUsage};

const std::vector<std::string> kThree = {"dummy_udc.0", "dummy_udc.1", "dummy_udc.2"};

sim::MouseSettings Machine() {
  sim::MouseSettings machine = sim::DefaultMouse(build::kVendorId, build::kBootloaderGuard);
  machine.decoys.clear();
  return machine;
}

sim::DecoyDevice Decoy(std::uint16_t vendorId, std::vector<HidUsage> collections) {
  return {"decoy", {vendorId, report::kProductIdApplication, 0x0250}, std::move(collections)};
}

Presentation Planned(const sim::MouseSettings& machine, const std::vector<std::string>& controllers) {
  auto planned = PlanPresentation(machine, build::kVendorId, controllers);
  if (const auto* error = std::get_if<std::string>(&planned)) ADD_FAILURE() << *error;
  return std::get_if<Presentation>(&planned) ? std::get<Presentation>(planned) : Presentation{};
}

std::string Refused(const sim::MouseSettings& machine, const std::vector<std::string>& controllers) {
  auto planned = PlanPresentation(machine, build::kVendorId, controllers);
  if (std::holds_alternative<Presentation>(planned)) {
    ADD_FAILURE() << "planned " << std::get<Presentation>(planned).devices.size() << " devices";
    return {};
  }
  return std::get<std::string>(planned);
}

// A one-mouse scenario among the default decoys keeps to the first
// controller, as before there were several: neither default decoy is a
// device of ours with the update collection.
TEST(GadgetPresentation, OneMouseAmongTheDefaultDecoysTakesTheFirstControllerAlone) {
  const Presentation plan = Planned(sim::DefaultMouse(build::kVendorId, build::kBootloaderGuard), {"dummy_udc.0"});
  EXPECT_THAT(plan.devices, ElementsAre(BusDevice{Kind::kMouse, 0, "dummy_udc.0"}));
  EXPECT_THAT(plan.inMemoryOnly, ElementsAre(0u, 1u));
}

// Mice first, in the scenario's order, then the decoys that pass for a mouse
// of ours; each on the next controller. A decoy with our vendor ID and the
// update collection under another product ID is no mouse of ours to the
// updater: it stays in memory.
TEST(GadgetPresentation, MiceThenDecoysOfOursEachOnAControllerOfItsOwn) {
  sim::MouseSettings machine = Machine();
  machine.otherMice.resize(1);
  sim::DecoyDevice anotherProduct = Decoy(build::kVendorId, {kUpdate});
  anotherProduct.attributes.productId = 0x1234;
  machine.decoys = {Decoy(0x046D, {kUpdate}), Decoy(build::kVendorId, {kPointer, kUpdate}),
                    Decoy(build::kVendorId, {kPointer}), anotherProduct};
  const Presentation plan = Planned(machine, kThree);
  EXPECT_THAT(plan.devices, ElementsAre(BusDevice{Kind::kMouse, 0, "dummy_udc.0"},
                                        BusDevice{Kind::kMouse, 1, "dummy_udc.1"},
                                        BusDevice{Kind::kDecoy, 1, "dummy_udc.2"}));
  EXPECT_THAT(plan.inMemoryOnly, ElementsAre(0u, 2u, 3u));
}

// Asked for every device, the decoys the updater passes over go on the bus
// too, after the mice, in the scenario's order; a machine too small for them
// refuses rather than leave one out.
TEST(GadgetPresentation, EveryDeviceAskedForPutsEachDecoyOnTheBus) {
  const sim::MouseSettings machine = sim::DefaultMouse(build::kVendorId, build::kBootloaderGuard);
  const auto planned = PlanPresentation(machine, build::kVendorId, kThree, Decoys::kEvery);
  ASSERT_TRUE(std::holds_alternative<Presentation>(planned)) << std::get<std::string>(planned);
  const Presentation& plan = std::get<Presentation>(planned);
  EXPECT_THAT(plan.devices, ElementsAre(BusDevice{Kind::kMouse, 0, "dummy_udc.0"},
                                        BusDevice{Kind::kDecoy, 0, "dummy_udc.1"},
                                        BusDevice{Kind::kDecoy, 1, "dummy_udc.2"}));
  EXPECT_THAT(plan.inMemoryOnly, ::testing::IsEmpty());

  sim::MouseSettings mixed = Machine();
  mixed.decoys = {Decoy(0x046D, {kUpdate}), Decoy(build::kVendorId, {kPointer, kUpdate})};
  EXPECT_EQ(std::get<std::string>(
                PlanPresentation(mixed, build::kVendorId, {"dummy_udc.0", "dummy_udc.1"}, Decoys::kEvery)),
            "the scenario puts 3 devices on the bus (1 mouse, 1 decoy of ours, 1 other decoy), each on a USB device "
            "controller of its own, and the machine has 2 controllers (dummy_udc.0, dummy_udc.1); dummy_hcd makes "
            "more with num=3");
}

// configfs takes bcdDevice only as binary-coded decimal: a version the bus
// cannot carry is refused before anything binds, named with its field.
TEST(GadgetPresentation, RefusesVersionsThatAreNotBinaryCodedDecimal) {
  EXPECT_TRUE(IsBinaryCodedDecimal(0x0000));
  EXPECT_TRUE(IsBinaryCodedDecimal(0x9999));
  EXPECT_TRUE(IsBinaryCodedDecimal(0x0120));
  for (std::uint16_t bad : {0x01A0, 0xFFFF, 0x000A, 0xA000}) EXPECT_FALSE(IsBinaryCodedDecimal(bad)) << bad;

  sim::MouseSettings after = Machine();
  after.versionAfter = 0x01A0;
  EXPECT_EQ(Refused(after, kThree),
            "mouse 1's version_after 0x01A0 is not binary-coded decimal, and configfs takes bcdDevice only with "
            "each digit 0 to 9");
  sim::MouseSettings second = Machine();
  second.otherMice.resize(1);
  second.otherMice[0].model.versionBefore = 0xFFFF;
  EXPECT_THAT(Refused(second, kThree), HasSubstr("mouse 2's version_before 0xFFFF"));
  // A decoy's version counts where the decoy goes on the bus, and only there.
  sim::MouseSettings decoy = Machine();
  decoy.decoys = {Decoy(0x046D, {kPointer})};
  decoy.decoys[0].attributes.versionNumber = 0x00FF;
  EXPECT_EQ(std::get<Presentation>(PlanPresentation(decoy, build::kVendorId, kThree)).inMemoryOnly.size(), 1u);
  EXPECT_THAT(std::get<std::string>(PlanPresentation(decoy, build::kVendorId, kThree, Decoys::kEvery)),
              HasSubstr("decoys[0]'s version 0x00FF is not binary-coded decimal"));
  // A mouse that never appears shows no version.
  sim::MouseSettings absent = Machine();
  absent.startMode = sim::MouseMode::kAbsent;
  absent.versionBefore = 0x01A0;
  EXPECT_EQ(Planned(absent, kThree).devices.size(), 1u);
}

TEST(GadgetPresentation, RefusesWhatTheMachineCannotShow) {
  sim::MouseSettings twoAndADecoy = Machine();
  twoAndADecoy.otherMice.resize(1);
  twoAndADecoy.decoys = {Decoy(build::kVendorId, {kUpdate})};
  EXPECT_EQ(Refused(twoAndADecoy, {"dummy_udc.0", "dummy_udc.1"}),
            "the scenario puts 3 devices on the bus (2 mice, 1 decoy of ours), each on a USB device controller of its "
            "own, and the machine has 2 controllers (dummy_udc.0, dummy_udc.1); dummy_hcd makes more with num=3");
  EXPECT_THAT(Refused(Machine(), {}), HasSubstr("the machine has none (is dummy_hcd loaded?)"));

  sim::MouseSettings unknownPlaces = Machine();
  unknownPlaces.locationsKnown = false;
  EXPECT_THAT(Refused(unknownPlaces, kThree), HasSubstr("\"locations_known\": false"));

  sim::MouseSettings crowded = Machine();
  crowded.decoys = {Decoy(build::kVendorId, std::vector<HidUsage>(kMaxDecoyCollections, kPointer))};
  crowded.decoys[0].collections.push_back(kUpdate);
  EXPECT_THAT(Refused(crowded, kThree), HasSubstr("decoys[0] has 33 collections"));
}

// The controllers in the order dummy_hcd numbers them, not the order of the
// names' characters or of the folder.
TEST(GadgetControllers, ListedInTheirNumbersOrder) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "udc-class";
  std::filesystem::remove_all(dir);
  for (const char* name : {"dummy_udc.10", "dummy_udc.2", "dummy_udc.0", "dummy_udc.1"}) {
    std::filesystem::create_directories(dir / name);
  }
  EXPECT_THAT(UsbDeviceControllers(dir), ElementsAre("dummy_udc.0", "dummy_udc.1", "dummy_udc.2", "dummy_udc.10"));
  EXPECT_THAT(UsbDeviceControllers(dir / "missing"), ::testing::IsEmpty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quelvar::gadget
