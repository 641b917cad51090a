// The Linux window's program as a desktop runs it, sent the signals a logout,
// "systemctl stop", a terminal or a stray "kill" sends. Idle, the window closes
// and the program exits normally instead of dying of the signal; during an
// update attempt no signal ends it.
//
// The program runs on Qt's VNC platform, so that the test can press "Update
// Firmware" as a user does: through the window system, with a key press on
// the focused button. The simulated mouse runs in real time, so an attempt
// lasts about half a minute.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/qt/updater_process.h"

namespace {

using quelvar::test::SignalName;
using quelvar::test::TerminatingSignals;
using quelvar::test::UpdaterProcess;

using Clock = std::chrono::steady_clock;

// Long enough for a slow machine under a sanitizer; the conditions waited for
// normally hold within a second (an attempt within a minute).
constexpr std::chrono::seconds kStartTimeout{30};
constexpr std::chrono::seconds kAttemptTimeout{180};

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A VNC viewer reduced to a keyboard: the RFB handshake without security, as
// Qt's VNC server offers it, then key events.
class VncKeyboard {
 public:
  explicit VncKeyboard(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    // "RFB 003.00x\n", answered with the same version; then the security
    // type (1: none), our shared-session flag and the server's description
    // of its screen, ending in its name.
    std::string version(12, '\0');
    if (!Receive(version.data(), version.size()) || version.rfind("RFB ", 0) != 0) return;
    if (!Send(version.data(), version.size())) return;
    std::array<unsigned char, 4> security{};
    if (!Receive(security.data(), security.size()) || security != std::array<unsigned char, 4>{0, 0, 0, 1}) return;
    const unsigned char shared = 1;
    if (!Send(&shared, 1)) return;
    std::array<unsigned char, 24> init{};
    if (!Receive(init.data(), init.size())) return;
    std::string name((std::size_t{init[20]} << 24) | (std::size_t{init[21]} << 16) | (std::size_t{init[22]} << 8) | init[23],
                     '\0');
    ready_ = Receive(name.data(), name.size());
  }

  ~VncKeyboard() {
    if (fd_ >= 0) close(fd_);
  }

  VncKeyboard(const VncKeyboard&) = delete;
  VncKeyboard& operator=(const VncKeyboard&) = delete;

  bool Ready() const { return ready_; }

  // Presses and releases the key of an X keysym (0x20: space).
  bool Press(std::uint32_t keysym) {
    for (const unsigned char down : {1, 0}) {
      const unsigned char event[8] = {4, down, 0, 0, static_cast<unsigned char>(keysym >> 24),
                                      static_cast<unsigned char>(keysym >> 16), static_cast<unsigned char>(keysym >> 8),
                                      static_cast<unsigned char>(keysym)};
      if (!Send(event, sizeof event)) return false;
    }
    return true;
  }

 private:
  bool Receive(void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
      const ssize_t n = recv(fd_, bytes, size, 0);
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool Send(const void* data, std::size_t size) {
    return send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }

  int fd_ = -1;
  bool ready_ = false;
};

TEST(UpdaterProgram, ClosesOnTerminatingSignalsWhenIdle) {
  for (const int signal : TerminatingSignals()) {
    SCOPED_TRACE(SignalName(signal));
    UpdaterProcess program("offscreen");
    // Until the program has its handlers, the signal would end it anyway.
    ASSERT_TRUE(WaitFor([&] { return program.HandlesSignals() || program.Ended(); }, kStartTimeout))
        << "the program did not set up its signal handling";
    ASSERT_FALSE(program.Ended()) << program.Ending();
    kill(program.Pid(), signal);
    const int status = program.Wait();
    EXPECT_TRUE(WIFEXITED(status)) << program.Ending();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(program.Stderr().find("refused"), std::string::npos) << program.Stderr();
  }
}

// A reader of the program's output that went away is no reason to end it.
TEST(UpdaterProgram, IgnoresSigpipeWhenIdle) {
  UpdaterProcess program("offscreen");
  ASSERT_TRUE(WaitFor([&] { return program.HandlesSignals() || program.Ended(); }, kStartTimeout));
  kill(program.Pid(), SIGPIPE);
  ASSERT_TRUE(WaitFor([&] { return !program.Pending(SIGPIPE) || program.Ended(); }, kStartTimeout));
  EXPECT_FALSE(program.Ended()) << program.Ending();
  kill(program.Pid(), SIGTERM);
  const int status = program.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.Ending();
}

// Each signal arrives while the attempt writes to the mouse: the program
// runs on, says once why, and the update ends as it would have; then, idle,
// the window closes on SIGTERM.
TEST(UpdaterProgram, NoSignalEndsAnAttempt) {
  UpdaterProcess program("vnc:port=0");
  ASSERT_TRUE(WaitFor([&] { return program.ListeningPort() != 0 || program.Ended(); }, kStartTimeout))
      << "no VNC server";
  ASSERT_TRUE(WaitFor([&] { return program.HandlesSignals() || program.Ended(); }, kStartTimeout));
  ASSERT_FALSE(program.Ended()) << program.Ending() << "\n" << program.Stderr();

  VncKeyboard keyboard(program.ListeningPort());
  ASSERT_TRUE(keyboard.Ready()) << "no VNC handshake";
  // "Update Firmware" has the focus at start: the space bar presses it.
  ASSERT_TRUE(keyboard.Press(0x20));
  ASSERT_TRUE(WaitFor([&] { return program.AttemptRunning() || program.Ended(); }, kStartTimeout))
      << "the button press started no attempt";

  std::vector<int> signals = TerminatingSignals();
  signals.push_back(SIGPIPE);
  // SIGQUIT first: the one notice names it.
  std::erase(signals, SIGQUIT);
  signals.insert(signals.begin(), SIGQUIT);
  for (const int signal : signals) {
    kill(program.Pid(), signal);
    ASSERT_TRUE(WaitFor([&] { return !program.Pending(signal) || program.Ended(); }, kStartTimeout)) << SignalName(signal);
    ASSERT_FALSE(program.Ended()) << SignalName(signal) << " during the attempt: " << program.Ending();
  }
  ASSERT_TRUE(program.AttemptRunning()) << "the attempt ended before every signal was sent; nothing was shown";

  ASSERT_TRUE(WaitFor([&] { return !program.AttemptRunning() || program.Ended(); }, kAttemptTimeout));
  ASSERT_FALSE(program.Ended()) << program.Ending();
  kill(program.Pid(), SIGTERM);
  const int status = program.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.Ending() << "\n" << program.Stderr();

  const std::string err = program.Stderr();
  const std::string notice =
      "quelvar-updater-sim: SIGQUIT refused: the firmware update is being written to the mouse and must finish first; "
      "close the window when it is done.\n";
  EXPECT_NE(err.find(notice), std::string::npos) << err;
  std::size_t notices = 0;
  for (std::size_t at = err.find(" refused: "); at != std::string::npos; at = err.find(" refused: ", at + 1)) ++notices;
  EXPECT_EQ(notices, 1u) << err;
}

}  // namespace
