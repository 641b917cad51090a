/*
 * Starts a program with fork and exec and gathers its output until both streams have ended or been
 * closed here, then waits for it. Output goes through a pipe or a pseudo-terminal, errors always
 * through a pipe. One poll loop serves both, so a program that fills one stream cannot block while
 * the other is being read. The callbacks and the early closing of output act from inside that
 * loop, while whileRunning has its own thread, joined before the wait.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace quelvar::test {
namespace {

// Reads what is there; false once the other end is closed (a terminal reports
// that as EIO).
bool Drain(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // An interrupted read says nothing about the other end, so the descriptor counts as still open
  // and is polled again.
  return n < 0 && errno == EINTR;
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  ProgramRun run;
  int outRead = -1;
  int outWrite = -1;
  int errPipe[2] = {-1, -1};
  const bool withOutput = options.closedDescriptor != STDOUT_FILENO;
  const bool withErrors = options.closedDescriptor != STDERR_FILENO;
  if (!withOutput) {
    // Nothing to read: the program starts without standard output.
  } else if (options.terminal) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = static_cast<unsigned short>(options.columns);
    if (openpty(&outRead, &outWrite, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty failed";
      return run;
    }
  } else {
    int outPipe[2];
    if (pipe(outPipe) != 0) {
      ADD_FAILURE() << "pipe failed";
      return run;
    }
    outRead = outPipe[0];
    outWrite = outPipe[1];
    fcntl(outRead, F_SETPIPE_SZ, 4096);
  }
  if (options.closeOutputAtOnce && outRead >= 0) {
    // Before the program starts: no reader is left by the time it writes.
    close(outRead);
    outRead = -1;
  }
  if (withErrors && pipe(errPipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }

  // Built before the fork, because allocating memory in the child of a threaded program could hang
  // on a lock another thread held. The pointers borrow from program and args, and execv needs the
  // null at the end.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only what is safe between fork and exec in a program with threads.
    if (options.terminal) setsid();
    // A read end left open in the child would count as a reader, and writing after the parent
    // closed its own would not fail.
    if (outRead >= 0) close(outRead);
    if (errPipe[0] >= 0) close(errPipe[0]);
    const int nullInput = open("/dev/null", O_RDONLY);
    // The index is the descriptor each entry will become: 0 input, 1 output, 2 errors. The entry
    // for a stream left out is -1, and the loop below passes over it.
    const int standard[] = {nullInput, outWrite, errPipe[1]};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (fd != options.closedDescriptor) dup2(standard[fd], fd);
    }
    for (const int fd : standard) {
      if (fd > STDERR_FILENO) close(fd);
    }
    // Skipping dup2 is not enough, since the child still has the descriptor inherited from the
    // test process.
    if (options.closedDescriptor >= 0) close(options.closedDescriptor);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. 127 is the status shells give for a command not found, and
    // _exit skips the exit handlers copied from the parent.
    _exit(127);
  }
  // The parent must drop its write ends, or the reads would never see the end of the output after
  // the program exits.
  if (outWrite >= 0) close(outWrite);
  if (errPipe[1] >= 0) close(errPipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    if (outRead >= 0) close(outRead);
    if (errPipe[0] >= 0) close(errPipe[0]);
    return run;
  }
  std::thread watcher;
  if (options.whileRunning) watcher = std::thread(options.whileRunning, pid);

  bool outOpen = outRead >= 0;
  bool errOpen = errPipe[0] >= 0;
  bool resized = false;
  while (outOpen || errOpen) {
    // poll ignores an entry whose descriptor is -1, so a finished stream keeps its place without
    // waking the loop.
    pollfd fds[2] = {{outOpen ? outRead : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLIN: a hang-up with no data left must reach Drain() to end the
    // stream.
    if (outOpen && fds[0].revents != 0) {
      const std::size_t before = run.out.size();
      outOpen = Drain(outRead, run.out);
      // The size is compared because a read may add nothing, at the end or when interrupted.
      if (options.onOutput && run.out.size() != before) options.onOutput(pid, run.out);
      if (options.terminal && !resized && !options.resizeAfter.empty() &&
          run.out.find(options.resizeAfter) != std::string::npos) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = static_cast<unsigned short>(options.resizeTo);
        ioctl(outRead, TIOCSWINSZ, &size);  // the kernel tells the program with SIGWINCH
        resized = true;
      }
      // The whole output is searched each time, so a text split across two reads is still found.
      if (outOpen && !options.closeOutputAfter.empty() && run.out.find(options.closeOutputAfter) != std::string::npos) {
        close(outRead);
        outRead = -1;
        outOpen = false;
      }
    }
    if (errOpen && fds[1].revents != 0) errOpen = Drain(errPipe[0], run.err);
  }
  if (outRead >= 0) close(outRead);
  if (errPipe[0] >= 0) close(errPipe[0]);
  // Until the program is waited for, its process ID stays its own.
  if (watcher.joinable()) watcher.join();

  int status = 0;
  // Retries when a signal interrupts the wait, so the status is filled in before it is examined.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by signal 9 leaves exitCode at -1 and sets signal to 9; one that returns 3
  // sets exitCode to 3 and leaves signal at 0.
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace quelvar::test
