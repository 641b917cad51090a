// A HID platform whose interfaces and feature-report answers a test scripts in
// advance, step by step: the test reads like the conversation itself,
// failures included. Sends are recorded so the request bytes can be checked,
// and so is every reply buffer as the caller prepared it, before the scripted
// reply is written into it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/hid_platform.h"

namespace quelvar::test {

struct ScriptedInterface {
  std::string path;
  std::optional<HidAttributes> attributes;
  std::optional<std::vector<HidUsage>> collections;
  bool opens = true;
  std::optional<std::string> location{};  // nothing: the platform cannot tell
};

// One scripted transfer: what the next SetFeature or GetFeature call returns.
struct Step {
  enum class Kind { kSend, kRead };
  Kind kind = Kind::kSend;
  ErrorCode error = error::kSuccess;
  std::vector<std::uint8_t> reply;  // for a successful read: bytes from offset 0 (the rest stays zero)
};

inline Step Send(ErrorCode error = error::kSuccess) { return {Step::Kind::kSend, error, {}}; }
inline Step ReadFails(ErrorCode error) { return {Step::Kind::kRead, error, {}}; }
// A successful read whose reply carries status in byte 1.
inline Step Reply(std::uint8_t status) { return {Step::Kind::kRead, error::kSuccess, {0, status}}; }
inline Step ReplyBytes(std::vector<std::uint8_t> bytes) { return {Step::Kind::kRead, error::kSuccess, std::move(bytes)}; }

class ScriptedHidPlatform final : public HidPlatform {
 public:
  std::vector<ScriptedInterface> interfaces;
  std::deque<Step> script;

  // What happened.
  std::vector<std::string> opened;                   // paths, in order of opening
  std::vector<std::vector<std::uint8_t>> sent;       // every SetFeature's bytes
  int reads = 0;                                     // GetFeature calls
  std::vector<std::vector<std::uint8_t>> readBuffers;  // every GetFeature's buffer as the caller handed it over
  int openNow = 0;
  int mostOpenAtOnce = 0;

  std::vector<std::string> Enumerate() override {
    std::vector<std::string> paths;
    for (const ScriptedInterface& i : interfaces) paths.push_back(i.path);
    return paths;
  }

  std::unique_ptr<HidInterface> Open(const std::string& path) override;

  bool ScriptDone() const { return script.empty(); }

 private:
  class Interface;
  friend class Interface;

  ErrorCode Next(Step::Kind kind, std::span<std::uint8_t> replyBuffer);
};

// The update interface of a mouse with vendorId in the given product ID.
ScriptedInterface MouseInterface(std::string path, std::uint16_t vendorId, std::uint16_t productId,
                                 std::uint16_t version = 0x0301);

}  // namespace quelvar::test
