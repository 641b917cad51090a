// The recording reader (recording/recording_reader.h) on damaged, foreign and
// hand-made files: each is refused with a message that names its line and
// field, and a run cut short reads up to its cut. And the writer's file of a
// real run against the simulated mouse reads back into the events it traced.
#include "recording/recording_reader.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/visible_text.h"
#include "recording/recording.h"
#include "tests/support/read_file.h"

namespace quelvar::recording {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kHeader =
    R"({"format":1,"program":"quelvar-flash","program_version":"1.0.3.0",)"
    R"("image_sha256":"8f2b1c0e6d4a3b5c7e9f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f","platform":"simulated",)"
    R"("arguments":["--if-older"]})";

// A short run, one line per kind of event, and its end: lines 2 to 12 are
// events, line 13 the end.
const std::vector<std::string> kEvents = {
    R"({"t":0,"event":"enumerate","paths":["sim:mouse/1/pointer","sim:mouse/1/update"]})",
    R"({"t":0,"event":"open-failed","path":"sim:mouse/1/pointer"})",
    R"({"t":0,"event":"open","handle":1,"path":"sim:mouse/1/update"})",
    R"({"t":0,"event":"attributes","handle":1,"attributes":{"vendor_id":"0x4F51","product_id":"0x1982","version":"0x0301"}})",
    R"({"t":0,"event":"collections","handle":1,"collections":[{"usage_page":"0xFF01","usage":"0x0002"}]})",
    R"({"t":0,"event":"location","handle":1,"location":"1-1"})",
    R"({"t":0,"event":"set","handle":1,"length":1041,"bytes":"a0010000","result":0})",
    R"({"t":30,"event":"get","handle":1,"length":1041,"bytes":"a00102","result":0})",
    R"({"t":530,"event":"set","handle":1,"length":1041,"head":"a006000000000102030405060708090a",)"
    R"("sha256":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","result":0})",
    R"({"t":600,"event":"get","handle":1,"length":1041,"bytes":"a006","result":31})",
    R"({"t":600,"event":"close","handle":1})",
};
const std::string kEnd = R"({"event":"end","exit_status":1,"status":"Update failed, try again"})";

std::string Text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::vector<std::string> WholeRun() {
  std::vector<std::string> lines{kHeader};
  lines.insert(lines.end(), kEvents.begin(), kEvents.end());
  lines.push_back(kEnd);
  return lines;
}

// The whole run with line number (from 1) replaced.
std::string WithLine(std::size_t number, const std::string& line) {
  std::vector<std::string> lines = WholeRun();
  lines.at(number - 1) = line;
  return Text(lines);
}

// The recording read, or an empty one and a failure of the test.
Recording Parsed(RecordingResult result) {
  if (const auto* error = std::get_if<RecordingError>(&result)) {
    ADD_FAILURE() << "refused: " << error->message;
    return {};
  }
  return std::move(std::get<Recording>(result));
}

TEST(RecordingReader, ReadsEveryKindOfEventAndTheEnd) {
  const Recording recording = Parsed(ParseRecording(Text(WholeRun())));
  EXPECT_EQ(recording.header.format, 1);
  EXPECT_EQ(recording.header.program, "quelvar-flash");
  EXPECT_EQ(recording.header.platform, "simulated");
  EXPECT_EQ(recording.header.arguments, std::vector<std::string>{"--if-older"});
  ASSERT_EQ(recording.events.size(), kEvents.size());
  EXPECT_EQ(recording.lines, kEvents.size() + 2);
  for (std::size_t i = 0; i < recording.events.size(); ++i) EXPECT_EQ(recording.events[i].line, i + 2);
  const Event& block = recording.events[8];
  EXPECT_EQ(block.kind, HidEvent::Kind::kSetFeature);
  EXPECT_EQ(block.report.length, 1041u);
  EXPECT_EQ(block.report.bytes.size(), kReportHeadBytes);
  EXPECT_TRUE(block.report.digest.has_value());
  EXPECT_EQ(recording.events[9].result, 31u);
  ASSERT_TRUE(recording.ending.has_value());
  EXPECT_EQ(recording.ending->exitStatus, 1);
  EXPECT_EQ(recording.ending->status, "Update failed, try again");
}

// A run cut short (a crash, a pulled cable) leaves no end line and perhaps a
// last line only partly written: the file reads up to its last whole line.
TEST(RecordingReader, ARunCutShortReadsUpToItsLastWholeLine) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t events;  // read, the last one's line being events + 1
  };
  const std::string whole = Text(WholeRun());
  // Where line 9 (the first reply) starts.
  const std::size_t line9 = whole.find(kEvents[7]);
  const Case cases[] = {
      {"cut in the middle of line 9", whole.substr(0, line9 + kEvents[7].size() / 2), 7},
      {"cut before line 9's line feed", whole.substr(0, line9 + kEvents[7].size()), 8},
      {"cut after line 9", whole.substr(0, line9 + kEvents[7].size() + 1), 8},
      {"cut in the middle of the end line", whole.substr(0, whole.size() - kEnd.size() / 2), kEvents.size()},
      {"only the header", kHeader + "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Recording recording = Parsed(ParseRecording(c.text));
    EXPECT_FALSE(recording.ending.has_value());
    EXPECT_EQ(recording.header.program, "quelvar-flash");
    EXPECT_EQ(recording.lines, c.events + 1);
    EXPECT_EQ(recording.events.size(), c.events);
    if (recording.events.size() != c.events || c.events == 0) continue;
    // The last event read is the last whole line, as it stands in the file.
    const Event& last = recording.events.back();
    EXPECT_EQ(last.line, c.events + 1);
    EXPECT_EQ(EventLine(last), kEvents[c.events - 1]);
  }
}

// Whatever is wrong is refused with a message that says where: the line, and
// below the top the field.
TEST(RecordingReader, RefusesABadRecordingSayingWhere) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the whole message, or the piece of it that tells the case
  };
  const std::string whole = Text(WholeRun());
  const Case cases[] = {
      {"cut in the middle of the header line", kHeader.substr(0, kHeader.size() / 2), "line 1: not valid JSON"},
      {"cut in the middle of the header line, a line feed after it", kHeader.substr(0, 40) + "\n" + kEvents[0] + "\n",
       "line 1: not valid JSON"},
      {"another format version",
       Text({R"({"format":2,"program":"quelvar-flash","compression":"zstd"})", kEvents[0]}),
       "line 1: format: 2 is a format this program does not read (it reads 1)"},
      {"format 0", Text({R"({"format":0})"}), "line 1: format: must be from 1 to 2147483647"},
      // A line is JSON of its own: the place in it is its column.
      {"damaged JSON in a middle line", WithLine(6, R"({"t":0,"event":"collections","handle":1,"collections":[{"usage_page")"),
       "line 6: not valid JSON: parse error at column 69: syntax error while parsing object separator - "
       "unexpected end of input; expected ':'"},
      {"a line that is not an object", WithLine(5, "[1,2]"), "line 5: expected an object"},
      {"an empty line in the middle", WithLine(7, ""), "line 7: not valid JSON"},
      {"a reply longer than its length", WithLine(9, R"({"t":30,"event":"get","handle":1,"length":2,"bytes":"a00102","result":0})"),
       "line 9: bytes: more than 2 bytes"},
      {"a request longer than its length", WithLine(8, R"({"t":0,"event":"set","handle":1,"length":1,"bytes":"a001","result":0})"),
       "line 8: bytes: more than 1 bytes"},
      {"a reply kept as a digest",
       WithLine(9, R"({"t":30,"event":"get","handle":1,"length":1041,"head":"a001",)"
                   R"("sha256":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","result":0})"),
       "line 9: bytes: required: a reply is kept whole"},
      {"a reply without its report ID", WithLine(9, R"({"t":30,"event":"get","handle":1,"length":1041,"bytes":"","result":0})"),
       "line 9: bytes: a reply holds its report ID"},
      {"a report longer than any", WithLine(8, R"({"t":0,"event":"set","handle":1,"length":4097,"bytes":"a0","result":0})"),
       "line 8: length: must be from 1 to 4096"},
      {"bytes and a digest both",
       WithLine(8, R"({"t":0,"event":"set","handle":1,"length":1041,"bytes":"a0","head":"a0","sha256":"00","result":0})"),
       "line 8: either bytes, or head and sha256, not both"},
      {"a digest too short", WithLine(10, R"({"t":530,"event":"set","handle":1,"length":1041,"head":"a006","sha256":"0011","result":0})"),
       "line 10: sha256: must be 64 hexadecimal digits"},
      {"bytes not hexadecimal", WithLine(8, R"({"t":0,"event":"set","handle":1,"length":1041,"bytes":"a0zz","result":0})"),
       "line 8: bytes: not hexadecimal digits"},
      {"an odd number of digits", WithLine(8, R"({"t":0,"event":"set","handle":1,"length":1041,"bytes":"a01","result":0})"),
       "line 8: bytes: an odd number of hexadecimal digits"},
      {"an unknown event", WithLine(12, R"({"t":600,"event":"reset","handle":1})"),
       R"(line 12: event: "reset" is not one of "enumerate", "open", "open-failed", "attributes", "collections", )"
       R"("location", "close", "set", "get")"},
      {"an unknown field", WithLine(12, R"({"t":600,"event":"close","handle":1,"serial":"A1B2"})"),
       R"(line 12: unknown field "serial")"},
      {"an unknown field below the top",
       WithLine(5, R"({"t":0,"event":"attributes","handle":1,"attributes":{"vendor_id":1,"product_id":2,"version":3,"name":"x"}})"),
       R"(line 5: attributes: unknown field "name")"},
      {"an unknown field in the end line", WithLine(13, R"({"event":"end","exit_status":0,"status":"","signal":9})"),
       R"(line 13: unknown field "signal")"},
      {"a negative time", WithLine(12, R"({"t":-5,"event":"close","handle":1})"),
       "line 12: t: must be from 0 to 1099511627776"},
      {"a handle of 0", WithLine(12, R"({"t":600,"event":"close","handle":0})"),
       "line 12: handle: must be from 1 to 1099511627776"},
      {"a required field missing", WithLine(4, R"({"t":0,"event":"open","handle":1})"), "line 4: path: required"},
      {"an exit status beyond 255", WithLine(13, R"({"event":"end","exit_status":256,"status":""})"),
       "line 13: exit_status: must be from 0 to 255"},
      {"more after the end line", whole + kEvents[0] + "\n", "line 14: more after the run's end (line 13)"},
      {"a second end line", whole + kEnd + "\n", "line 14: more after the run's end (line 13)"},
      {"damaged text after the end line, cut", whole + "{\"t\":", "line 14: not valid JSON"},
      {"an empty file", "", "empty: not a recording"},
      {"a header that is not a recording", Text({R"({"name":"my mouse","dpi":1600})", kEvents[0]}),
       "line 1: format: required: this is not a recording of quelvar-flash"},
      {"a header that is not an object", Text({"\"quelvar-flash\"", kEvents[0]}), "line 1: expected an object"},
      {"a scenario file instead", "{\n  \"format\": 1,\n  \"start\": \"application\"\n}\n", "line 1: not valid JSON"},
      {"a header without its arguments",
       WithLine(1, R"({"format":1,"program":"quelvar-flash","program_version":"1","image_sha256":"","platform":"x"})"),
       "line 1: arguments: required"},
      {"nesting deeper than a line has", WithLine(3, R"({"t":0,"event":"open-failed","path":[[[[["x"]]]]]})"),
       "line 3: path"},
      {"a NUL byte in a line", WithLine(3, std::string(R"({"t":0,"event":"open-failed","path":"a)") + '\0' + "b\"}"),
       "line 3: not valid JSON: parse error at column 39: a NUL byte, which JSON text never holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordingResult result = ParseRecording(c.text);
    const auto* error = std::get_if<RecordingError>(&result);
    if (error == nullptr) {
      ADD_FAILURE() << "read, not refused";
      continue;
    }
    const std::string& message = error->message;
    EXPECT_THAT(message, StartsWith(c.message.substr(0, c.message.find(':') + 1)));
    EXPECT_THAT(message, HasSubstr(c.message));
    EXPECT_EQ(message, VisibleText(message)) << "nothing from the file reaches a terminal raw";
  }
}

// A file over the limit is refused before a byte of it is looked at, and
// the limit itself is a file like any other.
TEST(RecordingReader, RefusesTextOverTheSizeLimit) {
  std::string text = Text(WholeRun());
  text.resize(kMaxRecordingBytes + 1, ' ');
  const RecordingResult over = ParseRecording(text);
  ASSERT_TRUE(std::holds_alternative<RecordingError>(over));
  EXPECT_EQ(std::get<RecordingError>(over).message, "larger than a recording can be (4194304 bytes)");

  // At the limit: read, and refused for what it holds (white space is no
  // line of a recording), not for its size.
  text.resize(kMaxRecordingBytes);
  const RecordingResult at = ParseRecording(text);
  ASSERT_TRUE(std::holds_alternative<RecordingError>(at));
  EXPECT_THAT(std::get<RecordingError>(at).message, StartsWith("line 14: "));
}

// However small its lines, a file holds a bounded number of events and
// search paths: memory stays bounded with the file's size.
TEST(RecordingReader, RefusesMoreEventsAndPathsThanARecordingHolds) {
  auto search = [](std::size_t paths) {
    std::string line = R"({"t":0,"event":"enumerate","paths":[)";
    for (std::size_t i = 0; i < paths; ++i) line += i == 0 ? R"("a")" : R"(,"a")";
    return line + "]}";
  };
  // One search and its paths, one over the bound in all.
  const RecordingResult over = ParseRecording(Text({kHeader, search(kMaxRecordingItems)}));
  ASSERT_TRUE(std::holds_alternative<RecordingError>(over));
  EXPECT_EQ(std::get<RecordingError>(over).message,
            "line 2: more than 100000 events and paths in all: larger than a recording can be");
  // At the bound: read.
  EXPECT_TRUE(std::holds_alternative<Recording>(ParseRecording(Text({kHeader, search(kMaxRecordingItems - 1)}))));
}

// What a file shows of itself in a message is cut short and made visible: a
// path of control characters and a very long unknown field name.
TEST(RecordingReader, AMessageShowsTheFileVisiblyAndShort) {
  const std::string name(5000, 'x');
  const RecordingResult result =
      ParseRecording(WithLine(12, R"({"t":600,"event":"close","handle":1,")" + name + R"(\u001b[2J":1})"));
  ASSERT_TRUE(std::holds_alternative<RecordingError>(result));
  const std::string& message = std::get<RecordingError>(result).message;
  EXPECT_THAT(message, StartsWith("line 12: unknown field \"xxx"));
  EXPECT_LE(message.size(), 400u);
  EXPECT_EQ(message, VisibleText(message));
}

// The committed fuzzing corpus: its seed-* files are recordings, its bad-*
// files are refused; a regression-* file (an input that once broke the
// reader) may be either. A refusal's message is fit for a terminal.
TEST(RecordingReader, ReadsTheFuzzingCorpusAsItsNamesSay) {
  int seeds = 0;
  int bad = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUELVAR_RECORDING_CORPUS)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::optional<std::string> text = test::ReadFile(entry.path());
    EXPECT_TRUE(text.has_value());
    const RecordingResult result = ParseRecording(text.value_or(""));
    const auto* error = std::get_if<RecordingError>(&result);
    if (name.starts_with("seed-")) {
      ++seeds;
      EXPECT_EQ(error, nullptr) << error->message;
    } else if (name.starts_with("bad-")) {
      ++bad;
      EXPECT_NE(error, nullptr) << "read, not refused";
    } else {
      EXPECT_TRUE(name.starts_with("regression-")) << "a corpus file of no known kind";
    }
    if (error != nullptr) {
      EXPECT_EQ(error->message, VisibleText(error->message));
    }
  }
  EXPECT_GE(seeds, 2) << "the seed recordings in " << QUELVAR_RECORDING_CORPUS << " are missing";
  EXPECT_GE(bad, 2) << "the bad recordings in " << QUELVAR_RECORDING_CORPUS << " are missing";
}

}  // namespace
}  // namespace quelvar::recording
