// quelvar-flash --json: everything a run shows, as one JSON object per line on
// standard output and nothing else there, for deployment tools. The objects and
// their fields are described in docs/json-output.md; every object carries
// "format" (kJsonFormat) and "event".
//
// Threading: every member may be called from any thread; one lock orders the
// output, and each object has been written and flushed when a call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "app/cli/mouse_list.h"
#include "app/cli/run_view.h"

namespace quelvar::cli {

// The version of the output described in docs/json-output.md. It changes when
// a field changes meaning or goes away; new events and fields may appear
// without a change.
inline constexpr int kJsonFormat = 1;

class JsonView final : public RunView {
 public:
  explicit JsonView(std::ostream& out) : out_(out) {}

  // RunView
  void SetStatusText(const std::string& text) override;
  void SetUpdateButtonEnabled(bool enabled) override;
  void SetProgress(int position) override;
  // Keeps the result: the "result" object's versions come from it.
  void AttemptEnded(const AttemptResult& result) override;
  void PrintMouse(const std::string& text) override;
  void PrintTrace(const std::string& line) override;
  void PrintNotice(const std::string& line) override;
  void Tick() override {}
  void SetColumns(int) override {}
  void ShowUpToDate(const std::string& line, const std::string& version) override;
  // The "result" object: the last status text, and the versions before and
  // after the update from the attempt's result (or the version ShowUpToDate
  // was given).
  void Finish(const RunEnding& ending) override;
  std::string Status() const override;
  std::optional<AttemptResult> EndOfAttempt() const override;

 private:
  void StatusLocked(const std::string& text);

  mutable std::mutex mutex_;
  std::ostream& out_;
  std::string status_;
  std::optional<int> position_;
  std::optional<AttemptResult> result_;
  std::optional<std::string> upToDateVersion_;
};

// Which fields a run's "result" carries besides exit_status, succeeded and
// changed: an update's status and versions, a list's count of mice, or none
// (help, version).
enum class RunKind { kUpdate, kList, kOther };

// The objects of runs that are not an update attempt, each ending with the
// run's one "result". Each object is one line.
namespace json {
// The result of a run that ended before its work began: a usage error, a bad
// scenario, no way to reach a mouse, a signal while looking for it. message
// says why. As a line, for a signal handler that may only write it.
std::string ErrorResultLine(RunKind kind, long long exitStatus, const std::string& message);
void PrintError(std::ostream& out, RunKind kind, int exitStatus, const std::string& message);
// --list: one "mouse" object per interface, each saying whether it runs
// imageVersion or newer, then the "result".
void PrintList(std::ostream& out, const std::vector<ListedMouse>& mice, std::uint16_t imageVersion, int exitStatus);
// More than one mouse and none chosen: the mice as --list shows them, then
// the result with message.
void PrintSeveralMice(std::ostream& out, const std::vector<ListedMouse>& mice, std::uint16_t imageVersion,
                      int exitStatus, const std::string& message);
// --all: the run's result after each mouse's "mouse_result": how many mice,
// and the locations of those whose update failed.
void PrintAllResult(std::ostream& out, int exitStatus, bool changed, std::size_t mice,
                    const std::vector<std::string>& failed);
// --version: the program's version and its firmware image, then the result.
void PrintVersion(std::ostream& out, const char* programVersion, std::uint16_t imageVersion,
                  std::optional<std::span<const std::uint8_t>> image);
// --help: the help text, then the result.
void PrintHelp(std::ostream& out, const std::string& text);
}  // namespace json

}  // namespace quelvar::cli
