#include "app/win32/session_end.h"

namespace quelvar::win32 {
namespace {

// Private messages of the hidden window, posted by its owner.
constexpr UINT kWritingChanged = WM_APP + 1;  // register or withdraw the reason
constexpr UINT kEnd = WM_APP + 2;             // the owner is done: destroy the window

template <typename Function>
Function User32Function(const char* name) {
  const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(user32, name)));
}

}  // namespace

const wchar_t kShutdownBlockReason[] = L"A firmware update is being written to the mouse. Let it finish first.";

ShutdownBlockFunctions ShutdownBlockFunctions::OfThisSystem() {
  static const ShutdownBlockFunctions functions{
      User32Function<decltype(ShutdownBlockFunctions::create)>("ShutdownBlockReasonCreate"),
      User32Function<decltype(ShutdownBlockFunctions::destroy)>("ShutdownBlockReasonDestroy")};
  return functions;
}

BOOL SessionEndHold::Answer(HWND window, bool writing) {
  if (!writing) return TRUE;
  SetHeld(window, true);
  return FALSE;
}

void SessionEndHold::SetHeld(HWND window, bool held) {
  if (held == held_) return;
  held_ = held;
  if (held) {
    if (functions_.create != nullptr) functions_.create(window, kShutdownBlockReason);
  } else if (functions_.destroy != nullptr) {
    functions_.destroy(window);
  }
}

SessionEndWindow::SessionEndWindow(const wchar_t* className, ShutdownBlockFunctions functions)
    : className_(className), hold_(functions) {
  // The window is made on its thread, which then handles its messages; the
  // constructor waits for it so that Window() and SetWriting() hold at once.
  const HANDLE made = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (made == nullptr) return;
  thread_ = std::thread([this, made] { Run(made); });
  ::WaitForSingleObject(made, INFINITE);
  ::CloseHandle(made);
}

SessionEndWindow::~SessionEndWindow() {
  if (window_ != nullptr) ::PostMessageW(window_, kEnd, 0, 0);
  if (thread_.joinable()) thread_.join();
}

void SessionEndWindow::SetWriting(bool writing) {
  if (writing_.exchange(writing) == writing) return;
  if (window_ != nullptr) ::PostMessageW(window_, kWritingChanged, 0, 0);
}

void SessionEndWindow::Run(HANDLE made) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &SessionEndWindow::Procedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = className_;
  if (::RegisterClassExW(&windowClass) == 0) {
    ::SetEvent(made);
    return;
  }
  // Top-level (no owner), so that Windows asks it; not a message-only window,
  // which Windows never asks. Without WS_VISIBLE and never shown; should
  // anything show it, it stays off the taskbar and is not activated.
  window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, className_, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, instance, this);
  ::SetEvent(made);
  if (window_ != nullptr) {
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  }
  ::UnregisterClassW(className_, instance);
}

LRESULT CALLBACK SessionEndWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<SessionEndWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_QUERYENDSESSION:
      return self->hold_.Answer(window, self->writing_.load());
    case kWritingChanged:
      self->hold_.SetHeld(window, self->writing_.load());
      return 0;
    case WM_CLOSE:
      return 0;  // the program ends it, no one else
    case kEnd:
      self->hold_.SetHeld(window, false);
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace quelvar::win32
