/*
 * Drives ConsoleView through the calls an update makes, such as positions, statuses, log lines and
 * resizes, and checks what a reader is left with. Output goes to string streams and time passes
 * through Sleep on a virtual clock, so elapsed times can be compared exactly. Plain output is
 * compared as it is. Terminal output goes through ScreenLines, which gives the lines standing on
 * the screen, while BarDraws recovers the single redraws that were since overwritten. Finish comes
 * before a check of the final layout, because it can still take the bar away.
 */
#include "app/cli/console_view.h"

#include <regex>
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

// GoogleTest makes a new fixture for each test, so the streams start empty and the clock has not
// moved. Tests that compare several views give each its own output stream, or one view's text
// would mix with the next one's.
class ConsoleViewTest : public ::testing::Test {
 protected:
  // What the click handler does first.
  static void StartAttempt(ConsoleView& view) {
    // The empty status and position 0 leave no text in plain output; on a terminal, position 0
    // puts up an empty bar.
    view.SetUpdateButtonEnabled(false);
    view.SetStatusText("");
    view.SetProgress(0);
  }

  VirtualClock clock_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// Positions are capped at 100 for display: 100 prints "100%", and 101, the end of a successful
// update, adds no second line.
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

// The sleeps add up: 4640 + 7660 ms show as 00:12.3, and 17200 ms more as 00:29.5. Filled cells
// round down, so 57 % of 10 cells is 5, not 6.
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

// Once the bar has moved, the closing status ends up below it, so the version, the point of
// failure and the reason read in that order.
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

// At position 0 the new status goes above the bar, unlike a closing status after progress. Setting
// it also brings the bar's time up to 19.5 s, with no Tick or SetProgress in between. Finish then
// removes the bar, as it has no progress to keep.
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

// The screen is rebuilt from out_ alone, so the notice, which goes to err_, is checked separately
// and must not appear among the lines.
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

// Sleeping writes nothing by itself; the Tick after it redraws the bar. 61500 ms also checks the
// carry from seconds into minutes.
TEST_F(ConsoleViewTest, TickMovesTheElapsedTimeOnWhileNothingElseHappens) {
  ConsoleView view(out_, err_, clock_, /*terminal=*/true, kNarrowColumns);
  StartAttempt(view);
  view.SetProgress(10);
  clock_.Sleep(Milliseconds(61500));
  view.Tick();
  EXPECT_THAT(ScreenLines(out_.str()), ElementsAre("[#---------]  10%  01:01.5"));
}

// Plain output never has a bar, and a terminal view has none before its first SetProgress, so Tick
// must not start one in either case.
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
  // With the time shown, the bar gets the columns less 19, held between 10 and 50: 200 gives 181,
  // cut to 50; 60 gives 41; 27 gives 8, raised to 10. That last line is 26 characters, still one
  // short of the edge.
  for (const Case c : {Case{200, 50}, Case{60, 41}, Case{27, 10}}) {
    std::ostringstream out;
    ConsoleView view(out, err_, clock_, /*terminal=*/true, c.columns);
    view.SetProgress(100);
    const std::vector<std::string> lines = ScreenLines(out.str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[" + std::string(c.barWidth, '#') + "] 100%  00:00.0") << c.columns << " columns";
  }
}

// Each redraw of the bar: the text between a carriage return and the erase
// that ends it.
std::vector<std::string> BarDraws(const std::string& output) {
  std::vector<std::string> draws;
  // For "\r 57%\x1b[K" the return is at 0 and the erase at 5, so the 4 characters from 1 are the
  // draw, " 57%". A return with no erase after it ends the search.
  for (std::size_t at = output.find('\r'); at != std::string::npos; at = output.find('\r', at + 1)) {
    const std::size_t end = output.find("\x1b[K", at);
    if (end == std::string::npos) break;
    draws.push_back(output.substr(at + 1, end - at - 1));
  }
  return draws;
}

// A line as wide as the terminal wraps, and every redraw then leaves a line
// behind: the bar always stays one column short of the edge. Where not even
// the percentage fits so, each new percentage is a line of its own.
TEST_F(ConsoleViewTest, BarFitsOnOneLineAtAnyWidth) {
  struct Case {
    int columns;
    const char* shown;  // the bar at 57 %, 12.3 s in; empty: no bar drawn
  };
  // Below 27 columns the time is dropped and the bar gets the columns less 8: 18 cells at 26, 3 at
  // 11. At 10 only 2 would be left, so the percentage stands alone. Padded to 4 characters, it
  // needs 5 columns.
  const Case cases[] = {
      {29, "[#####-----]  57%  00:12.3"}, {27, "[#####-----]  57%  00:12.3"},
      {26, "[##########--------]  57%"},  {11, "[#--]  57%"},
      {10, " 57%"},                       {5, " 57%"},
      {4, ""},                            {3, ""},
      {1, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    VirtualClock clock;
    ConsoleView view(out, err_, clock, /*terminal=*/true, c.columns);
    clock.Sleep(Milliseconds(12300));
    view.SetProgress(57);
    if (*c.shown != '\0') {
      EXPECT_THAT(BarDraws(out.str()), ElementsAre(c.shown)) << c.columns << " columns";
      EXPECT_LE(ScreenLines(out.str()).size(), 1u);
    } else {
      EXPECT_EQ(out.str(), "57%\n") << c.columns << " columns";
    }
  }
}

// Whatever the width, the progress shown at the end is the update's: 100 %,
// never a part of it ("0%" on three columns).
TEST_F(ConsoleViewTest, ShowsTheRightPercentageAtAnyWidth) {
  for (int columns = 1; columns <= 120; ++columns) {
    // 57 stands for an update that fails midway, 101 for one that completes.
    for (const int last : {57, 101}) {
      std::ostringstream out;
      ConsoleView view(out, err_, clock_, /*terminal=*/true, columns);
      StartAttempt(view);
      view.SetStatusText(kVersionLine);
      for (int position = 2; position <= last; ++position) view.SetProgress(position);
      view.SetStatusText(last == 101 ? kSuccessLine : "send block data request failed");
      view.Finish();
      for (const std::string& draw : BarDraws(out.str())) {
        ASSERT_LT(draw.size(), static_cast<std::size_t>(columns)) << columns << " columns: " << draw;
      }
      const std::vector<std::string> screen = ScreenLines(out.str());
      ASSERT_GE(screen.size(), 3u) << columns << " columns";
      // "[####] 100%  00:00.0", "[####] 100%", " 57%" or "100%".
      const std::regex percentage("^(\\[[#-]+\\] +| *)([0-9]+)%(  [0-9]{2}:[0-9]{2}\\.[0-9])?$");
      std::smatch match;
      // The closing status is the last line, so the progress is the one before it, whether drawn
      // as a bar or printed as a line. The match keeps iterators into this string, which therefore
      // has to outlive it.
      const std::string& progress = screen[screen.size() - 2];
      ASSERT_TRUE(std::regex_match(progress, match, percentage)) << columns << " columns: " << progress;
      EXPECT_EQ(match[2].str(), last == 101 ? "100" : "57")
          << columns << " columns: " << progress;
    }
  }
}

// The terminal narrows below the percentage's width while the bar is drawn:
// the bar is taken away and the percentage goes on as lines; widened again,
// the bar comes back with the next progress.
TEST_F(ConsoleViewTest, ATerminalTooNarrowForThePercentageGetsLines) {
  // The bar at 40 becomes the line "40%", the first 41 adds a line and the repeated 41 adds none.
  // Back at 20 columns, 42 % of 12 cells fills 5, below the lines already printed.
  ConsoleView view(out_, err_, clock_, /*terminal=*/true, 20);
  view.SetProgress(40);
  view.SetColumns(3);
  view.SetProgress(41);
  view.SetProgress(41);
  view.SetColumns(20);
  view.SetProgress(42);
  EXPECT_THAT(ScreenLines(out_.str()), ElementsAre("40%", "41%", "[#####-------]  42%"));
}

TEST_F(ConsoleViewTest, BarFollowsTheTerminalWhenItIsResized) {
  ConsoleView view(out_, err_, clock_, /*terminal=*/true, 80);
  view.SetProgress(50);
  view.SetColumns(20);  // redrawn at once, narrower
  view.SetColumns(20);  // no change, no redraw
  view.SetColumns(0);   // not a width
  const std::vector<std::string> draws = BarDraws(out_.str());
  // Two draws mean that only the first SetColumns(20) redrew: the repeated width and the 0 wrote
  // nothing.
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0], "[" + std::string(25, '#') + std::string(25, '-') + "]  50%  00:00.0");
  EXPECT_EQ(draws[1], "[######------]  50%");
  EXPECT_THAT(ScreenLines(out_.str()), ElementsAre("[######------]  50%"));

  // A width set while no bar is drawn only applies to the next one.
  std::ostringstream out;
  ConsoleView later(out, err_, clock_, /*terminal=*/true, 80);
  later.SetColumns(30);
  EXPECT_EQ(out.str(), "");
  later.SetProgress(100);
  EXPECT_THAT(ScreenLines(out.str()), ElementsAre("[###########] 100%  00:00.0"));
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
  // One thread prints all the lines, so their order is fixed however the bar's redraws fall
  // between them. The extra line is the bar; a torn write would change the count or the text of a
  // line.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines + 1));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i));
  EXPECT_THAT(lines.back(), HasSubstr("] 100%"));
}

}  // namespace
}  // namespace quelvar::cli
