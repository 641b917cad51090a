// The window's program as a screen reader's user meets it: started in a
// desktop session of its own (desktop_session.sh, under X or on a Wayland
// compositor) and read only through the accessibility bus, by a real AT-SPI
// client. The client finds the window and its controls by role and name,
// presses "Update Firmware" through its accessible action and follows the
// update through the events the window sends: the status texts as they are
// announced, the progress value, the button's state. Under X the keyboard
// drives the window too, through the X server (xdotool), as a user's keys do.
//
// The simulated mouse runs in real time: an update lasts about half a minute.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/qt/atspi_client.h"
#include "tests/qt/updater_process.h"

namespace quelvar::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 60s;
constexpr auto kAttemptTimeout = 180s;

constexpr const char* kCaption = "Orvalen Quelvar Firmware Updater";
constexpr const char* kCurrentVersion = "Mouse firmware current version 3.01";
constexpr const char* kSuccess = "Firmware update successful! Your mouse firmware is now: version 3.02";

bool OnWayland() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return session != nullptr && std::string(session) == "wayland";
}

// The texts a text object announced, as a screen reader hears them: each
// insertion, in order.
std::vector<std::string> Announced(const std::vector<AccessibleEvent>& events, const std::string& name) {
  std::vector<std::string> texts;
  for (const AccessibleEvent& event : events) {
    if (event.type == "object:text-changed:insert" && event.sourceName == name) texts.push_back(event.text);
  }
  return texts;
}

// The values a progress bar announced, in order.
std::vector<double> AnnouncedValues(const std::vector<AccessibleEvent>& events) {
  std::vector<double> values;
  for (const AccessibleEvent& event : events) {
    if (event.type == "object:property-change:accessible-value" && event.sourceRole == ATSPI_ROLE_PROGRESS_BAR) {
      values.push_back(event.number);
    }
  }
  return values;
}

// Where in events the first event that matches is; events.size() if none.
std::size_t IndexOf(const std::vector<AccessibleEvent>& events, const std::function<bool(const AccessibleEvent&)>& match) {
  return static_cast<std::size_t>(std::find_if(events.begin(), events.end(), match) - events.begin());
}

// The button's sensitivity changing to sensitive (true) or not.
auto ButtonBecame(bool sensitive) {
  return [sensitive](const AccessibleEvent& event) {
    return event.type == "object:state-changed:sensitive" && event.sourceName == "Update Firmware" &&
           event.detail1 == (sensitive ? 1 : 0);
  };
}

// Runs a command (the keyboard through xdotool, a screenshot); whether it
// exited 0.
bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

class AccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.Ready()) << client.Error();
    // On Wayland the program's requests to the compositor go to its standard
    // error, which the test reads.
    if (OnWayland()) setenv("WAYLAND_DEBUG", "client", 1);
    program.emplace(OnWayland() ? "wayland" : "xcb");
    unsetenv("WAYLAND_DEBUG");
    application = client.ApplicationOf(program->Pid(), kStartTimeout);
    ASSERT_TRUE(application) << "the program never showed on the accessibility bus (" << program->Ending() << ")\n"
                             << program->Stderr();
    window = application->Find(ATSPI_ROLE_DIALOG, kCaption);
    ASSERT_TRUE(window) << application->Dump();
    button = window->Find(ATSPI_ROLE_PUSH_BUTTON, "Update Firmware");
    ASSERT_TRUE(button) << window->Dump();
    status = window->Find(ATSPI_ROLE_TEXT, "Status:");
    ASSERT_TRUE(status) << "no text named \"Status:\":\n" << window->Dump();
    for (const Accessible& child : window->Children()) {
      if (child.Role() == ATSPI_ROLE_PROGRESS_BAR) progress = child;
    }
    ASSERT_TRUE(progress) << window->Dump();
  }

  void TearDown() override {
    if (program && !program->Ended()) {
      kill(program->Pid(), SIGKILL);
      program->Wait();
    }
  }

  bool Focused(const std::optional<Accessible>& control) {
    return client.WaitFor([&] { return control->Has(ATSPI_STATE_FOCUSED); }, 10s);
  }

  // Waits until the attempt that disabled the button has enabled it again.
  [[nodiscard]] bool WaitForAttemptEnd() {
    return client.WaitFor([&] { return button->Has(ATSPI_STATE_SENSITIVE) && !program->AttemptRunning(); },
                          kAttemptTimeout);
  }

  // Gives the window the X input focus (there is no window manager to do
  // it), then presses keys through the X server's test extension, as a
  // keyboard does.
  [[nodiscard]] bool PressKeys(const std::string& keys) {
    return RunCommand("xdotool search --sync --pid " + std::to_string(program->Pid()) + " --name '" + kCaption +
                      "' windowfocus --sync") &&
           RunCommand("xdotool key --delay 50 " + keys);
  }

  AtspiClient client;
  std::optional<UpdaterProcess> program;
  std::optional<Accessible> application, window, button, status, progress;
};

TEST_F(AccessibilityTest, AScreenReaderFindsEveryControlAndRunsAnUpdate) {
  std::cout << "The window as the client read it:\n" << window->Dump();
  // The button: what it is, that it takes the focus and is the default.
  EXPECT_TRUE(button->Has(ATSPI_STATE_FOCUSABLE));
  EXPECT_TRUE(button->Has(ATSPI_STATE_IS_DEFAULT));
  EXPECT_TRUE(button->Has(ATSPI_STATE_SENSITIVE));
  // A headless compositor has no keyboard, so no window there has the focus.
  if (!OnWayland()) {
    EXPECT_TRUE(Focused(button));
  }
  // The status line: named by its label, empty at start.
  const std::vector<Accessible> labels = status->RelationTargets(ATSPI_RELATION_LABELLED_BY);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].Role(), ATSPI_ROLE_LABEL);
  EXPECT_EQ(labels[0].Name(), "Status:");
  EXPECT_EQ(status->Text(), "");
  // The progress bar: from 0 to 100, at 0.
  const std::optional<Accessible::Value> start = progress->NumericValue();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->minimum, 0);
  EXPECT_EQ(start->maximum, 100);
  EXPECT_EQ(start->current, 0);
  // It only shows: its offered actions leave it where it is.
  for (const char* action : {"Increase", "Decrease"}) {
    progress->DoAction(action);
    client.Pump();
    EXPECT_EQ(progress->NumericValue()->current, 0) << action;
  }

  ASSERT_TRUE(button->DoAction("Press"));
  ASSERT_TRUE(client.WaitFor([&] { return !button->Has(ATSPI_STATE_SENSITIVE); }, 10s));
  // Closing is refused during the attempt: a desktop's request to end the
  // program (SIGTERM closes the window when idle) leaves it running.
  ASSERT_EQ(kill(program->Pid(), SIGTERM), 0);
  ASSERT_TRUE(WaitForAttemptEnd()) << status->Text().value_or("(no text)");
  client.Pump();
  EXPECT_FALSE(program->Ended()) << program->Ending();

  // Every status text was announced as it came, and the end of the attempt
  // after the last one: the button came back.
  const std::vector<AccessibleEvent>& events = client.Events();
  EXPECT_THAT(Announced(events, "Status:"), ElementsAre(kCurrentVersion, kSuccess));
  EXPECT_EQ(status->Text(), kSuccess);
  const std::size_t success = IndexOf(events, [](const AccessibleEvent& event) {
    return event.type == "object:text-changed:insert" && event.text == kSuccess;
  });
  ASSERT_LT(success, events.size());
  EXPECT_LT(IndexOf(events, ButtonBecame(false)), success);
  EXPECT_GT(IndexOf(events, ButtonBecame(true)), success);
  EXPECT_LT(IndexOf(events, ButtonBecame(true)), events.size());
  // The progress rose to 100, announced step by step, never falling back.
  const std::vector<double> values = AnnouncedValues(events);
  ASSERT_FALSE(values.empty());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), 100);
  EXPECT_EQ(progress->NumericValue()->current, 100);
  if (!OnWayland()) {
    EXPECT_TRUE(Focused(button)) << "the focus did not come back to the button";
  }

  if (OnWayland()) {
    // A window of its own on the compositor, with its caption and a minimum
    // size that shows every control.
    const std::string requests = program->Stderr();
    EXPECT_THAT(requests, HasSubstr(std::string(".set_title(\"") + kCaption + "\")"));
    EXPECT_THAT(requests, ContainsRegex("set_min_size\\([1-9][0-9]+, [1-9][0-9]+\\)"));
  }

#ifdef QUELVAR_SCREENSHOT_DIR
  // The compositor's own picture of its screen, with the window on it.
  if (OnWayland()) {
    const std::filesystem::path folder = std::filesystem::path(QUELVAR_SCREENSHOT_DIR) / "wayland-screenshot";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(RunCommand("cd '" + folder.string() + "' && weston-screenshooter"));
    std::cout << "screenshot in " << folder << "\n";
  }
#endif

  // Idle again, the window closes when asked.
  ASSERT_EQ(kill(program->Pid(), SIGTERM), 0);
  ASSERT_TRUE(client.WaitFor([&] { return program->Ended(); }, 10s));
  EXPECT_EQ(program->Ending(), "exited with status 0");
}

// The keyboard alone: the focus starts on the button, Tab goes to the status
// line and back, Enter and Space each start an update, Escape is refused
// during one and closes the idle window.
TEST_F(AccessibilityTest, TheKeyboardAloneRunsTheWindow) {
  if (OnWayland()) GTEST_SKIP() << "keys reach a Wayland window only through its compositor's seat";
  ASSERT_TRUE(Focused(button));
  ASSERT_TRUE(PressKeys("Tab"));
  EXPECT_TRUE(Focused(status));
  ASSERT_TRUE(PressKeys("Tab"));
  ASSERT_TRUE(Focused(button));

  for (const char* key : {"Return", "space"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(PressKeys(key));
    ASSERT_TRUE(client.WaitFor([&] { return program->AttemptRunning(); }, 10s)) << "no attempt started";
    ASSERT_TRUE(PressKeys("Escape"));
    ASSERT_TRUE(WaitForAttemptEnd());
    EXPECT_FALSE(program->Ended()) << "Escape ended the program during the attempt";
    EXPECT_FALSE(Announced(client.Events(), "Status:").empty());
    ASSERT_TRUE(Focused(button));
  }
  EXPECT_EQ(status->Text(), kSuccess);

  ASSERT_TRUE(PressKeys("Escape"));
  ASSERT_TRUE(client.WaitFor([&] { return program->Ended(); }, 10s)) << "Escape did not close the idle window";
  EXPECT_EQ(program->Ending(), "exited with status 0");
}

}  // namespace
}  // namespace quelvar::test
