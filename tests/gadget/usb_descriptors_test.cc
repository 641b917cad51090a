#include "sim/gadget/usb_descriptors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/usb/functionfs.h>

#include <cstdint>
#include <vector>

#include "base/mouse_identity.h"
#include "device/linux/report_descriptor.h"

namespace quelvar::gadget {
namespace {

using ::testing::ElementsAre;

std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

using sim::MouseInterface;
using sim::MouseMode;

constexpr MouseMode kModesOnTheBus[] = {MouseMode::kApplication, MouseMode::kBootloader};

// The host's own scanner (the one quelvar-flash matches with) reads the
// collections: the pointer's and the update interface's, as the in-memory
// face declares them.
TEST(GadgetReportDescriptors, TheHostFindsThePointerAndTheUpdateCollection) {
  const auto pointer = hidraw::ScanReportDescriptor(ReportDescriptor(MouseInterface::kPointer, MouseMode::kApplication));
  ASSERT_TRUE(pointer.ok());
  EXPECT_THAT(pointer.applicationCollections, ElementsAre(HidUsage{0x0001, 0x0002}));
  EXPECT_THAT(pointer.applicationCollections, ElementsAre(sim::CollectionOf(MouseInterface::kPointer)));
  for (MouseMode mode : kModesOnTheBus) {
    const auto update = hidraw::ScanReportDescriptor(ReportDescriptor(MouseInterface::kUpdate, mode));
    ASSERT_TRUE(update.ok());
    EXPECT_THAT(update.applicationCollections, ElementsAre(HidUsage{report::kUpdateUsagePage, report::kUpdateUsage}));
    EXPECT_THAT(update.applicationCollections, ElementsAre(sim::CollectionOf(MouseInterface::kUpdate)));
  }
}

// Report ID item followed, within the same report, by a 16-bit Report Count.
std::vector<std::pair<std::uint8_t, unsigned>> FeatureReports(const std::vector<std::uint8_t>& descriptor) {
  std::vector<std::pair<std::uint8_t, unsigned>> reports;
  for (std::size_t i = 0; i + 1 < descriptor.size(); ++i) {
    if (descriptor[i] == 0x85) reports.push_back({descriptor[i + 1], 0});
    if (descriptor[i] == 0x96 && !reports.empty() && i + 2 < descriptor.size()) {
      reports.back().second = descriptor[i + 1] | descriptor[i + 2] << 8;
    }
  }
  return reports;
}

TEST(GadgetReportDescriptors, UpdateInterfaceDeclaresItsFeatureReportsByMode) {
  using Report = std::pair<std::uint8_t, unsigned>;
  EXPECT_THAT(FeatureReports(ReportDescriptor(MouseInterface::kUpdate, MouseMode::kApplication)),
              ElementsAre(Report{0xA0, 1040}, Report{0xA1, 63}));
  EXPECT_THAT(FeatureReports(ReportDescriptor(MouseInterface::kUpdate, MouseMode::kBootloader)),
              ElementsAre(Report{0xA0, 1040}));
  // Each the report the model takes and answers in that mode, ID byte left out of the count.
  for (MouseMode mode : kModesOnTheBus) {
    std::vector<Report> declared;
    for (const sim::FeatureReport& feature : sim::AppearanceIn(mode).featureReports) {
      declared.push_back({feature.reportId, static_cast<unsigned>(feature.length - 1)});
    }
    EXPECT_EQ(FeatureReports(ReportDescriptor(MouseInterface::kUpdate, mode)), declared) << sim::ToString(mode);
  }
}

// A decoy's one interface declares its collections in its order; the update
// collection carries the reports our mouse's application face declares.
TEST(GadgetReportDescriptors, DecoyDeclaresItsCollectionsAndTheUpdateReports) {
  const std::vector<HidUsage> collections = {{0x0001, 0x0002}, {report::kUpdateUsagePage, report::kUpdateUsage},
                                             {0x000C, 0x0001}};
  const std::vector<std::uint8_t> descriptor = DecoyReportDescriptor(collections);
  const auto scan = hidraw::ScanReportDescriptor(descriptor);
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan.applicationCollections, collections);
  // Report IDs 1 and 2 carry one input byte each, in the other collections.
  using Report = std::pair<std::uint8_t, unsigned>;
  EXPECT_THAT(FeatureReports(descriptor), ElementsAre(Report{0x01, 0}, Report{0xA0, 1040}, Report{0xA1, 63},
                                                      Report{0x02, 0}));
}

struct Descriptor {
  std::uint8_t type;
  std::vector<std::uint8_t> bytes;
};

// Splits a FunctionFS v2 blob into its full-speed and high-speed sets.
std::pair<std::vector<Descriptor>, std::vector<Descriptor>> SplitSets(const std::vector<std::uint8_t>& blob) {
  const std::uint32_t fsCount = Le32(blob, 12);
  const std::uint32_t hsCount = Le32(blob, 16);
  std::vector<Descriptor> fs;
  std::vector<Descriptor> hs;
  std::size_t at = 20;
  for (std::uint32_t i = 0; i < fsCount + hsCount && at < blob.size(); ++i) {
    const std::uint8_t length = blob[at];
    (i < fsCount ? fs : hs).push_back({blob[at + 1], {blob.begin() + at, blob.begin() + at + length}});
    at += length;
  }
  EXPECT_EQ(at, blob.size());
  return {fs, hs};
}

TEST(GadgetFunctionFs, DescriptorBlobHasAFullAndAHighSpeedSetPerMode) {
  for (MouseMode mode : kModesOnTheBus) {
    const std::vector<std::uint8_t> blob = FunctionFsDescriptors(mode);
    ASSERT_GE(blob.size(), 20u);
    EXPECT_EQ(Le32(blob, 0), FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    EXPECT_EQ(Le32(blob, 4), blob.size());
    EXPECT_EQ(Le32(blob, 8), FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    const auto [fs, hs] = SplitSets(blob);
    const std::vector<MouseInterface> interfaces = sim::AppearanceIn(mode).interfaces;
    ASSERT_EQ(interfaces.size(), mode == MouseMode::kApplication ? 2u : 1u);
    for (const auto* set : {&fs, &hs}) {
      ASSERT_EQ(set->size(), 3 * interfaces.size());
      for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const Descriptor& interface = (*set)[3 * i];
        const Descriptor& hid = (*set)[3 * i + 1];
        const Descriptor& endpoint = (*set)[3 * i + 2];
        ASSERT_EQ(interface.type, 0x04);
        EXPECT_EQ(interface.bytes[2], i);     // interface number
        EXPECT_EQ(interface.bytes[4], 1);     // one endpoint: usbhid needs an interrupt IN
        EXPECT_EQ(interface.bytes[5], 0x03);  // HID
        EXPECT_EQ(interface.bytes[7], interfaces[i] == MouseInterface::kPointer ? 2 : 0);  // boot mouse protocol
        ASSERT_EQ(hid.type, 0x21);
        ASSERT_EQ(hid.bytes.size(), 9u);
        EXPECT_EQ(hid.bytes[6], 0x22);  // one report descriptor, of this length:
        EXPECT_EQ(hid.bytes[7] | hid.bytes[8] << 8, ReportDescriptor(interfaces[i], mode).size());
        ASSERT_EQ(endpoint.type, 0x05);
        EXPECT_EQ(endpoint.bytes[2] & 0x80, 0x80);  // IN
        EXPECT_EQ(endpoint.bytes[3], 0x03);         // interrupt
      }
    }
  }
}

TEST(GadgetFunctionFs, DecoyBlobHasOneInterfaceWithItsDescriptorsLength) {
  const std::vector<HidUsage> collections = {{report::kUpdateUsagePage, report::kUpdateUsage}};
  const auto [fs, hs] = SplitSets(DecoyFunctionFsDescriptors(collections));
  for (const auto* set : {&fs, &hs}) {
    ASSERT_EQ(set->size(), 3u);
    EXPECT_EQ((*set)[0].bytes[7], 0);  // not a boot mouse
    EXPECT_EQ((*set)[1].bytes[7] | (*set)[1].bytes[8] << 8, DecoyReportDescriptor(collections).size());
    EXPECT_EQ((*set)[2].bytes[3], 0x03);  // interrupt IN, as usbhid needs
  }
}

TEST(GadgetFunctionFs, StringsBlobDeclaresNoStrings) {
  const std::vector<std::uint8_t> blob = FunctionFsStrings();
  ASSERT_EQ(blob.size(), 16u);
  EXPECT_EQ(Le32(blob, 0), FUNCTIONFS_STRINGS_MAGIC);
  EXPECT_EQ(Le32(blob, 4), 16u);
  EXPECT_EQ(Le32(blob, 8), 0u);
  EXPECT_EQ(Le32(blob, 12), 0u);
}

}  // namespace
}  // namespace quelvar::gadget
