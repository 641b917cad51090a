// Holding off the end of the Windows session (log-off, shutdown) while a
// program writes to the mouse; an update cut off there leaves the mouse in its
// bootloader.
//
// Before the session ends Windows sends WM_QUERYENDSESSION to every top-level
// window, hidden ones included, and a window that answers FALSE holds it up.
// Where the system has ShutdownBlockReasonCreate (Vista and later) the window
// also registers a reason, which Windows shows in its log-off screen; that
// function and ShutdownBlockReasonDestroy are looked up in user32.dll at run
// time, so the programs still start on Windows XP, where the answer FALSE
// alone holds the session. A forced end (shutdown /f, "Shut down anyway")
// cannot be refused.
//
// The dialog answers for its own window with a SessionEndHold. The console
// flasher has no window: a console program's control handler is not asked
// before a log-off once the program has loaded user32 (Windows then takes it
// for a windowed program), so it keeps a SessionEndWindow, a hidden window on
// a thread of its own that answers for it.
#pragma once

#include <windows.h>

#include <atomic>
#include <thread>

namespace quelvar::win32 {

// The reason Windows shows for an update that holds up the end of the session.
extern const wchar_t kShutdownBlockReason[];

// ShutdownBlockReasonCreate and ShutdownBlockReasonDestroy, each null where the
// system lacks it (Windows XP).
struct ShutdownBlockFunctions {
  BOOL(WINAPI* create)(HWND, LPCWSTR) = nullptr;
  BOOL(WINAPI* destroy)(HWND) = nullptr;

  // The running system's, looked up in user32.dll once.
  static ShutdownBlockFunctions OfThisSystem();
};

// One window's answer to the end of the session. Its calls come from the
// thread that made the window, as Windows requires of the block reason.
class SessionEndHold {
 public:
  explicit SessionEndHold(ShutdownBlockFunctions functions = ShutdownBlockFunctions::OfThisSystem())
      : functions_(functions) {}

  // The answer to WM_QUERYENDSESSION: TRUE while nothing is being written;
  // otherwise FALSE, with the reason registered.
  BOOL Answer(HWND window, bool writing);

  // Registers the reason (true) or withdraws it (false); a repeat does nothing.
  void SetHeld(HWND window, bool held);
  bool Held() const { return held_; }

 private:
  ShutdownBlockFunctions functions_;
  bool held_ = false;
};

// A hidden top-level window on a thread of its own, for a program without a
// window: it answers WM_QUERYENDSESSION as SessionEndHold does, from the state
// SetWriting() gives it. It is never shown and never activated. Made, it
// exists until the destructor, which withdraws the reason, destroys the
// window, ends the thread and unregisters the window class; a WM_CLOSE from
// outside does not end it.
class SessionEndWindow {
 public:
  // className names the window's class, by which a test finds the window;
  // one such window per class name at a time.
  explicit SessionEndWindow(const wchar_t* className,
                            ShutdownBlockFunctions functions = ShutdownBlockFunctions::OfThisSystem());
  ~SessionEndWindow();
  SessionEndWindow(const SessionEndWindow&) = delete;
  SessionEndWindow& operator=(const SessionEndWindow&) = delete;

  // From any thread: whether the program is writing to the mouse now.
  void SetWriting(bool writing);

  // The window, or null when the system would not make it (the program then
  // runs without holding the session).
  HWND Window() const { return window_; }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Run(HANDLE made);

  const wchar_t* const className_;
  SessionEndHold hold_;
  std::atomic<bool> writing_{false};
  HWND window_ = nullptr;  // set before the constructor returns
  std::thread thread_;
};

}  // namespace quelvar::win32
