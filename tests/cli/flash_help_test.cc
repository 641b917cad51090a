// quelvar-flash --help: the options and exit statuses, laid out for a
// terminal of 80 columns.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/flash_program.h"

namespace quelvar::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(QuelvarFlash, HelpListsTheOptionsAndExitStatuses) {
  const ProgramRun run = Flash({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, AllOf(HasSubstr("--simulate [SCENARIO]"), HasSubstr("--virtual-time"), HasSubstr("--trace"),
                             HasSubstr("--version"), HasSubstr("--list"), HasSubstr("--json"),
                             HasSubstr("Exit status: 0 when the update succeeded")));
  EXPECT_EQ(run.err, "");
}

TEST(QuelvarFlash, HelpReadsCleanlyAtEightyColumns) {
  const ProgramRun run = Flash({"--help"});
  for (const std::string& line : Lines(run.out)) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_THAT(run.out, AllOf(Not(HasSubstr("Needs:")), Not(HasSubstr("\t"))));
  // Each option's description starts in one column, beside the option.
  for (const char* option : {"  -h, --help ", "  --simulate [SCENARIO] ", "  --virtual-time ", "  --trace ", "  --version "}) {
    const std::vector<std::string> lines = Lines(run.out);
    const auto line = std::find_if(lines.begin(), lines.end(), [option](const std::string& l) { return l.starts_with(option); });
    ASSERT_NE(line, lines.end()) << option;
    EXPECT_EQ(line->find_first_not_of(' ', std::string(option).size()), 25u) << *line;
  }
  EXPECT_THAT(run.out, HasSubstr("SIGTERM"));
}

}  // namespace
}  // namespace quelvar::test
