/*
 * Turns the guest's text for one case into a CaseReport in a single pass: marker lines fill in
 * fields and choose the open section, and other lines join that section's list, or are dropped
 * when none is open.
 */
#include "tests/kernel/guest_report.h"

#include "tests/support/bed_report.h"

namespace quelvar::test {

CaseReport ParseCaseReport(const std::string& text) {
  CaseReport report;
  enum class Part { kNone, kRun, kGadget, kDmesg } part = Part::kNone;
  static const std::regex exitLine(R"(--- exit (\d+) after .*)");
  static const std::regex otherImage(R"(--- image of mouse (\d+) (\S+))");
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (line.starts_with("--- run ")) {
      // The status stays -1 if no exit line follows, so a run that was cut off differs from one
      // that exited 0.
      report.runs.push_back({line.substr(line.find(": ") + 2), {}, -1});
      part = Part::kRun;
    } else if (std::regex_match(line, m, exitLine) && !report.runs.empty()) {
      report.runs.back().exitStatus = std::stoi(m[1].str());
      part = Part::kNone;
    } else if (line.starts_with("--- gadget exit ")) {
      report.gadgetExit = std::stoi(line.substr(16));
      part = Part::kGadget;
    } else if (std::regex_match(line, m, otherImage)) {
      // Must be tested before the plain image line, whose prefix "--- image " also matches "---
      // image of mouse 2 ...".
      report.otherImagesSha256[std::stoi(m[1].str())] = m[2].str();
      part = Part::kNone;
    } else if (line.starts_with("--- image ")) {
      report.imageSha256 = line.substr(10);
      part = Part::kNone;
    } else if (line.starts_with("--- dmesg")) {
      part = Part::kDmesg;
    } else if (line.starts_with("=== ")) {
      part = Part::kNone;
    } else if (part == Part::kRun) {
      report.runs.back().output.push_back(line);
    } else if (part == Part::kGadget) {
      report.gadget.push_back(line);
    } else if (part == Part::kDmesg) {
      report.dmesg.push_back(line);
    }
  }
  return report;
}

}  // namespace quelvar::test
