// Drives quelvar-flash.exe from outside, as Windows and a user at its console
// would: it starts the flasher with its output on pipes, finds the hidden
// window that answers for it when the session is about to end, asks it as a
// log-off does, and presses Ctrl-C or Ctrl-Break at its console.
//
// Usage:
//   quelvar_console_probe session-end <looking|writing> <flasher.exe> [arguments...]
//     looking: the flasher on the machine's HID devices with no mouse: during
//     the search its window lets the session end (WM_QUERYENDSESSION answered
//     TRUE) and the run goes on to "Device not found", exit status 1.
//     writing: the flasher on the simulated mouse in real time: once it
//     writes (a percentage printed) the window refuses the end of the session
//     (FALSE), twice, and the update goes on to success, exit status 0.
//     Either way the window is hidden, never the foreground window, and has
//     neither the focus nor the activation of its thread.
//   quelvar_console_probe ctrl <c|break> <looking|writing> <flasher.exe> [arguments...]
//     The flasher in a console the probe makes and shares with it; the probe
//     presses the key there: during the search (looking) the flasher ends
//     at once with its one line on standard error; once it writes (writing),
//     the key is pressed twice, the flasher says once that the update will
//     finish first, and it ends with the update's own status, 0.
//
// How the key reaches the flasher: Ctrl-C with GenerateConsoleCtrlEvent to
// every process of the console (the probe ignores it itself), as the console
// does for the key. Ctrl-Break the same way where the console delivers it;
// wine 8.0's console refuses CTRL_BREAK_EVENT (GenerateConsoleCtrlEvent fails
// with ERROR_INVALID_HANDLE), and then the probe starts a thread in the
// flasher at kernel32's CtrlRoutine with the event, which is how Windows' own
// console hands a process the key: the flasher's handlers run as they would.
//
// Prints what it sees, and the flasher's output at the end; exits 0 when every
// check passed.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/interrupt_guard.h"
#include "tests/win32/programs/probe_checks.h"

namespace {

constexpr UINT kAnswerTimeoutMs = 5000;
// The search for a mouse that is not there takes 19.5 s of pauses.
constexpr auto kWellWithinTheSearch = std::chrono::seconds(8);
constexpr wchar_t kStoppedLine[] = L"quelvar-flash: stopped while looking for the mouse; nothing was written to it.";
constexpr wchar_t kSuccessLine[] = L"Firmware update successful! Your mouse firmware is now: version 3.02";
constexpr DWORD kStatusControlCExit = 0xC000013A;

// wine's ntdll exports its version; Windows' does not.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

using quelvar::probe::Check;
using quelvar::probe::Clock;
using quelvar::probe::Narrow;
using quelvar::probe::SecondsSince;
using quelvar::probe::TopLevelWindowOf;
using quelvar::probe::WaitFor;

// The flasher's output is read often: a line is there soon after it is written.
constexpr auto kPoll = std::chrono::milliseconds(50);

bool IsPercentage(const std::wstring& line) { return !line.empty() && line.back() == L'%'; }

// One of the flasher's output streams, read on a thread of its own into lines
// (the carriage returns of Windows' line ends dropped).
class OutputPipe {
 public:
  bool Make() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&read_, &write_, &inherit, 0)) return false;
    SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return done_ != nullptr;
  }
  HANDLE WriteEnd() const { return write_; }
  // Once the flasher has its copy of the write end.
  void Start() {
    CloseHandle(write_);
    write_ = nullptr;
    thread_ = std::thread([this] { Read(); });
  }
  // Once the flasher has ended: its output is read to the end, unless
  // another process still holds the pipe, which is then told.
  void Finish() {
    if (!thread_.joinable()) return;
    if (WaitForSingleObject(done_, 10000) == WAIT_OBJECT_0) {
      thread_.join();
      CloseHandle(read_);
    } else {
      Check(false, "the output pipe closes when the flasher has ended");
      thread_.detach();
    }
  }
  std::vector<std::wstring> Lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::wstring> lines = lines_;
    if (!partial_.empty()) lines.push_back(partial_);
    return lines;
  }
  bool Has(const std::function<bool(const std::wstring&)>& match) {
    for (const std::wstring& line : Lines()) {
      if (match(line)) return true;
    }
    return false;
  }

 private:
  void Read() {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      std::lock_guard lock(mutex_);
      for (DWORD i = 0; i < got; ++i) {
        if (buffer[i] == '\n') {
          lines_.push_back(partial_);
          partial_.clear();
        } else if (buffer[i] != '\r') {
          partial_ += static_cast<wchar_t>(static_cast<unsigned char>(buffer[i]));
        }
      }
    }
    SetEvent(done_);
  }

  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  HANDLE done_ = nullptr;  // the reading has ended
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::wstring> lines_;
  std::wstring partial_;
};

struct Flasher {
  PROCESS_INFORMATION process{};
  OutputPipe out;
  OutputPipe err;
  Clock::time_point started;

  bool Running() const { return WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT; }

  // Waits for the end; the exit code, or nothing when it did not end in time.
  std::optional<DWORD> End(DWORD timeoutMs) {
    const bool ended = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, INFINITE);
    out.Finish();
    err.Finish();
    if (!ended) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
  }

  // The output, with a run of percentages as its first and last.
  void PrintOutput() {
    const std::vector<std::wstring> lines = out.Lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::size_t last = i;
      while (IsPercentage(lines[i]) && last + 1 < lines.size() && IsPercentage(lines[last + 1])) ++last;
      if (last > i + 1) {
        std::printf("     out: %s ... %s (%zu lines)\n", Narrow(lines[i]).c_str(), Narrow(lines[last]).c_str(),
                    last - i + 1);
        i = last;
      } else {
        std::printf("     out: %s\n", Narrow(lines[i]).c_str());
      }
    }
    for (const std::wstring& line : err.Lines()) std::printf("     err: %s\n", Narrow(line).c_str());
  }
};

bool Start(const std::vector<std::wstring>& command, DWORD flags, Flasher& flasher) {
  std::wstring commandLine;
  for (const std::wstring& argument : command) commandLine += (commandLine.empty() ? L"\"" : L" \"") + argument + L"\"";
  if (!flasher.out.Make() || !flasher.err.Make()) return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = flasher.out.WriteEnd();
  startup.hStdError = flasher.err.WriteEnd();
  if (!CreateProcessW(command.front().c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup, &flasher.process)) {
    std::printf("FAIL cannot start %s (error %lu)\n", Narrow(command.front()).c_str(), GetLastError());
    return false;
  }
  flasher.started = Clock::now();
  flasher.out.Start();
  flasher.err.Start();
  return true;
}

bool IsTheSessionEndWindow(HWND window) {
  wchar_t className[64] = {};
  GetClassNameW(window, className, 64);
  return std::wstring(className) == quelvar::cli::kSessionEndWindowClass;
}

// The flasher's hidden window, among the top-level windows as Windows asks
// them before the session ends.
HWND SessionEndWindowOf(const Flasher& flasher) {
  HWND found = nullptr;
  WaitFor(
      [&] {
        found = TopLevelWindowOf(flasher.process.dwProcessId, IsTheSessionEndWindow);
        return found != nullptr || !flasher.Running();
      },
      std::chrono::seconds(60), kPoll);
  Check(found != nullptr, "the flasher has a top-level window of class \"" +
                              Narrow(quelvar::cli::kSessionEndWindowClass) + "\"");
  return found;
}

void CheckOutOfSight(HWND window) {
  Check(IsWindowVisible(window) == FALSE, "the window is hidden");
  Check(GetForegroundWindow() != window, "the window is not the foreground window");
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  const DWORD thread = GetWindowThreadProcessId(window, nullptr);
  Check(GetGUIThreadInfo(thread, &gui) && gui.hwndFocus == nullptr && gui.hwndActive == nullptr,
        "its thread has no focus and no active window");
}

// What the window answers when the session is about to end (a log-off), or
// nothing when it does not answer in time.
std::optional<LRESULT> QueryEndSession(HWND window) {
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, kAnswerTimeoutMs, &answer)) {
    return std::nullopt;
  }
  return static_cast<LRESULT>(answer);
}

std::string Answer(const std::optional<LRESULT>& answer) {
  if (!answer) return "no answer";
  return *answer == FALSE ? "FALSE" : "TRUE";
}

bool WaitForWriting(Flasher& flasher) {
  const bool writing = WaitFor([&] { return flasher.out.Has(IsPercentage) || !flasher.Running(); },
                               std::chrono::seconds(120), kPoll) &&
                       flasher.out.Has(IsPercentage);
  Check(writing, "the flasher writes to the mouse (a percentage printed)");
  return writing;
}

bool LastLineIs(Flasher& flasher, const std::wstring& line) {
  const std::vector<std::wstring> lines = flasher.out.Lines();
  return !lines.empty() && lines.back() == line;
}

int SessionEnd(bool writing, const std::vector<std::wstring>& command) {
  Flasher flasher;
  if (!Start(command, 0, flasher)) return 1;
  const HWND window = SessionEndWindowOf(flasher);
  if (window == nullptr) {
    flasher.End(60000);
    flasher.PrintOutput();
    return 1;
  }
  CheckOutOfSight(window);
  if (writing) {
    if (WaitForWriting(flasher)) {
      const std::optional<LRESULT> answer = QueryEndSession(window);
      Check(answer == std::optional<LRESULT>(FALSE), "while it writes, the end of the session is refused (answer " +
                                                         Answer(answer) + ")");
      Sleep(2000);
      const std::optional<LRESULT> again = QueryEndSession(window);
      Check(again == std::optional<LRESULT>(FALSE), "and refused again 2 s later (answer " + Answer(again) + ")");
      Check(flasher.Running() && !flasher.out.Has([](const std::wstring& l) { return l == kSuccessLine; }),
            "the update was still running when asked");
      CheckOutOfSight(window);
    }
  } else {
    Sleep(2000);  // into the search
    const std::optional<LRESULT> answer = QueryEndSession(window);
    Check(answer == std::optional<LRESULT>(TRUE), "while it looks for the mouse, the end of the session is allowed "
                                                  "(answer " + Answer(answer) + ")");
    Check(flasher.Running() && flasher.out.Lines().empty(), "the search was still running when asked");
  }
  const std::optional<DWORD> code = flasher.End(240000);
  flasher.PrintOutput();
  const DWORD expected = writing ? 0 : 1;
  Check(code == std::optional<DWORD>(expected), "the flasher ends with exit status " + std::to_string(expected) +
                                                    " (" + (code ? std::to_string(*code) : "still running") + ")");
  Check(LastLineIs(flasher, writing ? kSuccessLine : L"Device not found"),
        std::string("its last line is \"") + (writing ? Narrow(kSuccessLine) : "Device not found") + "\"");
  Check(IsWindow(window) == FALSE, "its window is gone");
  return quelvar::probe::ExitStatus();
}

// The probe shares the flasher's console and must not end by its keys.
BOOL WINAPI IgnoreKeys(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

// Presses the key at the console the probe shares with the flasher.
bool Press(DWORD event, const Flasher& flasher) {
  if (GenerateConsoleCtrlEvent(event, 0)) {
    std::printf("     %s pressed at the console (GenerateConsoleCtrlEvent)\n", event == CTRL_C_EVENT ? "Ctrl-C" : "Ctrl-Break");
    return true;
  }
  const DWORD error = GetLastError();
  if (event == CTRL_C_EVENT) {
    Check(false, "GenerateConsoleCtrlEvent(CTRL_C_EVENT) delivers the key (error " + std::to_string(error) + ")");
    return false;
  }
  // As the console itself hands a process the key: a thread at CtrlRoutine.
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  std::printf("     the console refuses CTRL_BREAK_EVENT (error %lu): a thread of the flasher at CtrlRoutine\n", error);
  HANDLE thread = routine == nullptr ? nullptr
                                     : CreateRemoteThread(flasher.process.hProcess, nullptr, 0, routine,
                                                          reinterpret_cast<void*>(static_cast<DWORD_PTR>(event)), 0,
                                                          nullptr);
  Check(thread != nullptr, "Ctrl-Break handed to the flasher through kernel32's CtrlRoutine");
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, 10000);
  CloseHandle(thread);
  return true;
}

int Ctrl(DWORD event, bool writing, const std::vector<std::wstring>& command) {
  const std::string key = event == CTRL_C_EVENT ? "Ctrl-C" : "Ctrl-Break";
  // A console of the probe's own, made before the pipes so that its host
  // holds none of them, which the flasher then shares. The probe keeps its
  // standard output (the C runtime's, taken at its start).
  FreeConsole();
  const bool console = AllocConsole() != FALSE;
  Check(console, "the probe makes a console for itself and the flasher");
  if (!console) return 1;
  SetConsoleCtrlHandler(IgnoreKeys, TRUE);
  Flasher flasher;
  if (!Start(command, 0, flasher)) return 1;
  // The guard is up once the hidden window is.
  if (SessionEndWindowOf(flasher) == nullptr) {
    flasher.End(60000);
    flasher.PrintOutput();
    return 1;
  }
  if (writing) {
    if (WaitForWriting(flasher)) {
      Press(event, flasher);
      Sleep(1000);
      Press(event, flasher);
      Sleep(1000);
      Check(flasher.Running(), "the flasher runs on after two presses of " + key);
    }
    const std::optional<DWORD> code = flasher.End(240000);
    flasher.PrintOutput();
    Check(code == std::optional<DWORD>(0), "the update's own exit status, 0 (" +
                                               (code ? std::to_string(*code) : std::string("still running")) + ")");
    Check(LastLineIs(flasher, kSuccessLine), "the last line is \"" + Narrow(kSuccessLine) + "\"");
    const std::wstring notice =
        std::wstring(key.begin(), key.end()) + L": the update will finish first; quelvar-flash ends when it is done.";
    const std::vector<std::wstring> errors = flasher.err.Lines();
    Check(errors == std::vector<std::wstring>{notice}, "standard error holds the one notice \"" + Narrow(notice) + "\"");
    return quelvar::probe::ExitStatus();
  }

  Sleep(2000);  // into the search
  const Clock::time_point pressed = Clock::now();
  Press(event, flasher);
  const std::optional<DWORD> code = flasher.End(60000);
  const double took = SecondsSince(pressed);
  flasher.PrintOutput();
  Check(code.has_value() && took < std::chrono::duration<double>(kWellWithinTheSearch).count(),
        "the flasher ends at once (" + std::to_string(took) + " s after the key)");
  // Windows ends a process by the key with STATUS_CONTROL_C_EXIT; wine's
  // default handler ends it with 0.
  const DWORD byTheKey = UnderWine() ? 0 : kStatusControlCExit;
  Check(code == std::optional<DWORD>(byTheKey), "by the key, as the console ends a program (exit code " +
                                                    (code ? std::to_string(*code) : std::string("none")) + ", expected " +
                                                    std::to_string(byTheKey) + ")");
  Check(flasher.err.Lines() == std::vector<std::wstring>{kStoppedLine},
        "standard error holds the one line \"" + Narrow(kStoppedLine) + "\"");
  Check(flasher.out.Lines().empty(), "nothing on standard output (no \"Device not found\")");
  return quelvar::probe::ExitStatus();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> arguments(argv + 1, argv + argc);
  auto phase = [](const std::wstring& word) -> std::optional<bool> {
    if (word == L"looking") return false;
    if (word == L"writing") return true;
    return std::nullopt;
  };
  if (arguments.size() >= 3 && arguments[0] == L"session-end" && phase(arguments[1])) {
    return SessionEnd(*phase(arguments[1]), {arguments.begin() + 2, arguments.end()});
  }
  if (arguments.size() >= 4 && arguments[0] == L"ctrl" && (arguments[1] == L"c" || arguments[1] == L"break") &&
      phase(arguments[2])) {
    return Ctrl(arguments[1] == L"c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT, *phase(arguments[2]),
                {arguments.begin() + 3, arguments.end()});
  }
  std::fprintf(stderr, "usage: quelvar_console_probe session-end <looking|writing> <flasher.exe> [arguments...]\n"
                       "       quelvar_console_probe ctrl <c|break> <looking|writing> <flasher.exe> [arguments...]\n");
  return 2;
}
