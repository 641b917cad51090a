// What the kernel test bed's guest reported of one case (run-bed.sh splits
// the guest's report into a file per case): the programs run, each with its
// command, output and exit status, the gadget's exit status and log, the
// images the gadget's mice received and the guest's dmesg. Read by the bed's
// case tests and by the two faces' agreement test.
#pragma once

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quelvar::test {

// One program the guest ran in the case.
struct GuestRun {
  std::string command;
  std::vector<std::string> output;
  int exitStatus = -1;

  bool Says(const std::string& line) const {
    for (const std::string& l : output) {
      if (l == line) return true;
    }
    return false;
  }
  // The first line that starts with prefix, or nothing.
  std::optional<std::string> LineStartingWith(const std::string& prefix) const {
    for (const std::string& l : output) {
      if (l.starts_with(prefix)) return l;
    }
    return std::nullopt;
  }
  // The last line that is not a progress figure: the status the update ended
  // with. A recorded run (--record) says where its recording went after it, on
  // standard error, which the guest reads with standard output.
  std::string Status() const { return StatusOf(output); }
  static std::string StatusOf(const std::vector<std::string>& lines) {
    static const std::regex progress(R"(\s*\d+%)");
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (!it->empty() && !std::regex_match(*it, progress) && !it->starts_with(kRecordedTo)) return *it;
    }
    return {};
  }
  static constexpr const char* kRecordedTo = "quelvar-flash: the run was recorded to ";
  // quelvar-flash --all: each mouse's part of the output, from its heading
  // "Mouse at LOCATION:" to the next one or the closing "N of M mice
  // updated", by location.
  std::map<std::string, std::vector<std::string>> PartsPerMouse() const {
    static const std::regex heading(R"(Mouse at (\S+):)");
    static const std::regex summary(R"(\d+ of \d+ mice? updated)");
    std::map<std::string, std::vector<std::string>> parts;
    std::vector<std::string>* part = nullptr;
    for (const std::string& l : output) {
      std::smatch m;
      if (std::regex_match(l, m, heading)) {
        part = &parts[m[1].str()];
      } else if (std::regex_match(l, summary)) {
        part = nullptr;
      } else if (part) {
        part->push_back(l);
      }
    }
    return parts;
  }
  // Trace lines "  T s  #H   KIND  ...", as quelvar-flash --trace prints them.
  struct TraceLine {
    double time = 0;
    std::string text;
  };
  std::vector<TraceLine> Trace(const std::string& containing) const {
    std::vector<TraceLine> found;
    static const std::regex line(R"(\s*(\d+\.\d+) s  #\d+\s+(.*))");
    for (const std::string& l : output) {
      std::smatch m;
      if (std::regex_match(l, m, line) && m[2].str().find(containing) != std::string::npos) {
        found.push_back({std::stod(m[1].str()), m[2].str()});
      }
    }
    return found;
  }
};

// One case's report.
struct CaseReport {
  std::vector<GuestRun> runs;
  int gadgetExit = -1;
  std::vector<std::string> gadget;
  std::string imageSha256;                          // of the scenario's first mouse
  std::map<int, std::string> otherImagesSha256;     // of mouse N (2, 3, ...)
  std::vector<std::string> dmesg;

  bool GadgetSays(const std::string& part) const {
    for (const std::string& l : gadget) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // With several devices on the bus the gadget names the device each line is
  // about ("mouse 2", "decoy 1"): that device's lines, without the name.
  std::vector<std::string> GadgetLinesOf(const std::string& device) const {
    std::vector<std::string> lines;
    const std::string mark = " s  " + device + ": ";
    for (const std::string& l : gadget) {
      const std::size_t at = l.find(mark);
      if (at != std::string::npos) lines.push_back(l.substr(at + mark.size()));
    }
    return lines;
  }
  // The device's final line, "final: ...", without the name.
  std::string FinalOf(const std::string& device) const {
    for (const std::string& l : GadgetLinesOf(device)) {
      if (l.starts_with("final: ")) return l;
    }
    return "(no final line for " + device + ")";
  }
};

// The case report of the guest's text between "=== case NAME" and "=== end NAME".
CaseReport ParseCaseReport(const std::string& text);

}  // namespace quelvar::test
