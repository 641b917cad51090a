// The view most tests and test programs need: it shows nothing and keeps what
// the attempt last showed (the status text, the button's state, the progress)
// and how it ended (the AttemptResult, and how many endings came). Views that
// do more (record every operation, hold one at a gate, print the texts) keep
// one of these for the rest rather than a copy of it.
//
// Threading: every member may be called from any thread; one lock guards the
// state.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "update/attempt_result.h"
#include "update/update_view.h"

namespace quelvar::test {

class StatusView final : public UpdateView {
 public:
  void SetStatusText(const std::string& text) override;
  void SetUpdateButtonEnabled(bool enabled) override;
  void SetProgress(int position) override;
  void AttemptEnded(const AttemptResult& result) override;

  // The last status text; empty before any.
  std::string LastStatus() const;
  // The button's last state; nothing if it was never set.
  std::optional<bool> Button() const;
  // The last progress position; nothing if it was never set.
  std::optional<int> Progress() const;
  // The last attempt's end; nothing before an attempt ended.
  std::optional<AttemptResult> Result() const;
  // How many times AttemptEnded was called: one per attempt.
  int Endings() const;

  // Back to the state of a new view, as before a new attempt.
  void Forget();

 private:
  mutable std::mutex mutex_;
  std::string status_;
  std::optional<bool> button_;
  std::optional<int> progress_;
  std::optional<AttemptResult> result_;
  int endings_ = 0;
};

}  // namespace quelvar::test
