// quelvar-flash --replay with a bad recording, run as a user runs it: the
// program refuses it before anything runs, with the reader's message on
// standard error and exit status 2 (with --json also in the result object),
// and never crashes; a file that is not a small regular file is refused
// without being read.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/flash_program.h"

namespace quelvar::test {
namespace {

using ::testing::IsEmpty;

const std::string kHeader =
    R"({"format":1,"program":"quelvar-flash","program_version":"1.0.3.0","image_sha256":")" + std::string(64, '0') +
    R"(","platform":"simulated","arguments":[]})";
const std::string kEnumerate = R"({"t":0,"event":"enumerate","paths":[]})";
const std::string kEnd = R"({"event":"end","exit_status":2,"status":"Device not found"})";

// The run's refusal of path: exit status 2, the message alone on standard
// error, nothing on standard output; and with --json the same message in the
// result object.
void ExpectRefused(const std::string& path, const std::string& message) {
  const ProgramRun run = Flash({"--replay", path});
  EXPECT_EQ(run.signal, 0) << "the program crashed";
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "quelvar-flash: bad recording: " + message + "\n");
  EXPECT_THAT(run.out, IsEmpty());

  const ProgramRun json = Flash({"--replay", path, "--json"});
  EXPECT_EQ(json.signal, 0) << "the program crashed";
  EXPECT_EQ(json.exitCode, 2);
  const std::vector<Json> results = Events(JsonLines(json.out), "result");
  ASSERT_EQ(results.size(), 1u) << json.out;
  EXPECT_EQ(results[0]["exit_status"], 2);
  EXPECT_EQ(results[0]["error"], "bad recording: " + message);
}

TEST(QuelvarFlashBadRecording, RefusesABadRecordingWithTheLineAndExitStatus2) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after the file's name
  };
  const Case cases[] = {
      {"damaged JSON in a middle line", kHeader + "\n{\"t\":0,\"event\"\n" + kEnd + "\n",
       "line 2: not valid JSON: parse error at column 15: syntax error while parsing object separator - "
       "unexpected end of input; expected ':'"},
      {"another format version", R"({"format":2})" "\n", "line 1: format: 2 is a format this program does not read (it reads 1)"},
      {"more after the end line", kHeader + "\n" + kEnd + "\n" + kEnumerate + "\n",
       "line 3: more after the run's end (line 2)"},
      {"a reply longer than its length",
       kHeader + "\n" + R"({"t":0,"event":"get","handle":1,"length":1,"bytes":"a000","result":0})" + "\n",
       "line 2: bytes: more than 1 bytes"},
      {"an empty file", "", "empty: not a recording"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempFile("quelvar_flash_bad_recording.jsonl", c.text);
    ExpectRefused(path, path + ": " + c.message);
  }
}

// A file over the size limit is refused by its size, unread: this one is
// 64 GiB of nothing (a sparse file), which a program that read it whole would
// not survive. A device that never ends is refused as no regular file.
TEST(QuelvarFlashBadRecording, RefusesAFileOverTheLimitWithoutReadingIt) {
  const std::string huge = TempFile("quelvar_flash_huge_recording.jsonl", kHeader + "\n");
  std::filesystem::resize_file(huge, std::uintmax_t{64} << 30);
  const std::string rule = " (a recording is a file of at most 4194304 bytes)";
  ExpectRefused(huge, "cannot read " + huge + ": 68719476736 bytes is too large" + rule);
  std::filesystem::remove(huge);

  ExpectRefused("/dev/zero", "cannot read /dev/zero: not a regular file" + rule);
}

}  // namespace
}  // namespace quelvar::test
