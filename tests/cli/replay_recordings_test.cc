// The field recordings kept in tests/recordings/ (its README says where each
// came from), each replayed by the built quelvar-flash: the program must make
// every recorded request, in order, and end as the recorded run ended. A change
// of the update's behaviour that the recordings cover (another retry count, a
// request moved) shows here as the first request that differs, and in a
// recording made on virtual time a pause changed, as the first request made
// at another time.
// Every *.jsonl file of the folder is one test (CMake lists them when it
// configures the build).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "image/embedded_resource.h"
#include "image/sha256.h"
#include "recording/recording_reader.h"
#include "tests/cli/flash_program.h"
#include "tests/support/read_file.h"

namespace quelvar {
namespace {

namespace fs = std::filesystem;

const fs::path kRecordings = QUELVAR_RECORDINGS_DIR;

// The files' names, as CMake found them: "a.jsonl,b.jsonl".
std::vector<std::string> RecordingNames() {
  std::vector<std::string> names;
  std::istringstream list(QUELVAR_RECORDINGS);
  for (std::string name; std::getline(list, name, ',');) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// The last line of a run's output that is not a progress figure.
std::string StatusLine(const std::string& out) {
  static const std::regex progress(R"(\s*\d+%)");
  const std::vector<std::string> lines = test::Lines(out);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->empty() && !std::regex_match(*it, progress)) return *it;
  }
  return {};
}

class ReplayRecording : public ::testing::TestWithParam<std::string> {};

// What the file may name: the HID interfaces, a hidraw node's path or the
// simulated mouse's; no other path of the machine it was made on.
TEST_P(ReplayRecording, NamesNoPathButTheDevicesOnes) {
  const fs::path path = kRecordings / GetParam();
  const std::optional<std::string> text = test::ReadFile(path);
  ASSERT_TRUE(text.has_value()) << path;
  static const std::regex slashString(R"re("(/[^"]*)")re");
  static const std::regex hidraw(R"(/dev/hidraw\d+)");
  for (auto it = std::sregex_iterator(text->begin(), text->end(), slashString); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(std::regex_match((*it)[1].str(), hidraw)) << (*it)[1].str();
  }
  const recording::RecordingResult loaded = recording::LoadRecordingFile(path.string());
  if (const auto* error = std::get_if<recording::RecordingError>(&loaded)) FAIL() << error->message;
  static const std::regex simulated(R"(sim:[a-z]+/\d+(/[a-z]+)?)");
  for (const recording::Event& event : std::get<recording::Recording>(loaded).events) {
    std::vector<std::string> paths = event.paths;
    if (!event.path.empty()) paths.push_back(event.path);
    for (const std::string& p : paths) {
      EXPECT_TRUE(std::regex_match(p, hidraw) || std::regex_match(p, simulated)) << "line " << event.line << ": " << p;
    }
  }
}

TEST_P(ReplayRecording, ReplaysToTheRecordedEnd) {
  const fs::path path = kRecordings / GetParam();
  const recording::RecordingResult loaded = recording::LoadRecordingFile(path.string());
  if (const auto* error = std::get_if<recording::RecordingError>(&loaded)) FAIL() << error->message;
  const recording::Recording& recorded = std::get<recording::Recording>(loaded);
  ASSERT_TRUE(recorded.ending.has_value()) << "a kept recording is of a whole run, with its end line";
  // Another image would part at the first block: the recordings are of this
  // source tree's placeholder image (tools/refresh-recordings makes them anew),
  // and a build that embeds a release image has nothing to replay them with.
  if (recorded.header.imageSha256 != HexDigest(kEmbeddedFirmwareSha256)) {
    GTEST_SKIP() << "this build embeds another firmware image than the recorded run wrote ("
                 << recorded.header.imageSha256 << ")";
  }

  const test::ProgramRun replay = test::Flash({"--replay", path.string(), "--trace"});
  EXPECT_EQ(replay.err.find("parted from the recording"), std::string::npos) << replay.err;
  EXPECT_EQ(replay.exitCode, recorded.ending->exitStatus) << replay.out << replay.err;
  EXPECT_EQ(StatusLine(replay.out), recorded.ending->status);

  // A run recorded on virtual time (the simulated mouse's) is replayed on the
  // same time: each request at the very millisecond it was made, so a pause
  // of the update made longer or shorter shows too. A real stack's recording
  // holds the times its exchanges took there, which the replay does not take.
  if (recorded.header.platform != "simulated") return;
  std::vector<const recording::Event*> requests;
  for (const recording::Event& event : recorded.events) {
    if (event.kind == HidEvent::Kind::kSetFeature || event.kind == HidEvent::Kind::kGetFeature) {
      requests.push_back(&event);
    }
  }
  static const std::regex traced(R"(\s*(\d+)\.(\d{3}) s  #\d+\s+(set|get) .*)");
  std::size_t n = 0;
  for (const std::string& line : test::Lines(replay.out)) {
    std::smatch m;
    if (!std::regex_match(line, m, traced)) continue;
    ASSERT_LT(n, requests.size()) << "the replay traced more requests than the recording holds: " << line;
    const long long replayed = std::stoll(m[1].str()) * 1000 + std::stoll(m[2].str());
    const recording::Event& request = *requests[n++];
    ASSERT_EQ(replayed, request.time.count())
        << "the replay made the request of line " << request.line << " of the recording (" << Describe(request)
        << ") at another time (ms)";
  }
  EXPECT_EQ(n, requests.size()) << "the replay traced fewer requests than the recording holds";
}

INSTANTIATE_TEST_SUITE_P(Kept, ReplayRecording, ::testing::ValuesIn(RecordingNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = fs::path(info.param).stem().string();
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quelvar
