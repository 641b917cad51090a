/*
 * Plays back a scripted conversation with a HID device. Open hands out an Interface that describes
 * itself from its definition and passes each transfer to the platform's Next, which takes one step
 * off the front of the shared script. All open interfaces draw from that one script, so its steps
 * must follow the overall order of calls, not the order per interface.
 */
#include "tests/support/scripted_hid.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "protocol/report_layout.h"

namespace quelvar::test {

class ScriptedHidPlatform::Interface final : public HidInterface {
 public:
  Interface(ScriptedHidPlatform& platform, const ScriptedInterface& definition)
      : platform_(platform), definition_(definition) {
    platform_.opened.push_back(definition.path);
    // The peak outlasts the closing: opening a second interface while the first is alive makes
    // both counts 2, and after both are gone openNow is 0 and mostOpenAtOnce still 2.
    platform_.mostOpenAtOnce = std::max(platform_.mostOpenAtOnce, ++platform_.openNow);
  }
  ~Interface() override { --platform_.openNow; }

  std::optional<HidAttributes> Attributes() override { return definition_.attributes; }
  std::optional<std::vector<HidUsage>> TopLevelCollections() override { return definition_.collections; }
  std::optional<std::string> Location() override { return definition_.location; }

  ErrorCode SetFeature(std::span<const std::uint8_t> report) override {
    platform_.sent.emplace_back(report.begin(), report.end());
    return platform_.Next(Step::Kind::kSend, {});
  }

  ErrorCode GetFeature(std::span<std::uint8_t> report) override {
    ++platform_.reads;
    platform_.readBuffers.emplace_back(report.begin(), report.end());
    return platform_.Next(Step::Kind::kRead, report);
  }

 private:
  // Held by reference and used by the destructor too, so the platform must outlive its interfaces.
  ScriptedHidPlatform& platform_;
  const ScriptedInterface definition_;
};

std::unique_ptr<HidInterface> ScriptedHidPlatform::Open(const std::string& path) {
  for (const ScriptedInterface& definition : interfaces) {
    // The first definition with this path decides. One that does not open gives null and leaves no
    // entry in opened, as only the Interface constructor records there.
    if (definition.path == path) return definition.opens ? std::make_unique<Interface>(*this, definition) : nullptr;
  }
  return nullptr;
}

ErrorCode ScriptedHidPlatform::Next(Step::Kind kind, std::span<std::uint8_t> replyBuffer) {
  if (script.empty()) {
    ADD_FAILURE() << "unscripted " << (kind == Step::Kind::kSend ? "send" : "read");
    return error::kGenFailure;
  }
  const Step step = script.front();
  script.pop_front();
  // A mismatch fails the test but does not stop it: the step is already used up and its error is
  // still returned.
  EXPECT_EQ(step.kind, kind) << "the script expected a " << (step.kind == Step::Kind::kSend ? "send" : "read");
  // A failed read leaves the caller's buffer untouched.
  if (step.error != error::kSuccess || kind == Step::Kind::kSend) return step.error;
  // Byte 0 stays the report ID the caller asked for.
  for (std::size_t i = 1; i < step.reply.size() && i < replyBuffer.size(); ++i) replyBuffer[i] = step.reply[i];
  return error::kSuccess;
}

ScriptedInterface MouseInterface(std::string path, std::uint16_t vendorId, std::uint16_t productId,
                                 std::uint16_t version) {
  return {std::move(path), HidAttributes{vendorId, productId, version},
          std::vector<HidUsage>{{report::kUpdateUsagePage, report::kUpdateUsage}}};
}

}  // namespace quelvar::test
