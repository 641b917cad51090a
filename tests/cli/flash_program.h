// quelvar-flash run as a separate process, as a user or a script runs it, and
// what its tests read of the runs: lines, JSON objects, the example scenarios
// and scenario files of their own.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/scenario.h"
#include "tests/support/program_run.h"

namespace quelvar::test {

using Json = nlohmann::json;

// The text the default simulated mouse's update ends with.
extern const std::string kSuccess;

// quelvar-flash with these arguments.
ProgramRun Flash(const std::vector<std::string>& args, const RunOptions& options = {});

std::vector<std::string> Lines(const std::string& text);
std::string LastLine(const std::string& text);

// Writes text to a file of that name in the test's temporary folder; returns
// its path.
std::string TempFile(const std::string& name, const std::string& text);

// The example scenario files (sim/scenarios), in order; one by its name; one
// loaded (a test failure when it is refused).
std::vector<std::string> ScenarioFiles();
std::string Scenario(const std::string& name);
sim::Scenario LoadExample(const std::string& path);

// A healthy mouse in application mode at version (as it reports it, "0x0302").
std::string MouseAt(const std::string& version);

// Every line of out as a JSON object of format 1 with an event; a line that is
// anything else fails the test.
std::vector<Json> JsonLines(const std::string& out);
std::vector<Json> Events(const std::vector<Json>& objects, const std::string& event);

// Sends signals once out holds text: the first, then after a pause the rest
// (pending signals are delivered lowest number first, not in sending order).
// sent tells whether they went.
RunOptions SignalsOnceShown(const std::string& text, std::vector<int> signals, bool& sent);

}  // namespace quelvar::test
