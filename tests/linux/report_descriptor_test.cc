// The report descriptor scanner: which top-level application collections it
// finds, and which descriptors it refuses, without reading past their end.
#include "device/linux/report_descriptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/read_file.h"

namespace quelvar::hidraw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Concatenates in the order given, so the size of the first part is the offset at which the second
// begins. The reject cases use that for their expected offsets.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// The parentheses matter: braces would select the initializer list constructor and ask for a
// vector of two elements, not count copies of byte.
Bytes Repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// A three-button boot mouse: an application collection with a physical one
// inside.
const Bytes kBootMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
                          0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
                          0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
                          0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};
// The mouse's update collection: reports 0xA0 (1040 data bytes) and 0xA1.
const Bytes kUpdateCollection = {0x06, 0x01, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0xA0, 0x09, 0x01,
                                 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x10, 0x04, 0xB1,
                                 0x02, 0x85, 0xA1, 0x09, 0x01, 0x95, 0x3F, 0xB1, 0x02, 0xC0};

constexpr HidUsage kPointer{0x0001, 0x0002};
// Spelled out as numbers to match the bytes of kUpdateCollection: 06 01 FF is the page 0xFF01, low
// byte first, and 09 02 is the usage.
constexpr HidUsage kUpdate{0xFF01, 0x0002};

struct ScanCase {
  const char* name;
  Bytes descriptor;
  // In the order in which the collections open; the comparison is exact, so order and duplicates
  // count.
  std::vector<HidUsage> collections;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class DescriptorScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(DescriptorScanTest, FindsTheTopLevelApplicationCollections) {
  const DescriptorScan scan = ScanReportDescriptor(GetParam().descriptor);
  // Stops here on an error, so the log gives the reason and offset and not just a mismatch of
  // lists.
  ASSERT_TRUE(scan.ok()) << ToString(scan.error) << " at " << scan.errorOffset;
  EXPECT_EQ(scan.applicationCollections, GetParam().collections);
}

// The low two bits of an item's first byte give its data size, with 3 meaning four bytes, so A3 is
// the same item as A1 with wider data. In PushKeepsThePageUntilPop the first collection opens
// under page 0xFF01; the pop brings back page 1, and the same usage 2 then names kPointer. A
// collection with no usage in effect is reported as {0, 0}, even when a usage page is set, as
// MainItemClearsTheUsages shows.
INSTANTIATE_TEST_SUITE_P(
    WellFormed, DescriptorScanTest,
    ::testing::Values(
        ScanCase{"Empty", {}, {}},
        ScanCase{"BootMouse", kBootMouse, {kPointer}},
        ScanCase{"UpdateCollection", kUpdateCollection, {kUpdate}},
        // One hidraw node carries every collection of its interface.
        ScanCase{"PointerAndUpdateInOneNode", Join({kBootMouse, kUpdateCollection}), {kPointer, kUpdate}},
        ScanCase{"NestedApplicationIsNotTopLevel",
                 {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x06, 0x01, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0xC0, 0xC0},
                 {kPointer}},
        ScanCase{"TopLevelPhysicalIsNotApplication", {0x06, 0x01, 0xFF, 0x09, 0x02, 0xA1, 0x00, 0xC0}, {}},
        ScanCase{"CollectionTypeInFourBytes",
                 {0x06, 0x01, 0xFF, 0x09, 0x02, 0xA3, 0x01, 0x00, 0x00, 0x00, 0xC0}, {kUpdate}},
        ScanCase{"FourByteUsageCarriesItsOwnPage",
                 {0x05, 0x01, 0x0B, 0x02, 0x00, 0x01, 0xFF, 0xA1, 0x01, 0xC0}, {kUpdate}},
        ScanCase{"TwoByteUsage", {0x06, 0x01, 0xFF, 0x0A, 0x02, 0x00, 0xA1, 0x01, 0xC0}, {kUpdate}},
        ScanCase{"FourByteUsagePageKeepsItsLowHalf",
                 {0x07, 0x01, 0xFF, 0x00, 0x00, 0x09, 0x02, 0xA1, 0x01, 0xC0}, {kUpdate}},
        ScanCase{"UsagePageInEffectWhenTheCollectionOpens",
                 {0x05, 0x01, 0x09, 0x02, 0x06, 0x01, 0xFF, 0xA1, 0x01, 0xC0}, {kUpdate}},
        ScanCase{"FirstUsageNamesTheCollection",
                 {0x06, 0x01, 0xFF, 0x09, 0x02, 0x09, 0x05, 0xA1, 0x01, 0xC0}, {kUpdate}},
        ScanCase{"MainItemClearsTheUsages",
                 {0x06, 0x01, 0xFF, 0x09, 0x02, 0xB1, 0x02, 0xA1, 0x01, 0xC0}, {HidUsage{0, 0}}},
        ScanCase{"UsagesInsideACollectionDoNotLeakOut",
                 Join({kBootMouse, {0x06, 0x01, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0xC0}}), {kPointer, kUpdate}},
        ScanCase{"PopRestoresThePushedPage",
                 {0x06, 0x01, 0xFF, 0xA4, 0x05, 0x01, 0xB4, 0x09, 0x02, 0xA1, 0x01, 0xC0}, {kUpdate}},
        ScanCase{"PushKeepsThePageUntilPop",
                 {0x05, 0x01, 0xA4, 0x06, 0x01, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0xC0, 0xB4, 0x09, 0x02, 0xA1, 0x01, 0xC0},
                 {kUpdate, kPointer}},
        ScanCase{"PushUpToTheLimit",
                 Join({Repeat(0xA4, kMaxPushDepth), Repeat(0xB4, kMaxPushDepth), kUpdateCollection}), {kUpdate}},
        // Long item data that looks like items is stepped over whole.
        ScanCase{"LongItemSkipped",
                 Join({{0xFE, 0x04, 0x10, 0xC0, 0xA1, 0x01, 0xB4}, kUpdateCollection}), {kUpdate}},
        ScanCase{"EmptyLongItem", Join({{0xFE, 0x00, 0x10}, kUpdateCollection}), {kUpdate}},
        ScanCase{"ReservedItemTypeSkipped",
                 Join({{0xFF, 0xA1, 0x01, 0xC0, 0xC0, 0x0C}, kUpdateCollection}), {kUpdate}},
        ScanCase{"CollectionWithoutUsage", {0xA1, 0x01, 0xC0}, {HidUsage{0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* name;
  Bytes descriptor;
  DescriptorError error;
  // Where the offending item starts, not where its data ran out: in LastItemCut the lone A1 is at
  // 4. An unclosed collection has no such item, so the offset is the descriptor's length.
  std::size_t offset;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class DescriptorRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DescriptorRejectTest, RejectsTheWholeDescriptor) {
  // An exact-size heap copy: the sanitizer builds catch any read past the end.
  const Bytes exact(GetParam().descriptor);
  const DescriptorScan scan = ScanReportDescriptor(exact);
  EXPECT_EQ(scan.error, GetParam().error) << ToString(scan.error);
  EXPECT_EQ(scan.errorOffset, GetParam().offset);
  // Collections found before the error are dropped too. MatchFollowedByAnUnclosedCollection holds
  // a complete update collection and must still yield none.
  EXPECT_THAT(scan.applicationCollections, ::testing::IsEmpty());
}

// Long items carry their data size in the second byte: FE 05 00 announces five bytes and
// LongItemDataCut supplies two. Offsets count from zero, so PushBeyondTheLimit fails at
// kMaxPushDepth, the index of the first push too many, and PopAfterBalancedPushPop at 2, its third
// byte.
INSTANTIATE_TEST_SUITE_P(
    Malformed, DescriptorRejectTest,
    ::testing::Values(
        RejectCase{"ShortItemDataMissing", {0x06, 0x01}, DescriptorError::kTruncatedItem, 0},
        RejectCase{"LastItemCut", {0x05, 0x01, 0x09, 0x02, 0xA1}, DescriptorError::kTruncatedItem, 4},
        RejectCase{"FourByteItemCut", {0x0B, 0x02, 0x00, 0x01}, DescriptorError::kTruncatedItem, 0},
        RejectCase{"LongItemHeaderCut", {0xFE, 0x05}, DescriptorError::kTruncatedItem, 0},
        RejectCase{"LongItemDataCut", Join({kUpdateCollection, {0xFE, 0x05, 0x00, 0x01, 0x02}}),
                   DescriptorError::kTruncatedItem, kUpdateCollection.size()},
        RejectCase{"LongItemSizeAtMaximum", {0xFE, 0xFF, 0x00}, DescriptorError::kTruncatedItem, 0},
        RejectCase{"EndCollectionFirst", {0xC0}, DescriptorError::kEndWithoutCollection, 0},
        RejectCase{"OneEndCollectionTooMany", Join({kUpdateCollection, {0xC0}}),
                   DescriptorError::kEndWithoutCollection, kUpdateCollection.size()},
        RejectCase{"CollectionNeverClosed", {0x06, 0x01, 0xFF, 0x09, 0x02, 0xA1, 0x01},
                   DescriptorError::kUnclosedCollection, 7},
        RejectCase{"MatchFollowedByAnUnclosedCollection", Join({kUpdateCollection, {0xA1, 0x01}}),
                   DescriptorError::kUnclosedCollection, kUpdateCollection.size() + 2},
        RejectCase{"PopWithoutPush", {0xB4}, DescriptorError::kPopWithoutPush, 0},
        RejectCase{"PopAfterBalancedPushPop", {0xA4, 0xB4, 0xB4}, DescriptorError::kPopWithoutPush, 2},
        RejectCase{"PushBeyondTheLimit", Repeat(0xA4, kMaxPushDepth + 1), DescriptorError::kPushTooDeep,
                   kMaxPushDepth}),
    [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a good descriptor is either rejected or finds a prefix of
// the whole's collections: a cut descriptor never shows something it lacks.
TEST(DescriptorPrefixTest, CutDescriptorsNeverGainCollections) {
  // 50 and 32 bytes, each closing all it opens, so the whole scans without error.
  const Bytes whole = Join({kBootMouse, kUpdateCollection});
  const std::vector<HidUsage> all = ScanReportDescriptor(whole).applicationCollections;
  ASSERT_EQ(all.size(), 2u);
  int accepted = 0;
  // Starts with the empty prefix and stops short of the whole, which would find both collections
  // and break the strict comparison below.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    const DescriptorScan scan = ScanReportDescriptor(prefix);
    if (!scan.ok()) {
      // Equality is allowed because an unclosed collection is reported at the end of the prefix.
      EXPECT_LE(scan.errorOffset, length);
      continue;
    }
    ++accepted;
    // Strictly fewer, since the last byte of the whole is what closes the second collection. The
    // assertion also keeps std::equal from running past the end of all.
    ASSERT_LT(scan.applicationCollections.size(), all.size()) << "prefix of " << length;
    EXPECT_TRUE(std::equal(scan.applicationCollections.begin(), scan.applicationCollections.end(), all.begin()));
  }
  // Before each of the two collections: nothing yet, after its usage page,
  // after its usage.
  EXPECT_EQ(accepted, 2 * 3);
}

// The fuzzer's corpus, regression finds included, runs in every build: under
// the sanitizer presets an out-of-bounds read fails here.
TEST(DescriptorCorpusTest, EveryCorpusFileScansWithinItsBounds) {
  // The directory comes from a macro that has to be defined when this test is compiled.
  const std::filesystem::path corpus = QUELVAR_DESCRIPTOR_CORPUS;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const Bytes bytes = test::ReadBytes(entry.path());
    const DescriptorScan scan = ScanReportDescriptor(bytes);
    SCOPED_TRACE(entry.path().filename().string());
    if (scan.ok()) {
      // An application collection takes at least three bytes: two to open it with its type and one
      // to close it.
      EXPECT_LE(scan.applicationCollections.size() * 3, bytes.size());
    } else {
      EXPECT_LE(scan.errorOffset, bytes.size());
      EXPECT_THAT(scan.applicationCollections, ::testing::IsEmpty());
    }
    ++files;
  }
  // Guards against passing without checking anything, as the loop would over an empty directory.
  EXPECT_GE(files, 8) << "the seed corpus in " << corpus << " is missing";
}

}  // namespace
}  // namespace quelvar::hidraw
