// quelvar-flash refusing what it cannot run (bad usage, bad or hostile
// scenario files, control characters from a file), and --version.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>
#include <cstdint>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "image/sha256.h"
#include "tests/cli/flash_program.h"
#include "tests/support/read_file.h"

namespace quelvar::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// --- Usage -----------------------------------------------------------------

TEST(QuelvarFlash, RefusesBadUsageWithStatus2AndRunsNothing) {
  struct Case {
    std::vector<std::string> args;
    // A part of standard error, not the whole of it.
    const char* message;
  };
  // The scenario after --simulate is optional and takes one value at most. With a.json and b.json
  // the second is left over; with --virtual-time directly after --simulate no scenario is taken,
  // so "extra" belongs to nothing and is refused.
  const Case cases[] = {
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"--virtual-time"}, "--virtual-time requires --simulate"},
      {{"--simulate", "a.json", "b.json"}, "The following argument was not expected: b.json"},
      {{"--simulate", "--virtual-time", "extra"}, "The following argument was not expected: extra"},
      // An empty name is no file, and not the default mouse either.
      {{"--simulate", "", "--virtual-time"},
       "quelvar-flash: --simulate: the scenario file name is empty; leave SCENARIO out for the default simulated "
       "mouse\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Flash(c.args);
    EXPECT_EQ(run.exitCode, 2) << c.args.front();
    EXPECT_THAT(run.err, HasSubstr(c.message));
    // A run that starts prints a line about the simulated mouse first, so empty output shows that
    // none was started.
    EXPECT_EQ(run.out, "") << c.args.front();
  }
}

TEST(QuelvarFlash, RefusesABadScenarioNamingTheField) {
  // A count of 0 lies just below the allowed range, and the message gives the path to the field,
  // index included, so that the entry can be found in a long list.
  const std::string bad =
      TempFile("quelvar_flash_bad.json", R"({"format": 1, "faults": [{"command": "block", "action": "busy", "count": 0}]})");
  ProgramRun run = Flash({"--simulate", bad, "--virtual-time"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "quelvar-flash: bad scenario: " + bad + ": faults[0].count: must be from 1 to 1000000\n");
  EXPECT_EQ(run.out, "");

  // Only the name is built here and no file is created. The reason at the end of the expected
  // message is the system's text for a file that does not exist.
  const std::string missing = (std::filesystem::path(::testing::TempDir()) / "quelvar_flash_missing.json").string();
  run = Flash({"--simulate", missing});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "quelvar-flash: bad scenario: cannot read " + missing + ": No such file or directory\n");
  EXPECT_EQ(run.out, "");
}

// Whatever a file holds, the flasher answers "bad scenario" and status 2:
// numbers beyond a double, devices, FIFOs, files over 1 MiB.
TEST(QuelvarFlash, RefusesEveryHostileScenarioFileWithStatus2) {
  // The largest double is about 1.8e308, so neither 1e400 nor -1e309 can be held. The messages
  // must still name the field and quote the number as it was written.
  const std::string overflow = TempFile("quelvar_flash_overflow.json", R"({"format": 1e400})");
  const std::string negative =
      TempFile("quelvar_flash_negative.json", R"({"format": 1, "bootloader_delay_ms": -1e309})");
  const std::string fifo = (std::filesystem::path(::testing::TempDir()) / "quelvar_flash_fifo").string();
  // mkfifo fails when the name exists, so a FIFO left by an earlier run has to go first.
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Ends the message for what is not a regular file; 1048576 bytes are 1024 times 1024.
  const std::string limit = " (a scenario is a file of at most 1048576 bytes)";
  struct Case {
    std::string file;
    std::string message;
  };
  // The last two would hang a program that simply read them: /dev/zero has no end, and opening a
  // FIFO for reading normally waits for a writer, which this test does not provide.
  const Case cases[] = {
      {overflow, overflow + ": format: number overflow parsing '1e400'"},
      {negative, negative + ": bootloader_delay_ms: number overflow parsing '-1e309'"},
      {"/dev/zero", "cannot read /dev/zero: not a regular file" + limit},
      {fifo, "cannot read " + fifo + ": not a regular file" + limit},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Flash({"--simulate", c.file, "--virtual-time"});
    // Tells a refusal from a crash: a program ended by a signal would show that signal here.
    EXPECT_EQ(run.signal, 0) << c.file;
    EXPECT_EQ(run.exitCode, 2) << c.file;
    EXPECT_EQ(run.err, "quelvar-flash: bad scenario: " + c.message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// Text from the file never reaches the terminal raw: a description that
// would set the title and clear the screen shows its escapes.
TEST(QuelvarFlash, ShowsControlCharactersFromTheFile) {
  const std::string scenario = TempFile("quelvar_flash_escapes.json",
                                        R"({"format": 1, "description": "\u001b]0;owned\u0007\u001b[2J\u009b1mhi"})");
  ProgramRun run = Flash({"--simulate", scenario, "--virtual-time"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Lines(run.out).front(),
            "Simulated mouse on virtual time: quelvar_flash_escapes.json: \\x1B]0;owned\\x07\\x1B[2J\\u009B1mhi");
  // Searches the whole output, not just the first line. U+009B is looked for as its two UTF-8
  // bytes, C2 9B.
  EXPECT_THAT(run.out, AllOf(Not(HasSubstr("\x1b")), Not(HasSubstr("\x07")), Not(HasSubstr("\xc2\x9b"))));

  const std::string badKey = TempFile("quelvar_flash_bad_key.json", "{\"format\": 1, \"\\u001b[31mred\": 1}");
  run = Flash({"--simulate", badKey});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "quelvar-flash: bad scenario: " + badKey + ": unknown field \"\\x1B[31mred\"\n");
}

TEST(QuelvarFlash, VersionDescribesTheEmbeddedImage) {
  // Size and digest are worked out from the image file itself, so the test notices when the
  // program holds other bytes than that file.
  const std::vector<std::uint8_t> image = ReadBytes(QUELVAR_FIRMWARE_IMAGE_FILE);
  ASSERT_FALSE(image.empty()) << QUELVAR_FIRMWARE_IMAGE_FILE;
  const std::string digest = HexDigest(Sha256(image));

  const ProgramRun run = Flash({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  // Rounds up: 209920 bytes give 205 blocks, and one byte more gives 206.
  const std::size_t blocks = (image.size() + 1023) / 1024;
  EXPECT_THAT(Lines(run.out),
              ElementsAre(std::string("quelvar-flash ") + build::kProgramVersion + " (Orvalen Quelvar Firmware Updater)",
                          "Firmware image: " + std::to_string(image.size()) + " bytes, " + std::to_string(blocks) +
                              " blocks of 1024 bytes",
                          "Firmware SHA-256: " + digest, "Firmware version: 3.02"));
  // The check above takes the version from the build settings and would pass with any value; this
  // one fixes the number, so it has to change along with them.
  EXPECT_EQ(std::string(build::kProgramVersion), "1.0.3.0");
}

}  // namespace
}  // namespace quelvar::test
