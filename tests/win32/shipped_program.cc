/*
 * Keeps the two command-line paths in strings shared by the loader and the checks below.
 * RunShippedProgramTests fills them before any test runs; until then both are empty, so a path
 * read while tests are being registered would be empty.
 */
#include "tests/win32/shipped_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <vector>

#include "tests/support/read_file.h"

namespace quelvar::pe {
namespace {

std::string g_programPath;
std::string g_imagePath;

}  // namespace

const std::string& ProgramPath() { return g_programPath; }
const std::string& ImagePath() { return g_imagePath; }

std::optional<PeFile> LoadProgram() { return PeFile::Parse(test::ReadBytes(g_programPath)); }

void ExpectA32BitProgramForWindowsXp(const Headers& headers, std::uint16_t subsystem) {
  EXPECT_EQ(headers.machine, 0x014C);  // i386
  EXPECT_EQ(headers.magic, 0x010B);    // PE32
  EXPECT_EQ(headers.subsystem, subsystem);
  EXPECT_EQ(headers.majorSubsystemVersion, 5);
  EXPECT_EQ(headers.minorSubsystemVersion, 1);
  EXPECT_EQ(headers.majorOsVersion, 5);
  EXPECT_EQ(headers.minorOsVersion, 1);
}

void ExpectFirmwareImageAsFwfile137(const PeFile& program) {
  const std::vector<std::uint8_t> expected = test::ReadBytes(g_imagePath);
  // Stops an unreadable or empty image file from matching an empty resource. The ASSERT leaves
  // only this function; the calling test goes on.
  ASSERT_FALSE(expected.empty()) << "cannot read " << g_imagePath;
  const std::optional<std::span<const std::uint8_t>> image = program.Resource(u"FWFILE", std::uint16_t{137});
  ASSERT_TRUE(image.has_value()) << "no resource FWFILE 137";
  EXPECT_EQ(std::vector<std::uint8_t>(image->begin(), image->end()), expected);
}

int RunShippedProgramTests(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own flags out of argv, so a run with both paths and one
  // --gtest_filter drops from 4 to 3 here. Exit status 2 keeps a usage error apart from failed
  // tests, which give 1.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <program.exe> <firmware image file> [gtest flags]\n", argv[0]);
    return 2;
  }
  g_programPath = argv[1];
  g_imagePath = argv[2];
  return RUN_ALL_TESTS();
}

}  // namespace quelvar::pe
