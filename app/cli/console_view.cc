#include "app/cli/console_view.h"

#include <algorithm>
#include <cstdio>

namespace quelvar::cli {
namespace {

// Back to the start of the line, and clear it from there on.
constexpr const char* kReturn = "\r";
constexpr const char* kClearToEnd = "\x1b[K";

// "[####-----]  57%  00:12.3" takes the bar's width plus kWithTime; without
// the time, "[####-----]  57%" takes it plus kWithoutTime.
constexpr int kWithTime = 16;
constexpr int kWithoutTime = 7;
// Room kept beside a full bar on a wide terminal.
constexpr int kBarDecoration = 2 + 6 + 10;
constexpr int kMaxBarWidth = 50;
constexpr int kMinBarWidth = 10;
constexpr int kMinBarWidthWithoutTime = 3;
// " 57%", "100%": the narrowest text the bar's line can show.
constexpr int kPercentWidth = 4;

int Percent(int position) { return std::clamp(position, 0, 100); }

std::string FormatElapsed(Milliseconds elapsed) {
  const long long tenths = elapsed.count() / 100;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld.%lld", tenths / 600, (tenths / 10) % 60, tenths % 10);
  return text;
}

}  // namespace

ConsoleView::ConsoleView(std::ostream& out, std::ostream& err, const Clock& clock, bool terminal, int columns)
    : out_(out),
      err_(err),
      clock_(clock),
      terminal_(terminal),
      columns_(columns),
      start_(clock.Now()) {}

void ConsoleView::SetColumns(int columns) {
  std::lock_guard lock(mutex_);
  if (columns <= 0 || columns == columns_) return;
  columns_ = columns;
  if (barActive_ && !InPlaceLocked()) {
    // Too narrow now: the bar goes, and the percentage goes on as lines.
    if (barOnScreen_) HideBarLocked();
    barActive_ = false;
    PrintPercentLocked();
  } else if (barOnScreen_) {
    DrawBarLocked();
  }
  out_.flush();
}

void ConsoleView::SetStatusText(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (text == status_) return;
  status_ = text;
  if (text.empty()) return;  // a cleared status line has nothing to show
  if (barOnScreen_) {
    // A bar that moved is history worth keeping; an empty one comes back below.
    if (position_ > 0) {
      FreezeBarLocked();
    } else {
      HideBarLocked();
    }
  }
  out_ << text << '\n';
  if (barActive_) DrawBarLocked();
  out_.flush();
}

void ConsoleView::SetUpdateButtonEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  buttonEnabled_ = enabled;
}

void ConsoleView::SetProgress(int position) {
  std::lock_guard lock(mutex_);
  position_ = position;
  if (InPlaceLocked()) {
    barActive_ = true;
    DrawBarLocked();
  } else {
    PrintPercentLocked();
  }
  out_.flush();
}

void ConsoleView::PrintLine(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (barOnScreen_) HideBarLocked();
  out_ << line << '\n';
  if (barActive_) DrawBarLocked();
  out_.flush();
}

void ConsoleView::PrintNotice(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (barOnScreen_) {
    HideBarLocked();
    out_.flush();
  }
  err_ << line << '\n';
  err_.flush();
  if (barActive_) {
    DrawBarLocked();
    out_.flush();
  }
}

void ConsoleView::Tick() {
  std::lock_guard lock(mutex_);
  if (!barOnScreen_) return;
  DrawBarLocked();
  out_.flush();
}

void ConsoleView::Finish() {
  std::lock_guard lock(mutex_);
  if (barOnScreen_) {
    if (position_ > 0) {
      FreezeBarLocked();
    } else {
      HideBarLocked();
    }
  }
  barActive_ = false;
  out_.flush();
}

std::string ConsoleView::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool ConsoleView::UpdateButtonEnabled() const {
  std::lock_guard lock(mutex_);
  return buttonEnabled_;
}

bool ConsoleView::InPlaceLocked() const { return terminal_ && columns_ - 1 >= kPercentWidth; }

void ConsoleView::PrintPercentLocked() {
  if (Percent(position_) == lastPercentPrinted_) return;
  lastPercentPrinted_ = Percent(position_);
  out_ << lastPercentPrinted_ << "%\n";
}

void ConsoleView::DrawBarLocked() {
  out_ << kReturn << BarTextLocked() << kClearToEnd;
  barOnScreen_ = true;
}

void ConsoleView::HideBarLocked() {
  out_ << kReturn << kClearToEnd;
  barOnScreen_ = false;
}

void ConsoleView::FreezeBarLocked() {
  DrawBarLocked();
  out_ << '\n';
  barOnScreen_ = false;
  barActive_ = false;
}

std::string ConsoleView::BarTextLocked() const {
  const int percent = Percent(position_);
  char number[8];
  std::snprintf(number, sizeof number, "%3d%%", percent);
  // One column stays free: a line that fills the last column wraps on some
  // terminals, and the next redraw would leave it behind.
  const int room = columns_ - 1;
  auto bar = [percent](int width) {
    const int filled = percent * width / 100;
    std::string text = "[";
    text.append(static_cast<std::size_t>(filled), '#');
    text.append(static_cast<std::size_t>(width - filled), '-');
    return text + "] ";
  };
  if (room >= kWithTime + kMinBarWidth) {
    return bar(std::clamp(room - kBarDecoration, kMinBarWidth, kMaxBarWidth)) + number + "  " + FormatElapsed(clock_.Now() - start_);
  }
  if (room >= kWithoutTime + kMinBarWidthWithoutTime) return bar(room - kWithoutTime) + number;
  // Narrower: the percentage alone (InPlaceLocked keeps room for it).
  return number;
}

}  // namespace quelvar::cli
