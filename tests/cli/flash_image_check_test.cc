// quelvar-flash whose program file was changed after the build: one byte of
// its embedded image, as a damaged download or a tampered file carries it.
// The program finds the change before it opens the mouse.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/sha256.h"
#include "tests/cli/flash_program.h"
#include "tests/support/altered_program.h"
#include "tests/support/read_file.h"
#include "update/attempt_result.h"

namespace quelvar::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The program with the image's byte at offset changed, in the test's folder.
std::string ChangedProgram(std::size_t offset) {
  const std::string copy =
      (std::filesystem::path(::testing::TempDir()) / ("quelvar-flash-image-changed-" + std::to_string(offset))).string();
  const std::string error = CopyWithImageByteChanged(QUELVAR_FLASH_PROGRAM, QUELVAR_FIRMWARE_IMAGE_FILE, offset, copy);
  EXPECT_EQ(error, "");
  return copy;
}

// Its first byte, one inside, its last: wherever the change is, nothing is
// sent; the loader's text, then the attempt's, and the result says why, naming
// both digests.
TEST(QuelvarFlashImageCheck, AChangedImageEndsTheAttemptBeforeTheMouseIsOpened) {
  const std::vector<std::uint8_t> image = ReadBytes(QUELVAR_FIRMWARE_IMAGE_FILE);
  ASSERT_GT(image.size(), 1024u);
  const std::string built = HexDigest(Sha256(image));
  for (const std::size_t offset : {std::size_t{0}, std::size_t{1024 * 100 + 7}, image.size() - 1}) {
    std::vector<std::uint8_t> changed = image;
    changed[offset] ^= 0xFF;
    const std::string found = HexDigest(Sha256(changed));

    const ProgramRun run = RunProgram(ChangedProgram(offset), {"--simulate", "--virtual-time", "--json", "--trace"});
    EXPECT_EQ(run.exitCode, 1) << "byte " << offset;
    EXPECT_EQ(run.err, "");
    const std::vector<Json> objects = JsonLines(run.out);
    EXPECT_THAT(Events(objects, "trace"), IsEmpty()) << "byte " << offset;  // no opening, no exchange
    std::vector<std::string> statuses;
    for (const Json& status : Events(objects, "status")) statuses.push_back(status["text"]);
    EXPECT_THAT(statuses, ElementsAre(status::kLoadingFirmwareFailed, status::kReadFirmwareFailed));
    ASSERT_FALSE(objects.empty());
    const Json& result = objects.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["exit_status"], 1);
    EXPECT_EQ(result["changed"], false);
    EXPECT_EQ(result["status"], status::kReadFirmwareFailed);
    EXPECT_THAT(result["error"].get<std::string>(),
                AllOf(HasSubstr("not the one it was built with"), HasSubstr("SHA-256 " + found),
                      HasSubstr("built with " + built)));
  }
}

// Without --json the reason goes to standard error, after the status lines.
TEST(QuelvarFlashImageCheck, SaysWhyOnStandardError) {
  const ProgramRun run = RunProgram(ChangedProgram(5000), {"--simulate", "--virtual-time"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(LastLine(run.out), status::kReadFirmwareFailed);
  EXPECT_THAT(run.err, AllOf(HasSubstr("quelvar-flash: the firmware image in this program is not the one it was built "
                                       "with"),
                             HasSubstr("nothing was sent to the mouse")));
}

}  // namespace
}  // namespace quelvar::test
