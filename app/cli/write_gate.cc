#include "app/cli/write_gate.h"

#include <utility>

namespace quelvar::cli {

class WriteGate::Interface final : public HidInterface {
 public:
  Interface(WriteGate& gate, std::unique_ptr<HidInterface> inner) : gate_(gate), inner_(std::move(inner)) {}

  std::optional<HidAttributes> Attributes() override { return inner_->Attributes(); }
  std::optional<std::vector<HidUsage>> TopLevelCollections() override { return inner_->TopLevelCollections(); }
  std::optional<std::string> Location() override { return inner_->Location(); }
  ErrorCode SetFeature(std::span<const std::uint8_t> report) override {
    if (!gate_.MayWrite()) return error::kGenFailure;
    return inner_->SetFeature(report);
  }
  ErrorCode GetFeature(std::span<std::uint8_t> report) override { return inner_->GetFeature(report); }

 private:
  WriteGate& gate_;
  std::unique_ptr<HidInterface> inner_;
};

WriteGate::WriteGate(HidPlatform& inner, std::function<bool()> beforeWrite)
    : inner_(inner), beforeWrite_(std::move(beforeWrite)) {}

std::vector<std::string> WriteGate::Enumerate() { return inner_.Enumerate(); }

std::unique_ptr<HidInterface> WriteGate::Open(const std::string& path) {
  std::unique_ptr<HidInterface> opened = inner_.Open(path);
  if (!opened) return nullptr;
  return std::make_unique<Interface>(*this, std::move(opened));
}

bool WriteGate::MayWrite() {
  // Sends come from one thread at a time (the attempt hands the device over
  // under its busy flag); the flag is atomic for the reader after the attempt.
  if (!opened_.load()) opened_.store(beforeWrite_());
  if (!opened_.load()) return false;
  ++sent_;
  return true;
}

}  // namespace quelvar::cli
