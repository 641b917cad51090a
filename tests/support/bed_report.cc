/*
 * Turns a bed's results folder into test outcomes. SetUp() skips the test if a "skipped" file can
 * be read; otherwise the test body calls LoadReport(), which keeps the text so that TearDown() can
 * print it if the test failed.
 */
#include "tests/support/bed_report.h"

#include <iostream>
#include <sstream>
#include <utility>

namespace quelvar::test {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
  // and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

BedCaseTest::BedCaseTest(std::filesystem::path results, std::string bedTest)
    : results_(std::move(results)), bedTest_(std::move(bedTest)) {}

void BedCaseTest::SetUp() {
  if (const std::optional<std::string> skipped = ReadFile(results_ / "skipped")) GTEST_SKIP() << *skipped;
}

std::optional<std::string> BedCaseTest::LoadReport(const std::string& name) {
  // Checked before the case's own file, so an unfinished run is reported as such and not as one
  // missing case.
  if (!std::filesystem::exists(results_ / "done")) {
    ADD_FAILURE() << "the guest did not finish its cases (see the " << bedTest_ << " test's output)";
    return std::nullopt;
  }
  std::optional<std::string> report = ReadFile(results_ / (name + ".txt"));
  if (!report) {
    ADD_FAILURE() << "the guest reported nothing for case " << name;
    return std::nullopt;
  }
  report_ = *report;
  return report;
}

void BedCaseTest::TearDown() {
  // Without a loaded report there is nothing to print, and LoadReport() has already added its own
  // failure.
  if (HasFailure() && !report_.empty()) {
    std::cout << "---- the guest's report of this case ----\n" << report_ << "---- end of the report ----\n";
  }
}

}  // namespace quelvar::test
