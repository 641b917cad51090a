#include "sim/gadget/presentation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "base/mouse_identity.h"
#include "build_settings.h"
#include "sim/gadget/configfs_gadget.h"
#include "sim/gadget/g_ffs_gadget.h"
#include "sim/gadget/usb_descriptors.h"

namespace quelvar::gadget {

void PrintTo(const BusDevice& device, std::ostream* out) {
  *out << (device.kind == BusDevice::Kind::kMouse ? "mouse " : "decoy ") << device.index << " on " << device.udc
       << (device.throughGFfs ? " through g_ffs" : "");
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
  EXPECT_THAT(plan.devices, ElementsAre(BusDevice{Kind::kMouse, 0, "dummy_udc.0", false}));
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
  EXPECT_THAT(plan.devices, ElementsAre(BusDevice{Kind::kMouse, 0, "dummy_udc.0", false},
                                        BusDevice{Kind::kMouse, 1, "dummy_udc.1", false},
                                        BusDevice{Kind::kDecoy, 1, "dummy_udc.2", false}));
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
  EXPECT_THAT(plan.devices, ElementsAre(BusDevice{Kind::kMouse, 0, "dummy_udc.0", false},
                                        BusDevice{Kind::kDecoy, 0, "dummy_udc.1", false},
                                        BusDevice{Kind::kDecoy, 1, "dummy_udc.2", false}));
  EXPECT_THAT(plan.inMemoryOnly, ::testing::IsEmpty());

  sim::MouseSettings mixed = Machine();
  mixed.decoys = {Decoy(0x046D, {kUpdate}), Decoy(build::kVendorId, {kPointer, kUpdate})};
  EXPECT_EQ(std::get<std::string>(
                PlanPresentation(mixed, build::kVendorId, {"dummy_udc.0", "dummy_udc.1"}, Decoys::kEvery)),
            "the scenario puts 3 devices on the bus (1 mouse, 1 decoy of ours, 1 other decoy), each on a USB device "
            "controller of its own, and the machine has 2 controllers (dummy_udc.0, dummy_udc.1); dummy_hcd makes "
            "more with num=3");
}

TEST(GadgetPresentation, BinaryCodedDecimalIsEachHexadecimalDigitFromZeroToNine) {
  for (std::uint16_t good : {0x0000, 0x9999, 0x0120, 0x0302}) EXPECT_TRUE(IsBinaryCodedDecimal(good)) << good;
  for (std::uint16_t bad : {0x01A0, 0xFFFF, 0x000A, 0x00A0, 0x0A00, 0xA000}) {
    EXPECT_FALSE(IsBinaryCodedDecimal(bad)) << bad;
  }
}

// configfs takes bcdDevice only as binary-coded decimal; g_ffs takes any, but
// is one device at a time and binds to the first free controller. Which
// devices go through g_ffs, or why the scenario is refused before anything
// binds, naming the version and its field.
struct NonBcdCase {
  const char* name;
  std::function<void(sim::MouseSettings&)> change;  // to Machine()
  NonBcd nonBcd;
  Decoys decoys;
  // Planned: for each device on the bus, whether it goes through g_ffs.
  std::vector<bool> throughGFfs;
  // Refused: the whole message.
  std::string refusal;
};

void PrintTo(const NonBcdCase& c, std::ostream* out) { *out << c.name; }

constexpr const char* kNotBcd =
    " is not binary-coded decimal, and configfs takes bcdDevice only with each digit 0 to 9";

const NonBcdCase kNonBcdCases[] = {
    {"first mouse before the update, g_ffs at hand",
     [](sim::MouseSettings& m) { m.versionBefore = 0x01A0; }, NonBcd::kThroughGFfs, Decoys::kOurs, {true}, ""},
    {"first mouse after the update, among another mouse and a decoy of ours",
     [](sim::MouseSettings& m) {
       m.versionAfter = 0xFFFF;
       m.otherMice.resize(1);
       m.decoys = {Decoy(build::kVendorId, {kUpdate})};
     },
     NonBcd::kThroughGFfs, Decoys::kOurs, {true, false, false}, ""},
    {"first mouse plugged in late: its controller stays the first",
     [](sim::MouseSettings& m) {
       m.versionBefore = 0x01A0;
       m.appearsAfter = std::chrono::milliseconds(3000);
       m.otherMice.resize(1);
     },
     NonBcd::kThroughGFfs, Decoys::kOurs, {true, false}, ""},
    {"every version binary-coded decimal: configfs alone",
     [](sim::MouseSettings& m) { m.otherMice.resize(1); }, NonBcd::kThroughGFfs, Decoys::kOurs, {false, false}, ""},
    {"a mouse that never appears shows no version",
     [](sim::MouseSettings& m) {
       m.startMode = sim::MouseMode::kAbsent;
       m.versionBefore = 0x01A0;
     },
     NonBcd::kRefused, Decoys::kOurs, {false}, ""},
    {"a decoy that stays in memory shows no version on the bus",
     [](sim::MouseSettings& m) {
       m.decoys = {Decoy(0x046D, {kPointer})};
       m.decoys[0].attributes.versionNumber = 0x00FF;
     },
     NonBcd::kRefused, Decoys::kOurs, {false}, ""},
    {"no g_ffs at hand",
     [](sim::MouseSettings& m) { m.versionAfter = 0x01A0; }, NonBcd::kRefused, Decoys::kOurs, {},
     std::string("mouse 1's version_after 0x01A0") + kNotBcd +
         "; g_ffs would take it, and none was given (--g-ffs FILE)"},
    {"the second mouse: its controller is not sure to be the first free",
     [](sim::MouseSettings& m) {
       m.otherMice.resize(1);
       m.otherMice[0].model.versionBefore = 0xFFFF;
     },
     NonBcd::kThroughGFfs, Decoys::kOurs, {},
     std::string("mouse 2's version_before 0xFFFF") + kNotBcd +
         "; g_ffs would take it, and binds to the first free controller, which only the first device's is sure to be "
         "whenever its device binds (this is device 2 on the bus)"},
    {"two mice at once",
     [](sim::MouseSettings& m) {
       m.versionBefore = 0x01A0;
       m.otherMice.resize(1);
       m.otherMice[0].model.versionAfter = 0x02A0;
     },
     NonBcd::kThroughGFfs, Decoys::kOurs, {},
     std::string("mouse 2's version_after 0x02A0") + kNotBcd +
         "; g_ffs would take it, and shows one device at a time, loaded once: mouse 1 goes through it"},
    {"a decoy on the bus follows the mice",
     [](sim::MouseSettings& m) {
       m.decoys = {Decoy(0x046D, {kPointer})};
       m.decoys[0].attributes.versionNumber = 0x00FF;
     },
     NonBcd::kThroughGFfs, Decoys::kEvery, {},
     std::string("decoys[0]'s version 0x00FF") + kNotBcd +
         "; g_ffs would take it, and binds to the first free controller, which only the first device's is sure to be "
         "whenever its device binds (this is device 2 on the bus)"},
};

class GadgetPresentationNonBcd : public ::testing::TestWithParam<NonBcdCase> {};

TEST_P(GadgetPresentationNonBcd, GoesThroughGFfsOnlyOnTheFirstControllerOrIsRefused) {
  const NonBcdCase& c = GetParam();
  sim::MouseSettings machine = Machine();
  c.change(machine);
  const auto planned = PlanPresentation(machine, build::kVendorId, kThree, c.decoys, c.nonBcd);
  if (!c.refusal.empty()) {
    ASSERT_TRUE(std::holds_alternative<std::string>(planned)) << "planned a presentation";
    EXPECT_EQ(std::get<std::string>(planned), c.refusal);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Presentation>(planned)) << std::get<std::string>(planned);
  const Presentation& plan = std::get<Presentation>(planned);
  std::vector<bool> through;
  for (const BusDevice& device : plan.devices) through.push_back(device.throughGFfs);
  EXPECT_EQ(through, c.throughGFfs);
  // Whatever goes through g_ffs is the first mouse, on the first controller.
  for (const BusDevice& device : plan.devices) {
    if (!device.throughGFfs) continue;
    EXPECT_EQ(device.kind, Kind::kMouse);
    EXPECT_EQ(device.index, 0u);
    EXPECT_EQ(device.udc, kThree[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GadgetPresentationNonBcd, ::testing::ValuesIn(kNonBcdCases));

// g_ffs's module parameters carry the IDs as they are, any 16-bit bcdDevice,
// the functions in order and the strings configfs shows; the product name in
// quotes, being two words.
TEST(GadgetGFfs, ParametersCarryTheIdsAndTheFunctions) {
  EXPECT_EQ(GFfsParameters({0x4F51, 0x1982, 0x01A0}, {"gffs_0", "gffs_1"}, "0001"),
            "functions=gffs_0,gffs_1 idVendor=0x4F51 idProduct=0x1982 bcdDevice=0x01A0 iSerialNumber=0001 "
            "iManufacturer=Orvalen iProduct=\"Quelvar (gadget)\"");
  EXPECT_THAT(GFfsParameters({0x4F51, 0x1982, 0xFFFF}, {"gffs2_0"}, "0002"),
              ::testing::AllOf(HasSubstr("functions=gffs2_0 "), HasSubstr(" bcdDevice=0xFFFF ")));
}

// A bind that cannot load the module leaves nothing behind and says why;
// bcdDevice 0 would be no override at all (g_ffs shows the kernel's version).
TEST(GadgetGFfs, ABindThatCannotLoadSaysWhyAndHoldsNothing) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "g-ffs";
  GFfsGadget gadget(dir / "missing.ko", dir / "mounts", dir / "udc", "gffs", "0001", "dummy_udc.0");
  DecoyRequests requests({});
  const std::vector<GFfsFunction> functions = {{{0x00}, 0}};
  EXPECT_THAT(gadget.Bind({0x4F51, 0x1982, 0x01A0}, functions, requests, [] {}, [](const std::string&) {}),
              ::testing::AllOf(HasSubstr("cannot open"), HasSubstr("missing.ko")));
  EXPECT_FALSE(gadget.Bound());
  EXPECT_THAT(gadget.Bind({0x4F51, 0x1982, 0x0000}, functions, requests, [] {}, [](const std::string&) {}),
              HasSubstr("bcdDevice 0"));
  EXPECT_FALSE(gadget.Bound());
  EXPECT_EQ(gadget.Unbind(), "");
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
