// quelvar-flash: the firmware update from a terminal.
#if !defined(_WIN32)
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <iostream>

#include "app/cli/flash_command.h"

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The Windows console of XP has no control sequences to redraw a bar with:
  // the progress is a line per percentage there, as in a log.
  const bool terminal = false;
  const int columns = 80;
#else
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  int columns = 80;
  winsize size{};
  if (terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
#endif
  return quelvar::cli::RunFlashCommand(argc, argv, {std::cout, std::cerr, terminal, columns});
}
