/*
 * Replays the output one byte at a time into a growing list of lines, keeping a column for the
 * last line only, since no handled control moves the cursor up.
 */
#include "tests/cli/terminal_screen.h"

#include <gtest/gtest.h>

namespace quelvar::test {

std::vector<std::string> ScreenLines(std::string_view output) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    std::string& line = lines.back();
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\x1b') {
      if (output.substr(i, 3) != "\x1b[K") {
        ADD_FAILURE() << "unexpected escape sequence at offset " << i;
        return lines;
      }
      // After "100%", a carriage return and "5%", the column is 2 and the line reads "5%0%"; the
      // erase cuts it to "5%".
      line.resize(std::min(line.size(), column));
      i += 2;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.append(column - line.size(), ' ');
        line.push_back(c);
      }
      ++column;
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace quelvar::test
