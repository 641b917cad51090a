// Runs a program as a separate process and collects what it printed and how
// it ended, the way a shell or a script sees it: standard input from
// /dev/null, standard output and error read as the program writes them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quelvar::test {

struct ProgramRun {
  int exitCode = -1;      // -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, if one did
  std::string out;
  std::string err;
};

struct RunOptions {
  // Standard output on a pseudo-terminal of this many columns instead of a pipe.
  bool terminal = false;
  int columns = 80;
  // Called with the process ID and the output so far, each time more arrives.
  std::function<void(int pid, const std::string& out)> onOutput;
  // Stop reading standard output, closing our end, once it holds this text
  // (as a reader like "head" does). The pipe holds only 4 KiB, so a program
  // with more to say writes into a closed pipe.
  std::string closeOutputAfter;
  // Close our end of standard output before the program writes anything, as
  // a reader that went away at once ("prog | true").
  bool closeOutputAtOnce = false;
  // With terminal: resize the terminal to this many columns once standard
  // output holds resizeAfter (as a user dragging the window's edge does).
  std::string resizeAfter;
  int resizeTo = 0;
  // A standard descriptor (0, 1 or 2) the program is started without, as by
  // "prog >&-"; -1 starts it with all three. What a closed descriptor would
  // have carried is empty in the run.
  int closedDescriptor = -1;
  // Called once with the process ID as soon as the program runs, on a thread
  // of its own while the output is read; may end the program. The program is
  // waited for only after it returns.
  std::function<void(int pid)> whileRunning;
};

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace quelvar::test
