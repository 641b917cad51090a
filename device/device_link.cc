/*
 * Opens candidate interfaces one at a time and tests vendor, product and collections. The free
 * search records what fits and closes it again, while OpenDevice keeps its first match in device_
 * for the feature transfers. Those fail at once while nothing is open, so a search has to succeed
 * first.
 */
#include "device/device_link.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/mouse_identity.h"

namespace quelvar {
namespace {

constexpr int kTransientRetries = 3;
constexpr Milliseconds kTransientRetryPause{50};
constexpr int kBusyPolls = 10;
constexpr Milliseconds kBusyPauseStep{100};

// Our vendor, productId, and the update collection among the interface's
// top-level collections: what makes an interface the mouse's update interface.
bool IsUpdateInterface(HidInterface& candidate, const HidAttributes& attributes, std::uint16_t vendorId,
                       std::uint16_t productId) {
  // The IDs come first because the platform expects to be asked for collections only after the
  // attributes matched.
  if (attributes.vendorId != vendorId || attributes.productId != productId) return false;
  const std::optional<std::vector<HidUsage>> collections = candidate.TopLevelCollections();
  if (!collections) return false;
  const HidUsage update{report::kUpdateUsagePage, report::kUpdateUsage};
  return std::find(collections->begin(), collections->end(), update) != collections->end();
}

}  // namespace

std::vector<FoundMouse> FindMice(HidPlatform& platform, std::uint16_t vendorId) {
  std::vector<FoundMouse> mice;
  for (const std::string& path : platform.Enumerate()) {
    const std::unique_ptr<HidInterface> candidate = platform.Open(path);
    if (!candidate) continue;
    const std::optional<HidAttributes> attributes = candidate->Attributes();
    if (!attributes) continue;
    // Lets one check cover both modes: a bootloader ID is compared with itself, any other ID with
    // the application's, so a third product is turned down.
    const std::uint16_t productId = attributes->productId == report::kProductIdBootloader
                                        ? report::kProductIdBootloader
                                        : report::kProductIdApplication;
    if (!IsUpdateInterface(*candidate, *attributes, vendorId, productId)) continue;
    mice.push_back({path, *attributes, candidate->Location()});
  }
  return mice;
}

DeviceLink::DeviceLink(HidPlatform& platform, Clock& clock, std::uint16_t vendorId)
    : platform_(platform), clock_(clock), vendorId_(vendorId) {}

bool DeviceLink::OpenDevice(std::uint16_t productId) {
  // Closing first means a failed search leaves nothing open, though the version and location of
  // the last match stay.
  CloseDevice();
  for (const std::string& path : platform_.Enumerate()) {
    std::unique_ptr<HidInterface> candidate = platform_.Open(path);
    if (candidate && Matches(*candidate, productId)) {
      device_ = std::move(candidate);
      return true;
    }
    // A candidate that does not match is closed here, before the next opens.
  }
  return false;
}

bool DeviceLink::Matches(HidInterface& candidate, std::uint16_t productId) {
  const std::optional<HidAttributes> attributes = candidate.Attributes();
  if (!attributes || !IsUpdateInterface(candidate, *attributes, vendorId_, productId)) return false;
  std::optional<std::string> location = candidate.Location();
  // An unknown location is an empty optional, which differs from a followed one and is refused.
  // The members below are set only past this check, so a rejected candidate leaves them alone.
  if (followed_ && location != followed_) return false;
  deviceVersion_ = attributes->versionNumber;
  deviceLocation_ = std::move(location);
  return true;
}

void DeviceLink::CloseDevice() { device_.reset(); }

void DeviceLink::FollowLocation(std::string location) { followed_ = std::move(location); }

void DeviceLink::StopFollowing() { followed_.reset(); }

// The qualified name is needed: inside the class, the plain name finds this member, which takes no
// arguments.
std::vector<FoundMouse> DeviceLink::FindMice() { return quelvar::FindMice(platform_, vendorId_); }

std::uint16_t DecimalVersion(std::uint32_t versionNumber) {
  // The mouse writes its version as decimal digits in hexadecimal positions
  // (3.01 is 0x0301); reading the hexadecimal text as decimal recovers 301.
  char text[9];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(versionNumber));
  std::uint32_t value = 0;
  for (const char* c = text; *c >= '0' && *c <= '9'; ++c) value = value * 10 + static_cast<std::uint32_t>(*c - '0');
  // The link passes a 16-bit version, so at most four digits arrive and even 9999 fits the result.
  return static_cast<std::uint16_t>(value);
}

std::uint16_t DeviceLink::DeviceVersion() const { return DecimalVersion(deviceVersion_); }

template <typename Transfer>
bool DeviceLink::RetryTransient(ErrorCode firstError, Transfer transfer) {
  // Only the first failure decides whether the device is worth asking again;
  // the retries go on whatever a failed retry reports.
  if (!IsTransient(firstError)) return false;
  // The first retry follows at once and each failed one is followed by a pause, the last included:
  // at most 150 ms of waiting.
  for (int retry = 0; retry < kTransientRetries; ++retry) {
    if (transfer() == error::kSuccess) return true;
    clock_.Sleep(kTransientRetryPause);
  }
  return false;
}

bool DeviceLink::SetFeatureReport(std::span<const std::uint8_t> report) {
  if (!device_) return false;
  auto send = [&] { return device_->SetFeature(report); };
  const ErrorCode first = send();
  return first == error::kSuccess || RetryTransient(first, send);
}

bool DeviceLink::GetFeatureReport(std::span<std::uint8_t> report) {
  if (!device_) return false;
  auto read = [&] { return device_->GetFeature(report); };
  const ErrorCode first = read();
  if (first != error::kSuccess) return RetryTransient(first, read);
  if (report[report::kStatusOffset] != report::kStatusBusy) return true;

  bool lastReadSucceeded = true;
  // The first poll comes at once, and a busy answer to it pauses 0 ms, the next 100 ms, the tenth
  // 900 ms: 4500 ms if all ten are busy. A failed read uses up a poll without a pause.
  for (int poll = 0; poll < kBusyPolls; ++poll) {
    lastReadSucceeded = read() == error::kSuccess;
    if (!lastReadSucceeded) continue;
    const std::uint8_t status = report[report::kStatusOffset];
    if (status == report::kStatusDone) break;
    if (status == report::kStatusBusy) clock_.Sleep(kBusyPauseStep * poll);
  }
  return lastReadSucceeded;
}

}  // namespace quelvar
