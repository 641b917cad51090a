/*
 * Keeps only the latest value of each kind, every setter overwriting the one before under the
 * mutex. Getters return copies, each under its own lock, so values from two calls may come from
 * different moments while an attempt is running.
 */
#include "tests/support/status_view.h"

namespace quelvar::test {

void StatusView::SetStatusText(const std::string& text) {
  std::lock_guard lock(mutex_);
  status_ = text;
}

void StatusView::SetUpdateButtonEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  button_ = enabled;
}

void StatusView::SetProgress(int position) {
  std::lock_guard lock(mutex_);
  progress_ = position;
}

void StatusView::AttemptEnded(const AttemptResult& result) {
  std::lock_guard lock(mutex_);
  // Result and count change under one lock: after two endings, Result() gives the second and
  // Endings() 2.
  result_ = result;
  ++endings_;
}

std::string StatusView::LastStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<bool> StatusView::Button() const {
  std::lock_guard lock(mutex_);
  return button_;
}

std::optional<int> StatusView::Progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::optional<AttemptResult> StatusView::Result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

int StatusView::Endings() const {
  std::lock_guard lock(mutex_);
  return endings_;
}

void StatusView::Forget() {
  std::lock_guard lock(mutex_);
  status_.clear();
  button_.reset();
  progress_.reset();
  result_.reset();
  endings_ = 0;
}

}  // namespace quelvar::test
