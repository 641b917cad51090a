// quelvar-flash: the firmware update from a terminal.
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

#include "app/cli/flash_command.h"

int main(int argc, char** argv) {
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  int columns = 80;
  winsize size{};
  if (terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
  return quelvar::cli::RunFlashCommand(argc, argv, {std::cout, std::cerr, terminal, columns});
}
