// Text from outside the program (a file, a device's name, a file name) made
// safe to show on a terminal: nothing in it can move the cursor, retitle the
// window, recolour what follows or show a line in another order than it is.
//
// Threading: plain functions of their arguments, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvar {

// Control characters (C0, DEL, the C1 range U+0080..U+009F), the controls of
// bidirectional text (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069)
// and every byte that is not part of well-formed UTF-8 (overlong forms,
// surrogates, beyond U+10FFFF, sequences cut short, 0xC0, 0xC1, 0xF5..0xFF)
// show as escapes such as "\x1B", "\u009B" or "\u202E"; line feed, carriage
// return and tab as "\n", "\r" and "\t"; everything else passes unchanged.
std::string VisibleText(std::string_view text);

// VisibleText of text in at most limit bytes (a limit of at least the 7 of
// " [...] "): a longer one keeps its beginning (two thirds of the room) and
// its end around " [...] ", cut between whole characters and escapes.
std::string ShortVisibleText(std::string_view text, std::size_t limit);

}  // namespace quelvar
