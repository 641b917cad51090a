/*
 * Walks the descriptor item by item in a single pass and notes the usage in effect whenever an
 * application collection opens at the outermost level. Global items change the usage page, local
 * items supply the usage, and main items open or close collections and then clear the usage. For
 * example, 06 00 FF, 09 01, A1 01, C0 sets page 0xFF00, sets usage 1, opens an application
 * collection and closes it, which yields one entry, 0xFF00/0x0001.
 */
#include "device/linux/report_descriptor.h"

namespace quelvar::hidraw {
namespace {

// A long item: the prefix byte, then its data size and its tag, then the data.
constexpr std::uint8_t kLongItemPrefix = 0xFE;
constexpr std::size_t kLongItemHeader = 3;

enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2, kReserved = 3 };

constexpr std::uint8_t kMainCollection = 0xA;
constexpr std::uint8_t kMainEndCollection = 0xC;
constexpr std::uint8_t kGlobalUsagePage = 0x0;
constexpr std::uint8_t kGlobalPush = 0xA;
constexpr std::uint8_t kGlobalPop = 0xB;
constexpr std::uint8_t kLocalUsage = 0x0;

constexpr std::uint32_t kCollectionApplication = 0x01;

// The data of a short item, little-endian, zero-extended.
std::uint32_t ItemValue(std::span<const std::uint8_t> data) {
  std::uint32_t value = 0;
  // The first byte is the lowest: 00 FF gives 0xFF00. An item without data gives 0.
  for (std::size_t i = 0; i < data.size(); ++i) value |= std::uint32_t{data[i]} << (8 * i);
  return value;
}

// The first usage item since the last main item.
struct FirstUsage {
  bool present = false;
  std::uint32_t value = 0;
  bool extended = false;  // four bytes: the upper half is the usage page
};

// Builds a fresh result, so collections found before the error are not handed out.
DescriptorScan Reject(DescriptorError error, std::size_t offset) {
  DescriptorScan scan;
  scan.error = error;
  scan.errorOffset = offset;
  return scan;
}

}  // namespace

const char* ToString(DescriptorError error) {
  switch (error) {
    case DescriptorError::kNone: return "well-formed";
    case DescriptorError::kTruncatedItem: return "an item runs past the end";
    case DescriptorError::kEndWithoutCollection: return "End Collection without an open collection";
    case DescriptorError::kUnclosedCollection: return "a collection is never closed";
    case DescriptorError::kPopWithoutPush: return "Pop without Push";
    case DescriptorError::kPushTooDeep: return "Push nested too deep";
  }
  return "?";
}

DescriptorScan ScanReportDescriptor(std::span<const std::uint8_t> descriptor) {
  DescriptorScan scan;
  std::uint16_t usagePage = 0;
  std::vector<std::uint16_t> pushedPages;
  FirstUsage firstUsage;  // local: cleared by every main item
  std::size_t depth = 0;

  std::size_t offset = 0;
  while (offset < descriptor.size()) {
    const std::size_t itemStart = offset;
    const std::uint8_t prefix = descriptor[offset];
    const std::size_t remaining = descriptor.size() - offset;

    if (prefix == kLongItemPrefix) {
      // Long items are reserved for future use; their data is skipped whole.
      if (remaining < kLongItemHeader) return Reject(DescriptorError::kTruncatedItem, itemStart);
      const std::size_t dataSize = descriptor[offset + 1];
      // Subtracting the header from remaining cannot wrap, as the test above made sure of at least
      // 3 bytes.
      if (remaining - kLongItemHeader < dataSize) return Reject(DescriptorError::kTruncatedItem, itemStart);
      offset += kLongItemHeader + dataSize;
      continue;
    }

    static constexpr std::size_t kShortSizes[4] = {0, 1, 2, 4};
    // The low two bits of the prefix are a code, not a count: code 3 stands for 4 bytes.
    const std::size_t dataSize = kShortSizes[prefix & 0x3];
    if (remaining - 1 < dataSize) return Reject(DescriptorError::kTruncatedItem, itemStart);
    const std::span<const std::uint8_t> data = descriptor.subspan(offset + 1, dataSize);
    const auto type = static_cast<ItemType>((prefix >> 2) & 0x3);
    const std::uint8_t tag = prefix >> 4;
    offset += 1 + dataSize;

    switch (type) {
      case kMain:
        if (tag == kMainCollection) {
          // Nested collections only raise depth. An outermost collection of another type is not
          // listed either, but still has to be closed.
          if (depth == 0 && ItemValue(data) == kCollectionApplication) {
            HidUsage usage;
            if (firstUsage.present) {
              // The page is looked up now, not when the usage was read, so a Usage Page item
              // between the usage and the collection still counts. A four-byte usage of 0xFF000001
              // gives page 0xFF00, usage 1, whatever the current page.
              usage.usagePage = firstUsage.extended ? static_cast<std::uint16_t>(firstUsage.value >> 16) : usagePage;
              usage.usage = static_cast<std::uint16_t>(firstUsage.value & 0xFFFF);
            }
            scan.applicationCollections.push_back(usage);
          }
          ++depth;
        } else if (tag == kMainEndCollection) {
          if (depth == 0) return Reject(DescriptorError::kEndWithoutCollection, itemStart);
          --depth;
        }
        // Runs after any main item, an input field included, so a usage meant for a field cannot
        // pass to a later collection.
        firstUsage = {};
        break;
      case kGlobal:
        if (tag == kGlobalUsagePage) {
          usagePage = static_cast<std::uint16_t>(ItemValue(data) & 0xFFFF);
        } else if (tag == kGlobalPush) {
          if (pushedPages.size() == kMaxPushDepth) return Reject(DescriptorError::kPushTooDeep, itemStart);
          // Only the page is saved, as it is the one global value this scan uses; usagePage itself
          // stays in effect after the push.
          pushedPages.push_back(usagePage);
        } else if (tag == kGlobalPop) {
          if (pushedPages.empty()) return Reject(DescriptorError::kPopWithoutPush, itemStart);
          usagePage = pushedPages.back();
          pushedPages.pop_back();
        }
        break;
      case kLocal:
        // Further usages before the same main item are ignored. The data size is kept because the
        // value alone cannot show whether a page was given.
        if (tag == kLocalUsage && !firstUsage.present) firstUsage = {true, ItemValue(data), dataSize == 4};
        break;
      case kReserved:
        break;
    }
  }

  if (depth != 0) return Reject(DescriptorError::kUnclosedCollection, descriptor.size());
  return scan;
}

}  // namespace quelvar::hidraw
