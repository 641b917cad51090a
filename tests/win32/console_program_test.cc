// quelvar-flash.exe read as a file: a 32-bit console program for Windows XP
// (subsystem 3, versions 5.01) that carries the firmware image as FWFILE 137,
// like the dialog program, and a version resource of its own.
//
// Usage: quelvar_win32_console_program_test <quelvar-flash.exe> <firmware image file> [gtest flags]
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_settings.h"
#include "tests/win32/pe_file.h"

namespace quelvar::pe {
namespace {

std::string g_programPath;
std::string g_imagePath;

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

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
    std::optional<PeFile> parsed = PeFile::Parse(ReadFile(g_programPath));
    ASSERT_TRUE(parsed.has_value()) << g_programPath << " is not a Windows executable";
    program_.emplace(std::move(*parsed));
  }
  std::optional<PeFile> program_;
};

TEST_F(ConsoleProgram, IsA32BitConsoleProgramForWindowsXp) {
  const Headers& h = program_->headers();
  EXPECT_EQ(h.machine, 0x014C);  // i386
  EXPECT_EQ(h.magic, 0x010B);    // PE32
  EXPECT_EQ(h.subsystem, 3);     // Windows console
  EXPECT_EQ(h.majorSubsystemVersion, 5);
  EXPECT_EQ(h.minorSubsystemVersion, 1);
  EXPECT_EQ(h.majorOsVersion, 5);
  EXPECT_EQ(h.minorOsVersion, 1);
}

TEST_F(ConsoleProgram, CarriesTheFirmwareImageAsFwfile137) {
  const std::vector<std::uint8_t> expected = ReadFile(g_imagePath);
  ASSERT_FALSE(expected.empty()) << "cannot read " << g_imagePath;
  const std::optional<std::span<const std::uint8_t>> image = program_->Resource(u"FWFILE", std::uint16_t{137});
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(image->begin(), image->end()), expected);
}

TEST_F(ConsoleProgram, VersionResourceNamesTheProgram) {
  const std::optional<std::span<const std::uint8_t>> version = program_->Resource(std::uint16_t{16}, std::uint16_t{1});
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(Contains(*version, Utf16("quelvar-flash.exe")));
  EXPECT_TRUE(Contains(*version, Utf16(build::kProgramVersion)));
}

}  // namespace
}  // namespace quelvar::pe

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <quelvar-flash.exe> <firmware image file> [gtest flags]\n", argv[0]);
    return 2;
  }
  quelvar::pe::g_programPath = argv[1];
  quelvar::pe::g_imagePath = argv[2];
  return RUN_ALL_TESTS();
}
