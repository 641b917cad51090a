// Reading a JSON document a person wrote, such that whatever is wrong with it
// is told by the path of the field it was found at: "faults[1].count: must be
// from 1 to 1000000". Parse() refuses what the JSON library would let pass or
// could not name; Reader walks the parsed document, field by field, and keeps
// the first problem.
//
// Threading: no state is shared; a Reader belongs to one walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace quelvar::sim::json {

using Value = nlohmann::json;

// The document in text, or why it is none. Refused, with a message that says
// where: anything after the value but white space (a NUL byte included, which
// JSON text never holds), nesting deeper than maxNesting levels (refused as it
// is read: the path alone of a deeper one would fill the screen), a key given
// twice in one object (the library would keep the last one silently), a
// number beyond a double, and whatever else is not JSON.
struct ParseError {
  std::string message;
};
std::variant<Value, ParseError> Parse(std::string_view text, std::size_t maxNesting);

// An exception of the JSON library as a message: its text without the prefix
// that names the exception ("[json.exception.type_error.302] ").
std::string LibraryMessage(const std::exception& e);

// "\"text\"": a name or value as messages quote it.
std::string Quoted(std::string_view text);

// The names of a table of named entries as messages list them:
// "\"a\", \"b\", \"c\"".
template <typename Table>
std::string ChoicesOf(const Table& table) {
  std::string text;
  for (const auto& entry : table) {
    if (!text.empty()) text += ", ";
    text += Quoted(entry.name);
  }
  return text;
}

// "faults[3]": the path of an element of the array at path.
std::string ElementPath(const std::string& path, std::size_t index);

// Walks a parsed document, remembering the first problem with the path of the
// field it was found at. Every reader returns false once something is wrong.
class Reader {
 public:
  const std::string& Error() const { return error_; }

  // Keeps "path: message" (or message alone at the top) unless a problem was
  // found before; false, always.
  bool Fail(const std::string& path, const std::string& message);

  // An object whose every field must be known: each Take marks a field as
  // known, Finish refuses whatever was left over.
  class Object {
   public:
    Object(Reader& reader, const Value& json, std::string path);

    // The field's value, or nothing when the object has no such field.
    const Value* Take(const char* name);
    std::string PathOf(const char* name) const;
    const std::string& Path() const { return path_; }
    bool Finish();

   private:
    Reader& reader_;
    const Value& json_;
    const std::string path_;
    std::set<std::string> taken_;
  };

  bool ExpectObject(const Value& json, const std::string& path);
  bool ReadInteger(const Value& json, const std::string& path, std::int64_t min, std::int64_t max, std::int64_t& out);
  bool ReadString(const Value& json, const std::string& path, std::string& out);
  bool ReadBoolean(const Value& json, const std::string& path, bool& out);
  // A 16-bit value: an integer, or a hexadecimal string such as "0x1982".
  bool ReadWord(const Value& json, const std::string& path, std::uint16_t& out);

  // A name from table (entries with a name): the entry it names.
  template <typename Table, typename Entry>
  bool ReadName(const Value& json, const std::string& path, const Table& table, Entry& out) {
    if (!json.is_string()) return Fail(path, "expected one of " + ChoicesOf(table));
    return FindName(json.get<std::string>(), path, table, out);
  }

  // The entry of table that name names, or a problem that lists the names.
  template <typename Table, typename Entry>
  bool FindName(const std::string& name, const std::string& path, const Table& table, Entry& out) {
    for (const auto& entry : table) {
      if (name == entry.name) {
        out = entry;
        return true;
      }
    }
    return Fail(path, Quoted(name) + " is not one of " + ChoicesOf(table));
  }

 private:
  std::string error_;
};

}  // namespace quelvar::sim::json
