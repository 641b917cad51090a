#include "app/cli/console_view.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/terminal_screen.h"

namespace quelvar::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::ScreenLines;

constexpr const char* kVersionLine = "Mouse firmware current version 3.01";
constexpr const char* kSuccessLine = "Firmware update successful! Your mouse firmware is now: version 3.02";

// 29 columns leave a bar of 10 characters: "[#####-----]  50%  00:00.0".
constexpr int kNarrowColumns = 29;

class ConsoleViewTest : public ::testing::Test {
 protected:
  // What the click handler does first.
  static void StartAttempt(ConsoleView& view) {
    view.SetUpdateButtonEnabled(false);
    view.SetStatusText("");
    view.SetProgress(0);
  }

  VirtualClock clock_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(ConsoleViewTest, PlainOutputPrintsEachStatusOnceAndEachNewPercentage) {
  ConsoleView view(out_, err_, clock_, /*terminal=*/false);
  StartAttempt(view);
  view.SetStatusText(kVersionLine);
  view.SetStatusText(kVersionLine);
  for (int position : {2, 2, 2, 3, 3, 4, 99, 100, 101}) view.SetProgress(position);
  view.SetStatusText(kSuccessLine);
  view.SetUpdateButtonEnabled(true);
  view.Finish();

  EXPECT_EQ(out_.str(), std::string(kVersionLine) + "\n2%\n3%\n4%\n99%\n100%\n" + kSuccessLine + "\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(view.Status(), kSuccessLine);
  EXPECT_TRUE(view.UpdateButtonEnabled());
}

TEST_F(ConsoleViewTest, PlainOutputOfAnAttemptThatFindsNoMouseIsItsStatusAlone) {
  ConsoleView view(out_, err_, clock_, /*terminal=*/false);
  StartAttempt(view);
  EXPECT_FALSE(view.UpdateButtonEnabled());
  view.SetUpdateButtonEnabled(true);
  view.SetStatusText("Device not found");
  view.Finish();
  EXPECT_EQ(out_.str(), "Device not found\n");
}

TEST_F(ConsoleViewTest, TerminalBarRunsBelowTheStatusAndStaysWhenTheUpdateEnds) {
  ConsoleView view(out_, err_, clock_, /*terminal=*/true, kNarrowColumns);
  StartAttempt(view);
  view.SetStatusText(kVersionLine);
  clock_.Sleep(Milliseconds(4640));
  view.SetProgress(2);
  clock_.Sleep(Milliseconds(7660));
  view.SetProgress(57);
  EXPECT_THAT(ScreenLines(out_.str()), ElementsAre(kVersionLine, "[#####-----]  57%  00:12.3"));

  clock_.Sleep(Milliseconds(17200));
  view.SetProgress(101);
  view.SetStatusText(kSuccessLine);
  view.SetUpdateButtonEnabled(true);
  view.Finish();
  EXPECT_THAT(ScreenLines(out_.str()), ElementsAre(kVersionLine, "[##########] 100%  00:29.5", kSuccessLine));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ConsoleViewTest, TerminalKeepsTheBarWhereAFailureStoppedIt) {
  ConsoleView view(out_, err_, clock_, /*terminal=*/true, kNarrowColumns);
  StartAttempt(view);
  view.SetStatusText(kVersionLine);
  clock_.Sleep(Milliseconds(9000));
  view.SetProgress(47);
  view.SetStatusText("send block data request failed");
  view.Finish();
  EXPECT_THAT(ScreenLines(out_.str()),
              ElementsAre(kVersionLine, "[####------]  47%  00:09.0", "send block data request failed"));
}

TEST_F(ConsoleViewTest, TerminalTakesAnEmptyBarAwaySoTheStatusIsTheLastLine) {
  ConsoleView view(out_, err_, clock_, /*terminal=*/true, kNarrowColumns);
  StartAttempt(view);
  clock_.Sleep(Milliseconds(19500));
  view.SetUpdateButtonEnabled(true);
  view.SetStatusText("Device not found");
  EXPECT_THAT(ScreenLines(out_.str()), ElementsAre("Device not found", "[----------]   0%  00:19.5"));
  view.Finish();
  EXPECT_THAT(ScreenLines(out_.str()), ElementsAre("Device not found"));
}

TEST_F(ConsoleViewTest, OtherLinesAndNoticesGoAboveTheBar) {
  ConsoleView view(out_, err_, clock_, /*terminal=*/true, kNarrowColumns);
  StartAttempt(view);
  view.SetProgress(30);
  view.PrintLine("     0.000 s  #4   set   A0 echo (0x01)  ok");
  view.PrintNotice("Ctrl-C: the update will finish first");
  EXPECT_THAT(ScreenLines(out_.str()),
              ElementsAre("     0.000 s  #4   set   A0 echo (0x01)  ok", "[###-------]  30%  00:00.0"));
  EXPECT_EQ(err_.str(), "Ctrl-C: the update will finish first\n");
}

TEST_F(ConsoleViewTest, TickMovesTheElapsedTimeOnWhileNothingElseHappens) {
  ConsoleView view(out_, err_, clock_, /*terminal=*/true, kNarrowColumns);
  StartAttempt(view);
  view.SetProgress(10);
  clock_.Sleep(Milliseconds(61500));
  view.Tick();
  EXPECT_THAT(ScreenLines(out_.str()), ElementsAre("[#---------]  10%  01:01.5"));
}

TEST_F(ConsoleViewTest, TickDrawsNothingWithoutABar) {
  ConsoleView plain(out_, err_, clock_, /*terminal=*/false);
  plain.SetProgress(10);
  plain.Tick();
  EXPECT_EQ(out_.str(), "10%\n");

  std::ostringstream terminalOut;
  ConsoleView terminal(terminalOut, err_, clock_, /*terminal=*/true, kNarrowColumns);
  terminal.Tick();
  EXPECT_EQ(terminalOut.str(), "");
}

TEST_F(ConsoleViewTest, BarWidthFollowsTheTerminalWithinLimits) {
  struct Case {
    int columns;
    std::size_t barWidth;
  };
  for (const Case c : {Case{200, 50}, Case{60, 41}, Case{12, 10}}) {
    std::ostringstream out;
    ConsoleView view(out, err_, clock_, /*terminal=*/true, c.columns);
    view.SetProgress(100);
    const std::vector<std::string> lines = ScreenLines(out.str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[" + std::string(c.barWidth, '#') + "] 100%  00:00.0") << c.columns << " columns";
  }
}

TEST_F(ConsoleViewTest, CallsFromTwoThreadsNeverTearALine) {
  ConsoleView view(out_, err_, clock_, /*terminal=*/true, kNarrowColumns);
  constexpr int kLines = 500;
  std::thread worker([&view] {
    for (int i = 0; i <= 100; ++i) view.SetProgress(i);
  });
  for (int i = 0; i < kLines; ++i) view.PrintLine("line " + std::to_string(i));
  worker.join();
  view.Finish();

  const std::vector<std::string> lines = ScreenLines(out_.str());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines + 1));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i));
  EXPECT_THAT(lines.back(), HasSubstr("] 100%"));
}

}  // namespace
}  // namespace quelvar::cli
