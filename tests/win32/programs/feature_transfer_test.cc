// Feature reports at the length the Windows HID class driver takes them
// (device/win32/feature_buffer.h): the buffer on its own, and the backend's
// transfers with a recording class driver in place of the system's
// (device/win32/hid_class_calls.h). wine's own driver takes a short buffer that
// Windows refuses, so only the buffers the backend hands over show whether a
// transfer would pass on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/win32/feature_buffer.h"
#include "device/win32/hid_class_calls.h"
#include "device/win32/win32_hid_platform.h"
#include "protocol/report_layout.h"

namespace quelvar::win32 {
namespace {

// The mouse's update collection: 0xA0 is 1041 bytes, the longest; 0xA1 is 64.
constexpr std::size_t kCollectionLength = report::kBootloaderReportLength;

TEST(FeatureBuffer, AShortReportTravelsZeroPaddedToTheCollectionsLength) {
  std::vector<std::uint8_t> report(64, 0);
  report[0] = 0xA1;
  report[1] = 0x13;
  FeatureBuffer buffer(report, 1041);
  const std::span<std::uint8_t> bytes = buffer.Transfer();
  ASSERT_EQ(bytes.size(), 1041u);
  EXPECT_TRUE(std::equal(report.begin(), report.end(), bytes.begin()));
  EXPECT_TRUE(std::all_of(bytes.begin() + 64, bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(FeatureBuffer, AReplyComesBackAtTheCallersLength) {
  std::vector<std::uint8_t> report(64, 0xEE);  // what the caller's buffer held before
  report[0] = 0xA1;
  FeatureBuffer buffer(report, 1041);
  const std::span<std::uint8_t> bytes = buffer.Transfer();
  for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  buffer.CopyReplyTo(report);
  ASSERT_EQ(report.size(), 64u);
  EXPECT_EQ(report[0], 0xA1);
  for (std::size_t i = 1; i < report.size(); ++i) EXPECT_EQ(report[i], static_cast<std::uint8_t>(i)) << i;
}

TEST(FeatureBuffer, AReportAsLongOrLongerOrAnUnknownLengthGoesAsItIs) {
  struct Case {
    std::size_t reportLength;
    std::size_t collectionLength;
  };
  for (const Case c : {Case{1041, 1041}, Case{1041, 64}, Case{64, 0}}) {
    std::vector<std::uint8_t> report(c.reportLength, 0x5A);
    FeatureBuffer buffer(report, c.collectionLength);
    EXPECT_EQ(buffer.Transfer().size(), c.reportLength) << c.reportLength << " in " << c.collectionLength;
  }
}

// What the class driver writes after the report ID of a GET's buffer, to the
// buffer's end.
std::uint8_t Reply(std::size_t offset) { return static_cast<std::uint8_t>(0x5B + 7 * offset); }

// The class driver of the mouse's update collection, as Windows runs it: it
// refuses a feature buffer shorter than the collection's longest report with
// ERROR_INVALID_PARAMETER. It keeps a copy of every buffer it is handed and
// fills a GET's buffer after the report ID with Reply. Its capabilities can
// be made unreadable, at either step of reading them.
class RecordingClassDriver final : public HidClassCalls {
 public:
  enum class Caps { kReadable, kNoPreparsedData, kRefused };
  struct Transfer {
    bool set;
    std::vector<std::uint8_t> buffer;  // as the backend handed it over
  };

  explicit RecordingClassDriver(Caps caps) : caps_(caps) {}

  const std::vector<Transfer>& transfers() const { return transfers_; }
  // Preparsed data handed out and not given back.
  int preparsedHeld() const { return preparsedHeld_; }

  // Not asked for by a feature transfer.
  bool GetAttributes(HANDLE, HIDD_ATTRIBUTES&) override { return false; }

  bool GetPreparsedData(HANDLE, PHIDP_PREPARSED_DATA& preparsed) override {
    if (caps_ == Caps::kNoPreparsedData) return false;
    preparsed = Preparsed();
    ++preparsedHeld_;
    return true;
  }
  NTSTATUS GetCaps(PHIDP_PREPARSED_DATA preparsed, HIDP_CAPS& caps) override {
    if (caps_ == Caps::kRefused || preparsed != Preparsed()) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    caps = {};
    caps.UsagePage = report::kUpdateUsagePage;
    caps.Usage = report::kUpdateUsage;
    caps.FeatureReportByteLength = kCollectionLength;
    return HIDP_STATUS_SUCCESS;
  }
  void FreePreparsedData(PHIDP_PREPARSED_DATA preparsed) override {
    if (preparsed == Preparsed()) --preparsedHeld_;
  }

  bool SetFeature(HANDLE, std::span<std::uint8_t> buffer) override { return Take(true, buffer); }
  bool GetFeature(HANDLE, std::span<std::uint8_t> buffer) override {
    if (!Take(false, buffer)) return false;
    for (std::size_t i = 1; i < buffer.size(); ++i) buffer[i] = Reply(i);
    return true;
  }

 private:
  bool Take(bool set, std::span<const std::uint8_t> buffer) {
    transfers_.push_back({set, {buffer.begin(), buffer.end()}});
    if (buffer.size() >= kCollectionLength) return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  PHIDP_PREPARSED_DATA Preparsed() { return reinterpret_cast<PHIDP_PREPARSED_DATA>(&preparsedData_); }

  const Caps caps_;
  std::vector<Transfer> transfers_;
  int preparsedHeld_ = 0;
  char preparsedData_ = 0;
};

// One of wine's HID interfaces, opened as the program opens it, with every
// class driver call on it going to driver.
std::unique_ptr<HidInterface> OpenThrough(HidClassCalls& driver) {
  Win32HidPlatform platform(driver);
  const std::vector<std::string> paths = platform.Enumerate();
  return paths.empty() ? nullptr : platform.Open(paths.front());
}

// Where two runs of bytes first differ, "" when they do not: shorter than two
// dumps of 1041 bytes.
std::string Difference(std::span<const std::uint8_t> actual, std::span<const std::uint8_t> expected) {
  if (actual.size() != expected.size()) {
    return std::to_string(actual.size()) + " bytes, expected " + std::to_string(expected.size());
  }
  const auto at = std::mismatch(actual.begin(), actual.end(), expected.begin()).first;
  if (at == actual.end()) return "";
  const std::size_t offset = static_cast<std::size_t>(at - actual.begin());
  return "byte " + std::to_string(offset) + " is " + std::to_string(actual[offset]) + ", expected " +
         std::to_string(expected[offset]);
}

// Every feature buffer the driver gets is the collection's length, the
// caller's report at its front and zeros after; a GET hands back the report's
// length of the reply and not a byte more. When the capabilities cannot be
// read, the report goes as it is and the driver judges it.
TEST(Win32HidPlatform, FeatureBuffersAreTheCollectionsLengthWithTheReportInFront) {
  using enum RecordingClassDriver::Caps;
  constexpr bool kSet = true;
  constexpr bool kGet = false;
  constexpr std::uint8_t kA0 = report::kBootloaderReportId;
  constexpr std::size_t kA0Length = report::kBootloaderReportLength;
  constexpr std::uint8_t kA1 = report::kPostUpdateReportId;
  constexpr std::size_t kA1Length = report::kPostUpdateReportLength;
  struct Case {
    const char* what;
    RecordingClassDriver::Caps caps;
    bool set;
    std::uint8_t reportId;
    std::size_t reportLength;
    std::size_t bufferLength;  // as the driver gets it
    ErrorCode result;
  };
  const Case cases[] = {
      {"SET 0xA0", kReadable, kSet, kA0, kA0Length, kCollectionLength, error::kSuccess},
      {"SET 0xA1", kReadable, kSet, kA1, kA1Length, kCollectionLength, error::kSuccess},
      {"GET 0xA0", kReadable, kGet, kA0, kA0Length, kCollectionLength, error::kSuccess},
      {"GET 0xA1", kReadable, kGet, kA1, kA1Length, kCollectionLength, error::kSuccess},
      {"SET 0xA1, no preparsed data", kNoPreparsedData, kSet, kA1, kA1Length, kA1Length, error::kInvalidParameter},
      {"GET 0xA1, capabilities refused", kRefused, kGet, kA1, kA1Length, kA1Length, error::kInvalidParameter},
      {"SET 0xA0, capabilities refused", kRefused, kSet, kA0, kA0Length, kA0Length, error::kSuccess},
      {"GET 0xA0, no preparsed data", kNoPreparsedData, kGet, kA0, kA0Length, kA0Length, error::kSuccess},
  };
  constexpr std::uint8_t kPastTheReport = 0xCC;
  constexpr std::size_t kPastTheReportLength = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingClassDriver driver(c.caps);
    const std::unique_ptr<HidInterface> device = OpenThrough(driver);
    ASSERT_NE(device, nullptr);

    // The caller's report, with bytes of its own after it: a request has
    // bytes of its own throughout, a GET's report is its ID and zeros.
    std::vector<std::uint8_t> caller(c.reportLength + kPastTheReportLength, kPastTheReport);
    const std::span<std::uint8_t> report(caller.data(), c.reportLength);
    report[0] = c.reportId;
    for (std::size_t i = 1; i < report.size(); ++i) report[i] = c.set ? static_cast<std::uint8_t>(0x11 + 3 * i) : 0;
    std::vector<std::uint8_t> handedOver(report.begin(), report.end());
    handedOver.resize(c.bufferLength, 0);
    std::vector<std::uint8_t> callerAfter = caller;
    if (!c.set && c.result == error::kSuccess) {
      for (std::size_t i = 1; i < c.reportLength; ++i) callerAfter[i] = Reply(i);
    }

    EXPECT_EQ(c.set ? device->SetFeature(report) : device->GetFeature(report), c.result);

    ASSERT_EQ(driver.transfers().size(), 1u);
    EXPECT_EQ(driver.transfers()[0].set, c.set);
    EXPECT_EQ(Difference(driver.transfers()[0].buffer, handedOver), "") << "the buffer the driver got";
    EXPECT_EQ(Difference(caller, callerAfter), "") << "the caller's report and the bytes after it";
    EXPECT_EQ(driver.preparsedHeld(), 0);
  }
}

}  // namespace
}  // namespace quelvar::win32
