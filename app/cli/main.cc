// quelvar-flash: the firmware update from a terminal.
#if !defined(_WIN32)
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <iostream>

#include "app/cli/flash_command.h"

namespace {

#if !defined(_WIN32)
// The width of the terminal on standard output, 0 when it cannot be read.
int TerminalColumns() {
  winsize size{};
  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The Windows console of XP has no control sequences to redraw a bar with:
  // the progress is a line per percentage there, as in a log.
  return quelvar::cli::RunFlashCommand(argc, argv, {std::cout, std::cerr, false, 80, {}});
#else
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  int columns = 80;
  if (terminal && TerminalColumns() > 0) columns = TerminalColumns();
  return quelvar::cli::RunFlashCommand(argc, argv, {std::cout, std::cerr, terminal, columns, TerminalColumns});
#endif
}
