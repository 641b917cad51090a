// The case tests of the QEMU test beds (tests/kernel/, tests/wine-bed/) read
// what the guest reported: run-bed.sh splits the report into a file per case
// in the bed's results folder (tests/support/bed.sh).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/read_file.h"

namespace quelvar::test {

std::vector<std::string> Lines(const std::string& text);

// A test of one case of a bed. Skipped where the bed could not run here
// (results/skipped says why; never in CI, see bed.sh); a failing test prints
// the whole report of its case.
class BedCaseTest : public ::testing::Test {
 protected:
  // results: the bed's results folder; bedTest: the CTest test that boots the
  // guest, named when the guest did not finish.
  BedCaseTest(std::filesystem::path results, std::string bedTest);

  void SetUp() override;
  void TearDown() override;

  // The report of case name; nothing, with a failure, when the guest did not
  // finish its cases or reported nothing for this one.
  std::optional<std::string> LoadReport(const std::string& name);

  const std::filesystem::path& Results() const { return results_; }

 private:
  std::filesystem::path results_;
  std::string bedTest_;
  std::string report_;
};

}  // namespace quelvar::test
