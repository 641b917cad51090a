// What a terminal shows after some output: carriage return, new line and
// "erase to end of line" (ESC [ K) applied, so a test reads the screen the way
// a user would, not the stream of redraws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelvar::test {

// The lines on screen, top to bottom; the empty line after a final new line is
// not counted. Any other escape sequence is a test failure.
std::vector<std::string> ScreenLines(std::string_view output);

}  // namespace quelvar::test
