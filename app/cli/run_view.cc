/*
 * Adapts a ConsoleView to the RunView interface, so that a run can print lines for a person
 * without knowing the form of its output. Calls are passed on to the view, while the attempt's
 * result is also kept here for EndOfAttempt to return later.
 */
#include "app/cli/run_view.h"

#include <mutex>

#include "app/cli/console_view.h"

namespace quelvar::cli {
namespace {

class ConsoleRunView final : public RunView {
 public:
  ConsoleRunView(std::ostream& out, std::ostream& err, const Clock& clock, bool terminal, int columns)
      : view_(out, err, clock, terminal, columns) {}

  void SetStatusText(const std::string& text) override { view_.SetStatusText(text); }
  void SetUpdateButtonEnabled(bool enabled) override { view_.SetUpdateButtonEnabled(enabled); }
  void SetProgress(int position) override { view_.SetProgress(position); }
  // The view is told first and the result stored after, so EndOfAttempt reports an end only once
  // the view's call has returned. The lock guards result_ alone and is not held while the view
  // works.
  void AttemptEnded(const AttemptResult& result) override {
    view_.AttemptEnded(result);
    std::lock_guard lock(mutex_);
    result_ = result;
  }
  void PrintMouse(const std::string& text) override { view_.PrintLine(text); }
  void PrintTrace(const std::string& line) override { view_.PrintLine(line); }
  void PrintNotice(const std::string& line) override { view_.PrintNotice(line); }
  void Tick() override { view_.Tick(); }
  void SetColumns(int columns) override { view_.SetColumns(columns); }
  // The version is not used, and result_ stays empty because no attempt took place.
  void ShowUpToDate(const std::string& line, const std::string&) override { view_.SetStatusText(line); }
  void Finish(const RunEnding&) override { view_.Finish(); }
  std::string Status() const override { return view_.Status(); }
  std::optional<AttemptResult> EndOfAttempt() const override {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  ConsoleView view_;
  mutable std::mutex mutex_;
  std::optional<AttemptResult> result_;
};

}  // namespace

std::unique_ptr<RunView> MakeConsoleRunView(std::ostream& out, std::ostream& err, const Clock& clock, bool terminal,
                                            int columns) {
  return std::make_unique<ConsoleRunView>(out, err, clock, terminal, columns);
}

}  // namespace quelvar::cli
