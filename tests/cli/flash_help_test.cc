// quelvar-flash --help: the options and exit statuses, laid out for a
// terminal of 80 columns; the options it shows are those the program takes
// and those its manual page describes.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/flash_program.h"
#include "tests/support/read_file.h"

namespace quelvar::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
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

// The options in the help's first column, as shown: "-h, --help",
// "--simulate [SCENARIO]".
std::set<std::string> HelpOptions(const std::string& help) {
  std::set<std::string> options;
  for (const std::string& line : Lines(help)) {
    if (line.starts_with("  -")) options.insert(line.substr(2, line.find("  ", 2) - 2));
  }
  return options;
}

// A line of the manual page as it reads: the arguments of its font macro
// (.B, .BR, .BI ...) run together without their quotes and font changes, and
// "\-" a hyphen.
std::string TroffText(const std::string& line) {
  std::string text;
  bool quoted = false;
  for (std::size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == 'f') {
      i += 2;  // a font change: \fI, \fR, \fB
    } else if (c == '\\' && i + 1 < line.size()) {
      text += line[++i];
    } else if (c != ' ' || quoted) {
      text += c;
    }
  }
  return text;
}

// The options the manual page's OPTIONS section describes: the tag of each
// of its paragraphs.
std::set<std::string> ManualPageOptions(const std::string& page) {
  std::set<std::string> options;
  bool inOptions = false;
  bool tagNext = false;
  for (const std::string& line : Lines(page)) {
    if (line.starts_with(".SH")) {
      inOptions = line == ".SH OPTIONS";
    } else if (inOptions && line == ".TP") {
      tagNext = true;
    } else if (tagNext) {
      options.insert(TroffText(line));
      tagNext = false;
    }
  }
  return options;
}

// The manual page describes at length what the help says in a line: the same
// options, with the same values.
TEST(QuelvarFlash, ManualPageDescribesTheOptionsTheHelpShows) {
  const std::set<std::string> shown = HelpOptions(Flash({"--help"}).out);
  EXPECT_THAT(shown, AllOf(Contains("-h, --help"), Contains("--simulate [SCENARIO]"), Contains("--device LOCATION")));
  const std::optional<std::string> page = ReadFile(QUELVAR_FLASH_MANUAL_PAGE);
  ASSERT_TRUE(page.has_value()) << QUELVAR_FLASH_MANUAL_PAGE;
  EXPECT_EQ(ManualPageOptions(*page), shown);
}

// Every option the help shows is one the program takes: given it (and a
// value where the help names one), a run that shows the version ends with
// status 0 and says nothing on standard error.
TEST(QuelvarFlash, TakesEveryOptionTheHelpShows) {
  for (const std::string& shown : HelpOptions(Flash({"--help"}).out)) {
    std::vector<std::vector<std::string>> ways;  // "-h, --help" is two ways to write one option
    std::string rest = shown;
    for (std::size_t comma; (comma = rest.find(", ")) != std::string::npos; rest.erase(0, comma + 2)) {
      ways.push_back({rest.substr(0, comma)});
    }
    const std::size_t space = rest.find(' ');
    ways.push_back({rest.substr(0, space)});
    // A value in brackets may be left out.
    if (space != std::string::npos && rest[space + 1] != '[') ways.back().push_back("1-1");
    for (std::vector<std::string> args : ways) {
      // A replay's mouse is its recording's.
      if (args.front() != "--simulate" && args.front() != "--replay") args.push_back("--simulate");
      if (args.front() != "--version") args.push_back("--version");
      const ProgramRun run = Flash(args);
      EXPECT_EQ(run.exitCode, 0) << shown << ": " << run.err;
      EXPECT_EQ(run.err, "") << shown;
    }
  }
}

}  // namespace
}  // namespace quelvar::test
