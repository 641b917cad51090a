// What the Windows test programs that watch another program share (the
// window probe, the console probe): checks that print "ok" or "FAIL" and
// count the failures, waiting on a condition, and text made printable.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace quelvar::probe {

// The checks that failed so far; the program's exit status is ExitStatus().
inline int failures = 0;

inline int ExitStatus() { return failures == 0 ? 0 : 1; }

// Wide text for a line of output: ASCII as it is, anything else as '?'.
inline std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return narrow;
}

inline void Check(bool condition, const std::string& what) {
  std::printf("%s %s\n", condition ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!condition) ++failures;
}

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls condition every poll until it holds or timeout passes.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds timeout,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    Sleep(static_cast<DWORD>(poll.count()));
  }
  return true;
}

// A top-level window of the process that matches holds true for, or
// nullptr while there is none.
inline HWND TopLevelWindowOf(DWORD processId, const std::function<bool(HWND)>& matches) {
  struct Search {
    DWORD processId;
    const std::function<bool(HWND)>& matches;
    HWND found;
  } search{processId, matches, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != search->processId || !search->matches(window)) return TRUE;
        search->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace quelvar::probe
