// Text from outside the program reaches a terminal only as VisibleText shows
// it, and a long one only as ShortVisibleText cuts it.
#include "base/visible_text.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelvar {
namespace {

TEST(VisibleText, ShowsControlCharactersAsEscapes) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, 3.02", "plain text, 3.02"},
      {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
      {"line\rover\nnext\tcol", "line\\rover\\nnext\\tcol"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7F"},
      {"\xc2\x9b" "31m", "\\u009B31m"},                 // CSI as a UTF-8 C1 control
      {"\x9b" "31m", "\\x9B31m"},                       // CSI as a lone 8-bit byte
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xb1", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xb1"},  // é € 🖱 stay
      {"\xe2\x82", "\\xE2\\x82"},                      // cut-off sequence
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},              // a surrogate
      {"\xc0\xaf", "\\xC0\\xAF"},                      // overlong "/"
      // Every byte that is not part of well-formed UTF-8 shows as its code.
      {"\xc1\xbf", "\\xC1\\xBF"},                      // overlong, 0xC1
      {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},              // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", "\\xF0\\x80\\x80\\xAF"},      // overlong, 4 bytes
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},      // beyond U+10FFFF
      {"\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},      // lead bytes 0xF5 to 0xFF
      {"\xf8\x88\x80\x80\x80", "\\xF8\\x88\\x80\\x80\\x80"},
      {"\xfe\xff", "\\xFE\\xFF"},
      {"\xf0\x9f\x96", "\\xF0\\x9F\\x96"},              // cut short, then nothing
      {"\xf0\x9f\x96!", "\\xF0\\x9F\\x96!"},            // cut short, then ASCII
      {"\xe2\x82\xe2\x82\xac", "\\xE2\\x82\xe2\x82\xac"},  // cut short, then a whole euro sign
      {"\xbf", "\\xBF"},                                // a lone continuation byte
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},          // U+10FFFF, the last code point, stays
      // Controls of bidirectional text would show what follows in another
      // order: each shows as its code point.
      {"\xe2\x80\xaegnp.exe", "\\u202Egnp.exe"},          // U+202E RIGHT-TO-LEFT OVERRIDE
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202A\\u202B\\u202C\\u202D"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200E\\u200F\\u061C"},  // LRM, RLM, ALM
      {"\xe2\x80\x8d\xe2\x81\xa5", "\xe2\x80\x8d\xe2\x81\xa5"},  // their neighbours U+200D, U+2065 stay
  };
  for (const Case& c : cases) EXPECT_EQ(VisibleText(c.text), c.shown) << c.shown;
}


// A short text is only made visible; a longer one keeps its beginning and its
// end around the cut mark, each of whole characters and escapes.
TEST(ShortVisibleText, KeepsTheBeginningAndTheEndOfWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  std::string escapes;
  std::string accents;
  for (int i = 0; i < 10; ++i) escapes += "\x1b";
  for (int i = 0; i < 20; ++i) accents += "\xc3\xa9";
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"\x1b", 4, "\\x1B"},                       // the escape is what must fit
      {alphabet, 26, alphabet},                      // exactly the limit
      // 20 bytes: 13 around the mark, two thirds of them at the beginning.
      {alphabet, 20, "abcdefgh [...] vwxyz"},
      {alphabet, 25, "abcdefghijkl [...] uvwxyz"},
      {escapes, 20, "\\x1B\\x1B [...] \\x1B"},  // never half an escape
      {accents, 20, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 [...] \xc3\xa9\xc3\xa9"},  // never half a character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShortVisibleText(c.text, c.limit), c.shown) << VisibleText(c.text) << " in " << c.limit;
  }
}

// Whatever the limit, the text fits it and is cut only between whole
// characters and escapes.
TEST(ShortVisibleText, FitsEveryLimitCuttingOnlyBetweenCharacters) {
  // Characters whose visible forms are of different lengths: 1, 4, 2, 6, 4, 3.
  const std::vector<std::string> characters = {"a", "\x1b", "\xc3\xa9", "\xe2\x80\xae", "\xff", "\xe2\x82\xac"};
  std::string text;
  std::vector<std::size_t> boundaries = {0};  // where each character's visible form ends
  std::string shown;
  for (int round = 0; round < 5; ++round) {
    for (const std::string& character : characters) {
      text += character;
      shown += VisibleText(character);
      boundaries.push_back(shown.size());
    }
  }
  ASSERT_EQ(VisibleText(text), shown);
  for (std::size_t limit = 7; limit <= shown.size() + 1; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::string cut = ShortVisibleText(text, limit);
    EXPECT_LE(cut.size(), limit);
    if (shown.size() <= limit) {
      EXPECT_EQ(cut, shown);
      continue;
    }
    const std::size_t mark = cut.find(" [...] ");
    ASSERT_NE(mark, std::string::npos) << cut;
    const std::string head = cut.substr(0, mark);
    const std::string tail = cut.substr(mark + 7);
    EXPECT_THAT(shown, ::testing::StartsWith(head));
    EXPECT_THAT(shown, ::testing::EndsWith(tail));
    EXPECT_THAT(boundaries, ::testing::Contains(head.size())) << cut;
    EXPECT_THAT(boundaries, ::testing::Contains(shown.size() - tail.size())) << cut;
    // Nothing more would have fitted: the next character after the head, or
    // the one before the tail, would pass two thirds of the room or its rest.
    const std::size_t room = limit - 7;
    const auto next = std::upper_bound(boundaries.begin(), boundaries.end(), head.size());
    EXPECT_GT(*next, room * 2 / 3) << cut;
    const auto before = std::lower_bound(boundaries.begin(), boundaries.end(), shown.size() - tail.size()) - 1;
    EXPECT_GT(shown.size() - *before, room - room * 2 / 3) << cut;
  }
}

}  // namespace
}  // namespace quelvar
