/*
 * Runs the flash program as a child process and turns what it wrote into lines and JSON objects
 * that tests can compare. On the way in, scenario text is written to a file in the test's
 * temporary folder, and tests pass its path after --simulate. On the way out, the text is split
 * into lines, parsed, then filtered by event name. A line or scenario that cannot be used is
 * recorded as a test failure without ending the test, so a caller may get fewer objects than there
 * were lines.
 */
#include "tests/cli/flash_program.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "update/updater.h"

namespace quelvar::test {

const std::string kSuccess = std::string(status::kSuccessPrefix) + "3.02";

ProgramRun Flash(const std::vector<std::string>& args, const RunOptions& options) {
  return RunProgram(QUELVAR_FLASH_PROGRAM, args, options);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // getline drops the newline, so a final one adds no empty line, but it keeps the "\r" of
  // terminal output; JSON counts that as whitespace, so JsonLines can still parse it.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  return lines.empty() ? "" : lines.back();
}

std::string TempFile(const std::string& name, const std::string& text) {
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / name;
  // The unnamed stream is closed at the end of this statement, so the text is written out before a
  // program is given the path.
  std::ofstream(path) << text;
  return path.string();
}

std::vector<std::string> ScenarioFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(QUELVAR_SCENARIO_DIR)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  }
  // Directory iteration has no fixed order, so sorting keeps the sequence the same from run to
  // run.
  std::sort(files.begin(), files.end());
  return files;
}

std::string Scenario(const std::string& name) { return std::string(QUELVAR_SCENARIO_DIR) + "/" + name; }

sim::Scenario LoadExample(const std::string& path) {
  sim::ScenarioResult result = sim::LoadScenarioFile(path, build::kVendorId, build::kBootloaderGuard);
  if (const auto* error = std::get_if<sim::ScenarioError>(&result)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  return std::get<sim::Scenario>(result);
}

std::string MouseAt(const std::string& version) {
  return TempFile("quelvar_flash_mouse_at_" + version + ".json",
                  R"({"format": 1, "version_before": ")" + version + R"("})");
}

std::vector<Json> JsonLines(const std::string& out) {
  std::vector<Json> objects;
  for (const std::string& line : Lines(out)) {
    // With exceptions off, a parse error gives a discarded value, which is not an object and so is
    // reported below.
    Json object = Json::parse(line, nullptr, false);
    if (!object.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    EXPECT_EQ(object["format"], 1) << line;
    EXPECT_TRUE(object["event"].is_string()) << line;
    objects.push_back(std::move(object));
  }
  return objects;
}

std::vector<Json> Events(const std::vector<Json>& objects, const std::string& event) {
  std::vector<Json> found;
  std::copy_if(objects.begin(), objects.end(), std::back_inserter(found),
               [&event](const Json& o) { return o["event"] == event; });
  return found;
}

RunOptions SignalsOnceShown(const std::string& text, std::vector<int> signals, bool& sent) {
  RunOptions options;
  // The text and signals are copied into the callback, but sent is held by reference, so the
  // caller's variable must live as long as the options are in use.
  options.onOutput = [text, signals, &sent](int pid, const std::string& out) {
    if (sent || out.find(text) == std::string::npos) return;
    for (std::size_t i = 0; i < signals.size(); ++i) {
      kill(pid, signals[i]);
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sent = true;
  };
  return options;
}

}  // namespace quelvar::test
