#include "sim/json_reader.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace quelvar::sim::json {
namespace {

// Follows the parser through the document, so that an error the JSON library
// raises while it reads can name the field it was reading, and refuses a key
// that appears twice in one object (the library would keep the last one).
// What is nested deeper than maxNesting is dropped as it is read (the
// library's parser itself keeps no recursion) and the document refused.
class PathTracker {
 public:
  explicit PathTracker(std::size_t maxNesting) : maxNesting_(maxNesting) {}

  bool operator()(int depth, Value::parse_event_t event, Value& parsed) {
    // The library tells only the starts and keys of what is dropped, at
    // depths below the deepest kept.
    if (static_cast<std::size_t>(depth) > maxNesting_) return false;
    switch (event) {
      case Value::parse_event_t::object_start:
      case Value::parse_event_t::array_start:
        if (frames_.size() == maxNesting_) {
          if (!tooDeepPath_) tooDeepPath_ = Path();
          return false;
        }
        frames_.push_back({event == Value::parse_event_t::array_start, 0, std::nullopt, {}});
        break;
      case Value::parse_event_t::key: {
        std::string key = parsed.get<std::string>();
        if (!frames_.back().keys.insert(key).second && !duplicateKey_) {
          duplicatePath_ = Path();
          duplicateKey_ = key;
        }
        frames_.back().key = std::move(key);
        break;
      }
      case Value::parse_event_t::object_end:
      case Value::parse_event_t::array_end:
        frames_.pop_back();
        ValueDone();
        break;
      case Value::parse_event_t::value:
        ValueDone();
        break;
    }
    return true;
  }

  // Where the first value nested deeper than maxNesting began, once one did.
  const std::optional<std::string>& TooDeepPath() const { return tooDeepPath_; }

  // Where the parser is: "faults[1].count"; empty at the top.
  std::string Path() const {
    std::string path;
    for (const Frame& frame : frames_) {
      if (frame.array) {
        path += "[" + std::to_string(frame.count) + "]";
      } else if (frame.key) {
        if (!path.empty()) path += ".";
        path += *frame.key;
      }
    }
    return path;
  }

  // The first key that appeared twice in its object, and the object's path.
  const std::optional<std::string>& DuplicateKey() const { return duplicateKey_; }
  const std::string& DuplicatePath() const { return duplicatePath_; }

 private:
  struct Frame {
    bool array = false;
    std::size_t count = 0;           // array: elements read so far
    std::optional<std::string> key;  // object: the key whose value is being read
    std::set<std::string> keys;      // object: the keys seen so far
  };

  void ValueDone() {
    if (frames_.empty()) return;
    Frame& parent = frames_.back();
    if (parent.array) {
      ++parent.count;
    } else {
      parent.key.reset();
    }
  }

  const std::size_t maxNesting_;
  std::vector<Frame> frames_;
  std::optional<std::string> duplicateKey_;
  std::string duplicatePath_;
  std::optional<std::string> tooDeepPath_;
};

// "line 2, column 7" for the byte at offset, counted as the JSON library
// counts: lines from 1 at each line feed, columns in bytes from 1.
std::string PositionOf(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return "line " + std::to_string(std::count(before.begin(), before.end(), '\n') + 1) + ", column " +
         std::to_string(offset - lineStart + 1);
}

// "message", or "path: message" below the top.
std::string At(const std::string& path, const std::string& message) {
  return path.empty() ? message : path + ": " + message;
}

std::string RangeText(std::int64_t min, std::int64_t max) {
  if (max == std::numeric_limits<std::int64_t>::max()) return "must be at least " + std::to_string(min);
  return "must be from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

std::variant<Value, ParseError> Parse(std::string_view text, std::size_t maxNesting) {
  // The library takes a NUL byte for the end of the text and would not look
  // at what follows it.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return ParseError{"not valid JSON: parse error at " + PositionOf(text, nul) +
                      ": a NUL byte, which JSON text never holds"};
  }
  Value json;
  PathTracker tracker(maxNesting);
  auto tooDeep = [&] {
    return ParseError{At(*tracker.TooDeepPath(), "nested deeper than " + std::to_string(maxNesting) + " levels")};
  };
  try {
    json = Value::parse(text.begin(), text.end(), std::ref(tracker));
  } catch (const Value::parse_error& e) {
    if (tracker.TooDeepPath()) return tooDeep();
    // "parse error at line 3, column 5: ..."
    return ParseError{"not valid JSON: " + LibraryMessage(e)};
  } catch (const Value::exception& e) {
    if (tracker.TooDeepPath()) return tooDeep();
    // A number beyond a double (1e400), and whatever else the library may
    // raise while it reads: named by the field it was reading.
    return ParseError{At(tracker.Path(), LibraryMessage(e))};
  }
  if (tracker.TooDeepPath()) return tooDeep();
  if (tracker.DuplicateKey()) {
    return ParseError{
        At(tracker.DuplicatePath(), "the field " + Quoted(*tracker.DuplicateKey()) + " appears more than once")};
  }
  return json;
}

std::string LibraryMessage(const std::exception& e) {
  std::string what = e.what();
  const std::size_t start = what.find("] ");
  return start == std::string::npos ? what : what.substr(start + 2);
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string ElementPath(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

bool Reader::Fail(const std::string& path, const std::string& message) {
  if (error_.empty()) error_ = At(path, message);
  return false;
}

Reader::Object::Object(Reader& reader, const Value& json, std::string path)
    : reader_(reader), json_(json), path_(std::move(path)) {}

const Value* Reader::Object::Take(const char* name) {
  taken_.insert(name);
  auto found = json_.find(name);
  return found == json_.end() ? nullptr : &*found;
}

std::string Reader::Object::PathOf(const char* name) const { return path_.empty() ? name : path_ + "." + name; }

bool Reader::Object::Finish() {
  for (auto it = json_.begin(); it != json_.end(); ++it) {
    if (!taken_.contains(it.key())) return reader_.Fail(path_, "unknown field " + Quoted(it.key()));
  }
  return true;
}

bool Reader::ExpectObject(const Value& json, const std::string& path) {
  return json.is_object() || Fail(path, "expected an object");
}

bool Reader::ReadInteger(const Value& json, const std::string& path, std::int64_t min, std::int64_t max,
                         std::int64_t& out) {
  if (!json.is_number_integer()) return Fail(path, "expected an integer");
  if (json.is_number_unsigned() && json.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
    return Fail(path, RangeText(min, max));
  }
  const std::int64_t value = json.get<std::int64_t>();
  if (value < min || value > max) return Fail(path, RangeText(min, max));
  out = value;
  return true;
}

bool Reader::ReadString(const Value& json, const std::string& path, std::string& out) {
  if (!json.is_string()) return Fail(path, "expected a string");
  out = json.get<std::string>();
  return true;
}

bool Reader::ReadBoolean(const Value& json, const std::string& path, bool& out) {
  if (!json.is_boolean()) return Fail(path, "expected true or false");
  out = json.get<bool>();
  return true;
}

bool Reader::ReadWord(const Value& json, const std::string& path, std::uint16_t& out) {
  if (json.is_string()) {
    const std::string text = json.get<std::string>();
    const bool hex = text.size() > 2 && text.size() <= 6 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                     text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
    if (!hex) return Fail(path, "expected a hexadecimal string such as \"0x1982\" or an integer, not " + Quoted(text));
    out = static_cast<std::uint16_t>(std::stoul(text.substr(2), nullptr, 16));
    return true;
  }
  if (!json.is_number_integer()) return Fail(path, "expected a hexadecimal string such as \"0x1982\" or an integer");
  std::int64_t value = 0;
  if (!ReadInteger(json, path, 0, 0xFFFF, value)) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace quelvar::sim::json
