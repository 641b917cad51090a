// quelvar-flash --record and --replay: a run recorded against the simulated
// mouse replays to the same exchange and the same end, and a replay that the
// program cannot follow stops at the first request that differs and names it.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/flash_program.h"

namespace quelvar::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A fresh name in the test's temporary folder, with nothing there.
std::string FreshPath(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / name;
  std::filesystem::remove(path);
  return path.string();
}

// The lines of the run's output after its first (which names the mouse or
// the recording).
std::vector<std::string> AfterFirstLine(const std::string& out) {
  std::vector<std::string> lines = Lines(out);
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

// Records the simulated mouse of scenario (empty: the default mouse) with
// extra arguments; returns the path of the recording.
std::string Record(const std::string& name, const std::string& scenario, std::vector<std::string> extra = {},
                   ProgramRun* run = nullptr) {
  const std::string path = FreshPath(name);
  std::vector<std::string> args = {"--simulate"};
  if (!scenario.empty()) args.push_back(scenario);
  args.insert(args.end(), {"--virtual-time", "--trace", "--record", path});
  args.insert(args.end(), extra.begin(), extra.end());
  const ProgramRun made = Flash(args);
  if (run != nullptr) *run = made;
  return path;
}

// Every example scenario, recorded and replayed: the replay makes the same
// exchanges at the same virtual times (the trace lines) and ends the same.
TEST(QuelvarFlashRecording, EveryExampleReplaysToTheSameExchangeAndEnd) {
  for (const std::string& scenario : ScenarioFiles()) {
    SCOPED_TRACE(scenario);
    ProgramRun recorded;
    const std::string path = Record("quelvar_flash_example.jsonl", scenario, {}, &recorded);
    // A machine with several mice and no choice made: nothing to replay.
    if (recorded.exitCode == 2) continue;
    EXPECT_THAT(recorded.err, HasSubstr("quelvar-flash: the run was recorded to " + path));
    const ProgramRun replayed = Flash({"--replay", path, "--trace"});
    EXPECT_EQ(replayed.exitCode, recorded.exitCode) << replayed.err;
    EXPECT_THAT(Lines(replayed.out).front(), StartsWith("Replay on virtual time of " + path +
                                                        ": recorded by quelvar-flash "));
    EXPECT_EQ(AfterFirstLine(replayed.out), AfterFirstLine(recorded.out));
    EXPECT_THAT(replayed.err, IsEmpty());
  }
}

// The options that chose the mouse are recorded and the replay runs with
// them: the mouse at 1-2 of two, updated only because it is older.
TEST(QuelvarFlashRecording, ReplayChoosesTheMouseTheRecordedRunChose) {
  ProgramRun recorded;
  const std::string path =
      Record("quelvar_flash_device.jsonl", Scenario("two-mice.json"), {"--device", "1-2", "--if-older"}, &recorded);
  ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
  EXPECT_THAT(ReadFile(path), HasSubstr(R"("arguments":["--if-older","--device","1-2"])"));
  const ProgramRun replayed = Flash({"--replay", path, "--trace"});
  EXPECT_EQ(replayed.exitCode, 0) << replayed.err;
  EXPECT_EQ(AfterFirstLine(replayed.out), AfterFirstLine(recorded.out));

  // The options are the recording's: the command line cannot change them.
  const ProgramRun refused = Flash({"--replay", path, "--device", "1-1"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_THAT(refused.err, HasSubstr("--device"));
}

// The file keeps the reports that carry the image as digests, every reply
// whole, and ends with the run's end.
TEST(QuelvarFlashRecording, KeepsImageBlocksAsDigestsAndRepliesWhole) {
  const std::string path = Record("quelvar_flash_complete.jsonl", "");
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_GT(lines.size(), 2u);
  const Json header = Json::parse(lines.front());
  EXPECT_EQ(header["format"], 1);
  EXPECT_EQ(header["platform"], "simulated");
  EXPECT_EQ(header["image_sha256"].get<std::string>().size(), 64u);
  int blocks = 0;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const Json event = Json::parse(lines[i]);
    if (event["event"] == "get") {
      EXPECT_TRUE(event.contains("bytes")) << lines[i];
    }
    // A block request: report 0xA0, command 0x06.
    if (event["event"] == "set" && event.contains("head") && event["head"].get<std::string>().rfind("a006", 0) == 0) {
      ++blocks;
      EXPECT_EQ(event["sha256"].get<std::string>().size(), 64u);
      EXPECT_FALSE(event.contains("bytes"));
    }
  }
  EXPECT_EQ(blocks, 205);
  EXPECT_EQ(Json::parse(lines.back()),
            Json::parse(R"({"event":"end","exit_status":0,"status":")" + kSuccess + R"("})"));
}

// A file already at the name is refused and kept as it was.
TEST(QuelvarFlashRecording, RefusesAFileAlreadyThereAndKeepsIt) {
  const std::string path = TempFile("quelvar_flash_existing.jsonl", "an earlier recording\n");
  const ProgramRun run = Flash({"--simulate", "--virtual-time", "--record", path});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("--record: " + path + " is already there; name a new file for the recording"));
  EXPECT_EQ(ReadFile(path), "an earlier recording\n");
}

// The line number in the file of lines[index].
std::string LineOf(std::size_t index) { return std::to_string(index + 1); }

// The index of the first line whose event is kind and whose text holds part.
std::size_t Find(const std::vector<std::string>& lines, const std::string& kind, const std::string& part = "") {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find("\"event\":\"" + kind + "\"") != std::string::npos && lines[i].find(part) != std::string::npos) {
      return i;
    }
  }
  ADD_FAILURE() << "no " << kind << " line holding " << part;
  return 0;
}

// The handle a line's event names.
std::string HandleOf(const std::string& line) { return std::to_string(Json::parse(line)["handle"].get<int>()); }

// A recording the program no longer follows, as a newer program parts from
// an older one's recording: the replay stops at the first request that
// differs, names both, and exits 2, in text and in the JSON result.
TEST(QuelvarFlashRecording, ReplayStopsAtTheFirstDifferenceAndNamesBoth) {
  struct Case {
    const char* name;
    // Changes the recording's lines; returns the message the replay must
    // give, after "the replay parted from the recording: ".
    std::string (*edit)(std::vector<std::string>& lines);
    const char* scenario = "";  // the example recorded; empty: the default mouse
  };
  const Case cases[] = {
      {"two requests in another order",
       [](std::vector<std::string>& lines) {
         const std::size_t start = Find(lines, "set", R"("bytes":"a003)");
         std::swap(lines[start], lines[start + 1]);
         const std::string on = " on interface " + HandleOf(lines[start]);
         return "the program asked to set feature report 0xA0" + on + " (1041 bytes, command 0x03), but line " +
                LineOf(start) + " of the recording has: get feature report 0xA0" + on + " (1041 bytes)";
       }},
      {"the guard bytes of the enter-bootloader request",
       [](std::vector<std::string>& lines) {
         const std::size_t index = Find(lines, "set", R"("bytes":"a03a)");
         std::string& line = lines[index];
         line.replace(line.find("a03a") + 10, 2, "00");
         const std::string request = "set feature report 0xA0 on interface " + HandleOf(line) + " (1041 bytes, command 0x3A)";
         return "the program asked to " + request + ", but line " + LineOf(index) + " of the recording has: " +
                request + "; their bytes differ first at offset 5";
       }},
      {"a block's digest",
       [](std::vector<std::string>& lines) {
         const std::size_t index = Find(lines, "set", R"("head":"a006)");
         std::string& line = lines[index];
         const std::size_t digest = line.find("\"sha256\":\"") + 10;
         line[digest] = line[digest] == '0' ? '1' : '0';
         const std::string request = "set feature report 0xA0 on interface " + HandleOf(line) + " (1041 bytes, command 0x06)";
         return "the program asked to " + request + ", but line " + LineOf(index) + " of the recording has: " +
                request + "; their bytes differ (the recording keeps a digest of them)";
       }},
      {"one search for the restarted mouse fewer",
       [](std::vector<std::string>& lines) {
         // A mouse that never came back: the recorded program searched once
         // less than this one does before it gave up.
         std::size_t last = lines.size() - 1;
         while (lines[last].find("\"event\":\"enumerate\"") == std::string::npos) --last;
         lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(last), lines.end() - 1);
         return "the program asked to enumerate the HID interfaces, but the recorded run ended there (line " +
                LineOf(lines.size() - 1) + ")";
       },
       "bootloader-never-appears.json"},
      {"cut short by a pulled cable",
       [](std::vector<std::string>& lines) {
         const std::size_t cut = Find(lines, "set", R"("head":"a006)");
         const std::string handle = HandleOf(lines[cut]);
         lines.resize(cut + 1);
         lines.back().resize(lines.back().size() / 2);  // the last line only partly written
         return "the program asked to set feature report 0xA0 on interface " + handle +
                " (1041 bytes, command 0x06), but the recorded run was cut short there (after line " + LineOf(cut - 1) +
                ")";
       }},
      {"another ending",
       [](std::vector<std::string>& lines) {
         lines.back() = R"({"event":"end","exit_status":1,"status":"Update failed, try again"})";
         return "the run ended with \"" + kSuccess +
                "\" (exit status 0), the recorded run with \"Update failed, try again\" (exit status 1)";
       }},
      {"a request the program no longer makes",
       [](std::vector<std::string>& lines) {
         lines.insert(lines.end() - 1, R"({"t":40000,"event":"enumerate","paths":[]})");
         return "the program's run ended, but line " + LineOf(lines.size() - 2) +
                " of the recording goes on: enumerate the HID interfaces";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scenario = *c.scenario != '\0' ? Scenario(c.scenario) : "";
    std::vector<std::string> lines = Lines(ReadFile(Record("quelvar_flash_to_edit.jsonl", scenario)));
    const std::string message = c.edit(lines);
    // Each line ends in a line feed once it was written whole.
    std::string text;
    for (const std::string& line : lines) text += line + (line.ends_with('}') ? "\n" : "");
    const std::string path = TempFile("quelvar_flash_edited.jsonl", text);

    const ProgramRun run = Flash({"--replay", path});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr("quelvar-flash: the replay parted from the recording: " + message + "\n"));

    const ProgramRun json = Flash({"--replay", path, "--json"});
    EXPECT_EQ(json.exitCode, 2);
    const std::vector<Json> results = Events(JsonLines(json.out), "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["exit_status"], 2);
    EXPECT_EQ(results[0]["error"], "the replay parted from the recording: " + message);
  }
}

}  // namespace
}  // namespace quelvar::test
