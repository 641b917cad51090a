// quelvar-flash.exe read as a file: a 32-bit console program for Windows XP
// (subsystem 3, versions 5.01) that carries the firmware image as FWFILE 137,
// like the dialog program, and a version resource of its own.
//
// Usage: quelvar_win32_console_program_test <quelvar-flash.exe> <firmware image file> [gtest flags]
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "build_settings.h"
#include "tests/win32/shipped_program.h"

namespace quelvar::pe {
namespace {

// The UTF-16LE bytes of text, as the version resource stores its strings.
std::vector<std::uint8_t> Utf16(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (char c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  return bytes;
}

bool Contains(std::span<const std::uint8_t> haystack, const std::vector<std::uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class ConsoleProgram : public testing::Test {
 protected:
  void SetUp() override {
    std::optional<PeFile> parsed = LoadProgram();
    ASSERT_TRUE(parsed.has_value()) << ProgramPath() << " is not a Windows executable";
    program_.emplace(std::move(*parsed));
  }
  std::optional<PeFile> program_;
};

TEST_F(ConsoleProgram, IsA32BitConsoleProgramForWindowsXp) {
  ExpectA32BitProgramForWindowsXp(program_->headers(), kConsoleSubsystem);
}

TEST_F(ConsoleProgram, CarriesTheFirmwareImageAsFwfile137) { ExpectFirmwareImageAsFwfile137(*program_); }

TEST_F(ConsoleProgram, VersionResourceNamesTheProgram) {
  const std::optional<std::span<const std::uint8_t>> version = program_->Resource(std::uint16_t{16}, std::uint16_t{1});
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(Contains(*version, Utf16("quelvar-flash.exe")));
  EXPECT_TRUE(Contains(*version, Utf16(build::kProgramVersion)));
}

}  // namespace
}  // namespace quelvar::pe

int main(int argc, char** argv) { return quelvar::pe::RunShippedProgramTests(argc, argv); }
