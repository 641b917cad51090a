#include "base/visible_text.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace quelvar {
namespace {

// Characters shown as their code even when well-formed: the C1 controls
// (U+0080 to U+009F, CSI among them) and the controls of bidirectional text,
// which would show the rest of a line in another order than it is.
bool ShownAsCode(unsigned codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x061C || codePoint == 0x200E ||
         codePoint == 0x200F || (codePoint >= 0x202A && codePoint <= 0x202E) ||
         (codePoint >= 0x2066 && codePoint <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at the start of text and its
// code point; length 0 when the first byte does not begin one (a continuation
// byte, 0xC0, 0xC1, 0xF5 to 0xFF, a sequence cut short, an overlong form, a
// surrogate, or beyond U+10FFFF).
std::pair<std::size_t, unsigned> DecodeUtf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || length > text.size()) return {0, 0};
  unsigned codePoint = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0u) != 0x80u) return {0, 0};
    codePoint = codePoint << 6 | (next & 0x3Fu);
  }
  constexpr unsigned kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return {0, 0};
  }
  return {length, codePoint};
}

// Walks text as VisibleText shows it: appends each character, or its escape,
// to out and calls shown() after each.
template <typename Shown>
void AppendVisible(std::string_view text, std::string& out, Shown&& shown) {
  auto escape = [&out](unsigned value, const char* format) {
    char code[12];
    std::snprintf(code, sizeof code, format, value);
    out += code;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: escape(byte, "\\x%02X");
      }
      ++i;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else if (const auto [length, codePoint] = DecodeUtf8(text.substr(i)); length == 0) {
      escape(byte, "\\x%02X");
      ++i;
    } else {
      if (ShownAsCode(codePoint)) {
        escape(codePoint, "\\u%04X");
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
    }
    shown();
  }
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendVisible(text, out, [] {});
  return out;
}

std::string ShortVisibleText(std::string_view text, std::size_t limit) {
  std::string shown;
  std::vector<std::size_t> ends;  // where each character's text ends in shown
  AppendVisible(text, shown, [&] { ends.push_back(shown.size()); });
  if (shown.size() <= limit) return shown;
  static constexpr std::string_view kCut = " [...] ";
  const std::size_t room = limit > kCut.size() ? limit - kCut.size() : 0;
  const std::size_t headRoom = room * 2 / 3;
  const std::size_t tailRoom = room - headRoom;
  // The head: whole characters up to headRoom bytes. The tail: from the end
  // of the first character after which at most tailRoom bytes are left.
  const auto headEnd = std::upper_bound(ends.begin(), ends.end(), headRoom);
  const std::size_t head = headEnd == ends.begin() ? 0 : *(headEnd - 1);
  const auto tailStart = std::lower_bound(ends.begin(), ends.end(), shown.size() - tailRoom);
  const std::size_t tail = tailStart == ends.end() ? shown.size() : *tailStart;
  return shown.substr(0, head) + std::string(kCut) + shown.substr(tail);
}

}  // namespace quelvar
