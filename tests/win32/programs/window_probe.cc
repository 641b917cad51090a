// Drives the updater window from outside, the way a user would, and reads what
// it shows: it starts the program, finds its window, reads the caption, the
// status line, the progress bar, the button's state and the focus, clicks the
// button and tries to close the window.
//
// Usage:
//   quelvar_window_probe no-mouse <program>
//     The program on the HID backend with no mouse present: a click ends in
//     "Device not found"; Enter in the status line ends the program.
//   quelvar_window_probe refused <program> <status text>
//     The same for any attempt that ends without writing to the mouse: a click
//     ends in that text, the bar empty and the button enabled again.
//   quelvar_window_probe update <program> <screenshot.bmp>
//     The program on the simulated mouse: a click runs the whole update; the
//     close box, Escape and Enter during it are refused; the window after it is
//     saved as a bitmap; the close box ends the program. The end of the
//     session (WM_QUERYENDSESSION) is refused during the update, allowed after.
//     Before, during and after the update the window is also read as a screen
//     reader reads it, through MSAA (oleacc): the names, values and states of
//     the window, the button, the status line and the progress bar.
//
// The window of a program started by someone else, clicked by someone else
// (the wine test bed starts the program and clicks with the X server's own
// pointer, as a user does):
//   quelvar_window_probe button <seconds>
//     Waits for the window and prints "button X Y", the button's centre in
//     screen coordinates, once the button is enabled.
//   quelvar_window_probe follow <seconds> [<close at percent>]
//     Follows one attempt, from the click to its end (the button disabled,
//     then enabled again): prints each status text, progress value and button
//     state as it changes, with the seconds since it started; with a percent,
//     tries to close the window once the bar reaches it and says whether the
//     close was refused. Exits 0 when the attempt ended in time.
//   quelvar_window_probe screenshot <screenshot.bmp>
//     Saves the window as it shows on the screen.
//   quelvar_window_probe close <seconds>
//     Closes the window with the close box and waits until it is gone.
//
// And the mouse as the program's HID backend sees it, beside the window:
//   quelvar_window_probe mice <seconds> <product ID, hexadecimal>
//     Waits until an interface with the build's vendor ID and that product ID
//     is present, then prints every present interface of that vendor: its
//     product ID, its top-level collection, where the backend says it is
//     plugged in (Location(), "none" for nothing) and the device nodes above
//     it that it read that from.
//
// Prints what it sees; exits 0 when every check passed.
#include <windows.h>
#include <commctrl.h>
#include <oleacc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "device/win32/win32_hid_platform.h"
#include "tests/win32/programs/probe_checks.h"

namespace {

constexpr wchar_t kCaption[] = L"Orvalen Quelvar Firmware Updater";
constexpr int kProgressId = 1000;
constexpr int kButtonId = 1001;
constexpr int kStatusId = 1017;
constexpr UINT kAnswerTimeoutMs = 2000;

using quelvar::probe::Check;
using quelvar::probe::Clock;
using quelvar::probe::Narrow;
using quelvar::probe::SecondsSince;
using quelvar::probe::TopLevelWindowOf;
using quelvar::probe::WaitFor;

// Seconds since 1970 by the system clock, which the host's shell reads too.
double UnixNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr ULONGLONG kTicksFrom1601To1970 = 116444736000000000ULL;  // 100 ns ticks
  return static_cast<double>(ticks - kTicksFrom1601To1970) / 1e7;
}

// The window's text as WM_GETTEXT gives it, or nothing when its thread does not
// answer in time (it is busy in the click handler). One message into a buffer
// with room to spare: asking for the length first would race a text that
// changes in between, and read the start of the new text at the old length.
std::optional<std::wstring> TextOf(HWND window) {
  std::vector<wchar_t> buffer(1024, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), SMTO_NORMAL,
                           kAnswerTimeoutMs, &copied)) {
    return std::nullopt;
  }
  return std::wstring(buffer.data(), std::min<std::size_t>(copied, buffer.size() - 1));
}

std::optional<int> ProgressOf(HWND progress) {
  DWORD_PTR position = 0;
  if (!SendMessageTimeoutW(progress, PBM_GETPOS, 0, 0, SMTO_NORMAL, kAnswerTimeoutMs, &position)) return std::nullopt;
  return static_cast<int>(position);
}

// A window's client area as a screen reader reads it through MSAA: the object
// oleacc makes for it (AccessibleObjectFromWindow), and what that object
// answers for itself. A part is empty when the object gave no answer for it.
struct AccessibleReading {
  HRESULT object = E_FAIL;
  std::optional<LONG> role;
  std::optional<std::wstring> name;
  std::optional<std::wstring> value;
  std::optional<LONG> state;
  HRESULT nameAnswer = E_FAIL;
  HRESULT valueAnswer = E_FAIL;
};

std::optional<std::wstring> TextAnswer(HRESULT result, BSTR text) {
  std::optional<std::wstring> answer;
  if (result == S_OK && text != nullptr) answer = std::wstring(text, SysStringLen(text));
  SysFreeString(text);
  return answer;
}

std::optional<LONG> NumberAnswer(HRESULT result, VARIANT& answer) {
  std::optional<LONG> number;
  if (result == S_OK && answer.vt == VT_I4) number = answer.lVal;
  VariantClear(&answer);
  return number;
}

// oleacc reads a standard control with messages sent to it and waits for the
// answers: the window's thread must be free to answer.
AccessibleReading ReadAccessible(HWND window) {
  AccessibleReading reading;
  IAccessible* object = nullptr;
  reading.object = AccessibleObjectFromWindow(window, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                              reinterpret_cast<void**>(&object));
  if (FAILED(reading.object) || object == nullptr) return reading;
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  VARIANT answer;
  VariantInit(&answer);
  reading.role = NumberAnswer(object->get_accRole(self, &answer), answer);
  reading.state = NumberAnswer(object->get_accState(self, &answer), answer);
  BSTR text = nullptr;
  reading.nameAnswer = object->get_accName(self, &text);
  reading.name = TextAnswer(reading.nameAnswer, text);
  text = nullptr;
  reading.valueAnswer = object->get_accValue(self, &text);
  reading.value = TextAnswer(reading.valueAnswer, text);
  object->Release();
  return reading;
}

std::string RoleText(LONG role) {
  wchar_t text[128] = {};
  GetRoleTextW(static_cast<DWORD>(role), text, 128);
  return Narrow(text);
}

// A text the object gave, quoted, or what it answered instead.
std::string Quoted(const std::optional<std::wstring>& text, HRESULT answer) {
  if (text) return "\"" + Narrow(*text) + "\"";
  char hex[32];
  std::snprintf(hex, sizeof hex, "none (0x%08lx)", static_cast<unsigned long>(answer));
  return hex;
}

// The names of the state flags among states that matter here, each with a
// space before it.
std::string StateNames(LONG states) {
  const std::pair<LONG, const char*> flags[] = {
      {STATE_SYSTEM_UNAVAILABLE, "unavailable"}, {STATE_SYSTEM_FOCUSED, "focused"},
      {STATE_SYSTEM_PRESSED, "pressed"},         {STATE_SYSTEM_READONLY, "read-only"},
      {STATE_SYSTEM_DEFAULT, "default"},         {STATE_SYSTEM_INVISIBLE, "invisible"},
      {STATE_SYSTEM_FOCUSABLE, "focusable"}};
  std::string names;
  for (const auto& [flag, name] : flags) {
    if ((states & flag) != 0) names += std::string(" ") + name;
  }
  return names;
}

// Prints everything the object answered, for the log.
void PrintAccessible(const std::string& what, const AccessibleReading& reading) {
  if (FAILED(reading.object)) {
    std::printf("     msaa %s: no accessible object (0x%08lx)\n", what.c_str(),
                static_cast<unsigned long>(reading.object));
    return;
  }
  std::string role = "none";
  if (reading.role) role = std::to_string(*reading.role) + " (" + RoleText(*reading.role) + ")";
  std::string state = "none";
  if (reading.state) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(*reading.state));
    state = hex + StateNames(*reading.state);
  }
  std::printf("     msaa %s: role %s, name %s, value %s, state %s\n", what.c_str(), role.c_str(),
              Quoted(reading.name, reading.nameAnswer).c_str(), Quoted(reading.value, reading.valueAnswer).c_str(),
              state.c_str());
  std::fflush(stdout);
}

struct Program {
  PROCESS_INFORMATION process{};
  HWND dialog = nullptr;
  HWND progress = nullptr;
  HWND button = nullptr;
  HWND status = nullptr;

  std::wstring Status() const { return TextOf(status).value_or(L"<no answer>"); }
  int Progress() const { return ProgressOf(progress).value_or(-1); }
  bool Running() const { return WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT; }

  // Takes the dialog and its controls; false when one of them is missing.
  bool Take(HWND window) {
    dialog = window;
    progress = GetDlgItem(dialog, kProgressId);
    button = GetDlgItem(dialog, kButtonId);
    status = GetDlgItem(dialog, kStatusId);
    return progress && button && status;
  }
};

// The program's dialog, once it shows.
bool IsTheDialog(HWND window) {
  wchar_t caption[64] = {};
  GetWindowTextW(window, caption, 64);
  return IsWindowVisible(window) && std::wstring(caption) == kCaption;
}

bool Start(const std::wstring& path, Program& program) {
  std::wstring commandLine = L"\"" + path + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &program.process)) {
    std::printf("FAIL cannot start the program (error %lu)\n", GetLastError());
    return false;
  }
  HWND dialog = nullptr;
  const bool appeared = WaitFor(
      [&] {
        dialog = TopLevelWindowOf(program.process.dwProcessId, IsTheDialog);
        return dialog != nullptr;
      },
      std::chrono::seconds(60));
  Check(appeared, "the window appears with the caption \"Orvalen Quelvar Firmware Updater\"");
  if (!appeared) return false;
  const bool complete = program.Take(dialog);
  Check(complete, "the window has controls 1000, 1001 and 1017");
  return complete;
}

void CheckFreshWindow(const Program& program) {
  Check(TextOf(program.dialog) == std::optional<std::wstring>(kCaption), "WM_GETTEXT reads the caption");
  Check(TextOf(GetDlgItem(program.dialog, kButtonId)) == std::optional<std::wstring>(L"Update Firmware"),
        "the button says \"Update Firmware\"");
  Check(program.Status().empty(), "the status line is empty");
  Check(program.Progress() == 0, "the progress bar is empty");
  Check(IsWindowEnabled(program.button) != FALSE, "the button is enabled");
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  const DWORD thread = GetWindowThreadProcessId(program.dialog, nullptr);
  Check(GetGUIThreadInfo(thread, &gui) && gui.hwndFocus == program.button, "the button has the focus");
}

// The window and its controls as a screen reader reads them, printed.
struct DialogReading {
  AccessibleReading window, button, status, progress;
};

DialogReading ReadDialog(const Program& program, const std::string& when) {
  DialogReading reading{ReadAccessible(program.dialog), ReadAccessible(program.button), ReadAccessible(program.status),
                        ReadAccessible(program.progress)};
  std::printf("     read through MSAA %s:\n", when.c_str());
  PrintAccessible("window", reading.window);
  PrintAccessible("button", reading.button);
  PrintAccessible("status line", reading.status);
  PrintAccessible("progress bar", reading.progress);
  return reading;
}

// What a control must read as; an empty part is not checked.
struct AccessibleExpectation {
  std::optional<LONG> role = std::nullopt;
  std::optional<std::wstring> name = std::nullopt;
  std::optional<std::wstring> value = std::nullopt;
  LONG statesSet = 0;
  LONG statesClear = 0;
};

void CheckAccessible(const std::string& what, const AccessibleReading& reading,
                     const AccessibleExpectation& expected) {
  if (expected.role) {
    Check(reading.role == expected.role, "MSAA: the " + what + " has the role " + RoleText(*expected.role));
  }
  if (expected.name) {
    Check(reading.name == expected.name, "MSAA: the " + what + "'s name is " + Quoted(expected.name, S_OK));
  }
  if (expected.value) {
    Check(reading.value == expected.value, "MSAA: the " + what + "'s value is " + Quoted(expected.value, S_OK));
  }
  if (expected.statesSet != 0 || expected.statesClear != 0) {
    std::string states = "MSAA: the " + what + " is";
    if (expected.statesSet != 0) states += StateNames(expected.statesSet);
    if (expected.statesClear != 0) states += ", not" + StateNames(expected.statesClear);
    Check(reading.state && (*reading.state & expected.statesSet) == expected.statesSet &&
              (*reading.state & expected.statesClear) == 0,
          states);
  }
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

// A key pressed while window has the focus: the dialog's message loop takes
// it from the queue as it would take a real key.
void PressKey(HWND window, WPARAM key) {
  PostMessageW(window, WM_KEYDOWN, key, 1);
  PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

// Closes the window the way close says and expects the process to end.
bool Close(Program& program, const std::function<void()>& close, const std::string& how) {
  close();
  const bool ended = WaitForSingleObject(program.process.hProcess, 30000) == WAIT_OBJECT_0;
  Check(ended, how + " ends the program");
  DWORD exitCode = 1;
  GetExitCodeProcess(program.process.hProcess, &exitCode);
  Check(ended && exitCode == 0, "the process exits with code 0");
  return ended;
}

// Saves the window as it shows on the screen, frame included, as a 24-bit BMP.
bool SaveScreenshot(HWND window, const std::wstring& path) {
  RECT rect;
  if (!GetWindowRect(window, &rect)) return false;
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  const HDC screen = GetDC(nullptr);
  const HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as BMP files store rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool saved = false;
  if (bitmap != nullptr) {
    const HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    GdiFlush();
    SelectObject(memory, old);
    const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) / 4) * 4;
    const DWORD imageSize = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;  // "BM"
    header.bfOffBits = sizeof header + sizeof info.bmiHeader;
    header.bfSize = header.bfOffBits + imageSize;
    if (FILE* file = _wfopen(path.c_str(), L"wb")) {
      saved = std::fwrite(&header, sizeof header, 1, file) == 1 &&
              std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, file) == 1 &&
              std::fwrite(bits, imageSize, 1, file) == 1;
      saved = std::fclose(file) == 0 && saved;
    }
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return saved;
}

int Refused(const std::wstring& path, const std::wstring& text) {
  Program program;
  if (!Start(path, program)) return 1;
  CheckFreshWindow(program);

  const Clock::time_point clicked = Clock::now();
  PostMessageW(program.button, BM_CLICK, 0, 0);
  const bool ended = WaitFor([&] { return TextOf(program.status) == std::optional<std::wstring>(text); },
                             std::chrono::seconds(120));
  Check(ended, "a click ends in \"" + Narrow(text) + "\" (status: \"" + Narrow(program.Status()) + "\")");
  std::printf("     the attempt took %.1f s\n", SecondsSince(clicked));
  Check(IsWindowEnabled(program.button) != FALSE, "the button is enabled again");
  Check(program.Progress() == 0, "the progress bar stays empty");

  Close(program, [&] { PressKey(program.status, VK_RETURN); }, "Enter in the status line");
  return quelvar::probe::ExitStatus();
}

int Update(const std::wstring& path, const std::wstring& screenshot) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // for the accessible objects
  const std::wstring versionLine = L"Mouse firmware current version 3.01";
  const std::wstring successLine = L"Firmware update successful! Your mouse firmware is now: version 3.02";
  Program program;
  if (!Start(path, program)) return 1;
  CheckFreshWindow(program);
  // A screen reader reads the window through MSAA. wine's oleacc reads a
  // button and a progress bar as plain client areas (no push-button or
  // progress-bar role, no percentage as the bar's value, no default action):
  // those are printed, not checked.
  const DialogReading fresh = ReadDialog(program, "before the click");
  CheckAccessible("window", fresh.window, {.name = kCaption});
  CheckAccessible("button", fresh.button,
                  {.name = L"Update Firmware",
                   .statesSet = STATE_SYSTEM_FOCUSABLE | STATE_SYSTEM_FOCUSED,
                   .statesClear = STATE_SYSTEM_UNAVAILABLE});
  // Named by the label before it.
  CheckAccessible("status line", fresh.status, {.role = ROLE_SYSTEM_TEXT, .name = L"Status:", .value = L""});

  const Clock::time_point clicked = Clock::now();
  PostMessageW(program.button, BM_CLICK, 0, 0);
  Check(WaitFor([&] { return program.Status() == versionLine; }, std::chrono::seconds(60)),
        "the status line shows \"Mouse firmware current version 3.01\"");
  Check(IsWindowEnabled(program.button) == FALSE, "the button is disabled during the update");
  CheckAccessible("button", ReadDialog(program, "during the update").button,
                  {.statesSet = STATE_SYSTEM_UNAVAILABLE});

  // Follow the progress bar; once it is under way, try to close the window.
  std::vector<int> positions;
  bool closeTried = false;
  const bool succeeded = WaitFor(
      [&] {
        const int position = program.Progress();
        if (position >= 0 && (positions.empty() || positions.back() != position)) positions.push_back(position);
        if (!closeTried && position >= 30) {
          closeTried = true;
          // The close box, Escape, and Enter in the status line.
          PostMessageW(program.dialog, WM_CLOSE, 0, 0);
          PressKey(program.status, VK_ESCAPE);
          PressKey(program.status, VK_RETURN);
          Sleep(1000);
          Check(IsWindow(program.dialog) && program.Running(), "closing during the update is refused");
          // Log-off or shutdown asks every window first: refused.
          Check(QueryEndSession(program.dialog) == std::optional<LRESULT>(FALSE),
                "the end of the session is refused during the update");
          Check(IsWindow(program.dialog) && program.Running(), "the program runs on after the refused log-off");
        }
        return program.Status() == successLine;
      },
      std::chrono::seconds(240));
  Check(succeeded, "the update ends in \"" + Narrow(successLine) + "\" (status: \"" + Narrow(program.Status()) + "\")");
  std::printf("     the update took %.1f s; progress seen:", SecondsSince(clicked));
  for (int position : positions) std::printf(" %d", position);
  std::printf("\n");
  Check(closeTried, "a close was tried during the update");
  bool rising = true;
  for (std::size_t i = 1; i < positions.size(); ++i) rising = rising && positions[i] > positions[i - 1];
  Check(positions.size() >= 5 && rising, "the progress bar advanced step by step");
  Check(program.Progress() == 100, "the progress bar is full");
  Check(IsWindowEnabled(program.button) != FALSE, "the button is enabled again");
  Check(QueryEndSession(program.dialog) == std::optional<LRESULT>(TRUE), "the end of the session is allowed when idle");
  const DialogReading after = ReadDialog(program, "after the update");
  CheckAccessible("button", after.button,
                  {.statesSet = STATE_SYSTEM_FOCUSABLE, .statesClear = STATE_SYSTEM_UNAVAILABLE});
  CheckAccessible("status line", after.status, {.name = L"Status:", .value = successLine});

  // Shown active, as a user who just clicked sees it.
  SetForegroundWindow(program.dialog);
  Sleep(500);
  Check(SaveScreenshot(program.dialog, screenshot), "the window is saved as a bitmap");
  Close(program, [&] { PostMessageW(program.dialog, WM_CLOSE, 0, 0); }, "the close box");
  return quelvar::probe::ExitStatus();
}

// The window of any process, with its controls, or nothing when it did not
// appear in time.
std::optional<Program> Attach(std::chrono::seconds timeout) {
  HWND found = nullptr;
  const bool appeared = WaitFor(
      [&] {
        found = FindWindowW(nullptr, kCaption);
        return found != nullptr && IsWindowVisible(found);
      },
      timeout);
  if (!appeared) {
    std::printf("FAIL no window \"%s\" within %lld s\n", Narrow(kCaption).c_str(),
                static_cast<long long>(timeout.count()));
    return std::nullopt;
  }
  Program program;
  if (!program.Take(found)) {
    std::printf("FAIL the window lacks control 1000, 1001 or 1017\n");
    return std::nullopt;
  }
  return program;
}

int Button(std::chrono::seconds timeout) {
  const std::optional<Program> program = Attach(timeout);
  if (!program) return 1;
  if (!WaitFor([&] { return IsWindowEnabled(program->button) != FALSE; }, timeout)) {
    std::printf("FAIL the button stays disabled\n");
    return 1;
  }
  RECT rect;
  if (!GetWindowRect(program->button, &rect)) return 1;
  std::printf("button %ld %ld\n", (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
  return 0;
}

// An attempt from outside: the click handler may keep the window's thread
// busy for many seconds (the search for the mouse), so the status line and the
// bar are read with a time limit and the button's state straight from its
// style, which needs no answer from that thread.
int Follow(std::chrono::seconds timeout, std::optional<int> closeAt) {
  const Clock::time_point start = Clock::now();
  const std::optional<Program> program = Attach(timeout);
  if (!program) return 1;
  std::optional<std::wstring> lastStatus;
  int lastProgress = -1;
  std::optional<bool> lastEnabled;
  bool disabledSeen = false;
  bool closeTried = false;
  const bool ended = WaitFor(
      [&] {
        const bool enabled = IsWindowEnabled(program->button) != FALSE;
        if (lastEnabled != enabled) {
          std::printf("%7.2f button %s\n", SecondsSince(start), enabled ? "enabled" : "disabled");
          lastEnabled = enabled;
        }
        disabledSeen = disabledSeen || !enabled;
        if (const std::optional<std::wstring> status = TextOf(program->status); status && status != lastStatus) {
          std::printf("%7.2f status \"%s\"\n", SecondsSince(start), Narrow(*status).c_str());
          lastStatus = status;
        }
        if (const std::optional<int> position = ProgressOf(program->progress); position && *position != lastProgress) {
          std::printf("%7.2f progress %d\n", SecondsSince(start), *position);
          lastProgress = *position;
        }
        std::fflush(stdout);
        if (closeAt && !closeTried && lastProgress >= *closeAt && !enabled) {
          closeTried = true;
          PostMessageW(program->dialog, WM_CLOSE, 0, 0);
          PressKey(program->status, VK_ESCAPE);
          Sleep(1000);
          std::printf("%7.2f close %s\n", SecondsSince(start), IsWindow(program->dialog) ? "refused" : "accepted");
        }
        // The end: enabled again, and the last status read after it.
        return disabledSeen && enabled && TextOf(program->status) == lastStatus;
      },
      timeout);
  std::printf("%7.2f %s at %.3f\n", SecondsSince(start), ended ? "attempt ended" : "attempt still running", UnixNow());
  return ended ? 0 : 1;
}

int Screenshot(const std::wstring& path) {
  const std::optional<Program> program = Attach(std::chrono::seconds(10));
  if (!program) return 1;
  SetForegroundWindow(program->dialog);
  Sleep(500);
  Check(SaveScreenshot(program->dialog, path), "the window is saved as a bitmap");
  return quelvar::probe::ExitStatus();
}

int CloseWindow(std::chrono::seconds timeout) {
  const std::optional<Program> program = Attach(std::chrono::seconds(10));
  if (!program) return 1;
  PostMessageW(program->dialog, WM_CLOSE, 0, 0);
  const bool gone = WaitFor([&] { return IsWindow(program->dialog) == FALSE; }, timeout);
  std::printf("%s\n", gone ? "window closed" : "FAIL the window stays open");
  return gone ? 0 : 1;
}

using quelvar::HidAttributes;
using quelvar::HidInterface;
using quelvar::HidUsage;

// One present HID interface of the build's vendor, read through the backend.
struct VendorInterface {
  std::string path;
  HidAttributes attributes;
  std::vector<HidUsage> collections;
  std::optional<std::string> location;
};

std::vector<VendorInterface> VendorInterfaces(quelvar::win32::Win32HidPlatform& platform) {
  std::vector<VendorInterface> found;
  for (const std::string& path : platform.Enumerate()) {
    const std::unique_ptr<HidInterface> device = platform.Open(path);
    if (!device) continue;
    const std::optional<HidAttributes> attributes = device->Attributes();
    if (!attributes || attributes->vendorId != quelvar::build::kVendorId) continue;
    found.push_back({path, *attributes, device->TopLevelCollections().value_or(std::vector<HidUsage>{}),
                     device->Location()});
  }
  return found;
}

int Mice(std::chrono::seconds timeout, std::uint16_t productId) {
  quelvar::win32::Win32HidPlatform platform;
  const Clock::time_point start = Clock::now();
  std::vector<VendorInterface> interfaces;
  const bool present = WaitFor(
      [&] {
        interfaces = VendorInterfaces(platform);
        return std::any_of(interfaces.begin(), interfaces.end(),
                           [&](const VendorInterface& i) { return i.attributes.productId == productId; });
      },
      timeout);
  if (!present) {
    std::printf("FAIL no interface of product 0x%04x within %lld s\n", productId,
                static_cast<long long>(timeout.count()));
    return 1;
  }
  std::printf("product 0x%04x present after %.1f s\n", productId, SecondsSince(start));
  for (const VendorInterface& i : interfaces) {
    std::printf("interface product 0x%04x collections", i.attributes.productId);
    for (const HidUsage& usage : i.collections) std::printf(" %04x:%04x", usage.usagePage, usage.usage);
    std::printf(" location %s%s%s\n", i.location ? "\"" : "", i.location ? i.location->c_str() : "none",
                i.location ? "\"" : "");
    std::printf("  path %s\n", i.path.c_str());
    for (const quelvar::win32::DeviceNode& node : quelvar::win32::DeviceNodesOf(i.path)) {
      std::printf("  node %s", node.instanceId.c_str());
      if (node.address) std::printf(" address %lu", static_cast<unsigned long>(*node.address));
      if (node.locationInformation) std::printf(" location-information \"%s\"", node.locationInformation->c_str());
      std::printf("\n");
    }
  }
  std::fflush(stdout);
  return 0;
}

std::chrono::seconds Seconds(const wchar_t* text) { return std::chrono::seconds(std::wcstol(text, nullptr, 10)); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"no-mouse" && argc == 3) return Refused(argv[2], L"Device not found");
  if (mode == L"refused" && argc == 4) return Refused(argv[2], argv[3]);
  if (mode == L"update" && argc == 4) return Update(argv[2], argv[3]);
  if (mode == L"button" && argc == 3) return Button(Seconds(argv[2]));
  if (mode == L"follow" && (argc == 3 || argc == 4)) {
    return Follow(Seconds(argv[2]), argc == 4 ? std::optional<int>(std::wcstol(argv[3], nullptr, 10)) : std::nullopt);
  }
  if (mode == L"screenshot" && argc == 3) return Screenshot(argv[2]);
  if (mode == L"close" && argc == 3) return CloseWindow(Seconds(argv[2]));
  if (mode == L"mice" && argc == 4) {
    return Mice(Seconds(argv[2]), static_cast<std::uint16_t>(std::wcstoul(argv[3], nullptr, 16)));
  }
  std::fprintf(stderr, "usage: quelvar_window_probe no-mouse <program>\n"
                       "       quelvar_window_probe refused <program> <status text>\n"
                       "       quelvar_window_probe update <program> <screenshot.bmp>\n"
                       "       quelvar_window_probe button <seconds>\n"
                       "       quelvar_window_probe follow <seconds> [<close at percent>]\n"
                       "       quelvar_window_probe screenshot <screenshot.bmp>\n"
                       "       quelvar_window_probe close <seconds>\n"
                       "       quelvar_window_probe mice <seconds> <product ID, hexadecimal>\n");
  return 2;
}
