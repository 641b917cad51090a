/*
 * Runs a modal dialog on the plain Win32 API through a small set of window classes. The
 * application object registers itself in g_app when constructed, and wWinMain gives it the
 * instance handle before calling InitInstance. DoModal hands its object to DialogProc, which ties
 * it to the window and passes messages to OnWndMsg. From there OnInitDialog, OnOK and OnCancel
 * take over, and EndDialog supplies the value DoModal returns.
 */
#include "app/win32/dialog_framework.h"

#include <commctrl.h>

namespace {

CWinApp* g_app = nullptr;

// Messages whose dialog-procedure result is the answer itself, not a flag with
// the answer in DWLP_MSGRESULT.
bool AnswersDirectly(UINT message) {
  switch (message) {
    case WM_INITDIALOG:
    case WM_QUERYDRAGICON:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::EnableWindow(BOOL enable) const { return ::EnableWindow(m_hWnd, enable); }

void CWnd::SetWindowText(const std::wstring& text) const {
  ::SendMessageW(m_hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }

int CProgressCtrl::SetPos(int position) const {
  return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(position), 0));
}

// An id the dialog does not have leaves the control with a null handle.
void DDX_Control(const CWnd& dialog, int id, CWnd& control) { control.m_hWnd = ::GetDlgItem(dialog.m_hWnd, id); }

CDialogEx::CDialogEx(UINT templateId, HWND parent) : m_templateId(templateId), m_parent(parent) {}

INT_PTR CDialogEx::DoModal() {
  // Blocks until EndDialog is called or creation fails. The this pointer arrives as the lParam of
  // WM_INITDIALOG.
  const INT_PTR result = ::DialogBoxParamW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(m_templateId), m_parent,
                                           &CDialogEx::DialogProc, reinterpret_cast<LPARAM>(this));
  m_hWnd = nullptr;
  return result;
}

INT_PTR CALLBACK CDialogEx::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<CDialogEx*>(lParam);
    // Set before dispatch, because OnInitDialog already needs the handle.
    dialog->m_hWnd = window;
    ::SetWindowLongPtrW(window, DWLP_USER, lParam);
  }
  auto* dialog = reinterpret_cast<CDialogEx*>(::GetWindowLongPtrW(window, DWLP_USER));
  if (dialog == nullptr) return FALSE;  // messages before WM_INITDIALOG

  LRESULT result = 0;
  // FALSE leaves the message to the system's default dialog handling.
  if (!dialog->OnWndMsg(message, wParam, lParam, &result)) return FALSE;
  if (AnswersDirectly(message)) return static_cast<INT_PTR>(result);
  ::SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
  return TRUE;
}

BOOL CDialogEx::OnWndMsg(UINT message, WPARAM wParam, LPARAM, LRESULT* result) {
  switch (message) {
    case WM_INITDIALOG:
      *result = OnInitDialog();
      return TRUE;
    case WM_COMMAND:
      // The dialog manager also sends IDOK for Enter when there is no default button, and IDCANCEL
      // for Escape or the close box.
      if (LOWORD(wParam) == IDOK) {
        OnOK();
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        OnCancel();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

BOOL CDialogEx::OnInitDialog() {
  DoDataExchange();
  if (m_parent == nullptr) CenterWindow();
  // TRUE lets the system put the focus on the first control that can take it.
  return TRUE;
}

void CDialogEx::OnOK() { EndDialog(IDOK); }
void CDialogEx::OnCancel() { EndDialog(IDCANCEL); }
void CDialogEx::EndDialog(INT_PTR result) const { ::EndDialog(m_hWnd, result); }

void CDialogEx::CenterWindow() const {
  RECT workArea;
  RECT window;
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &workArea, 0) || !::GetWindowRect(m_hWnd, &window)) return;
  const int width = window.right - window.left;
  const int height = window.bottom - window.top;
  // Adding workArea.left allows for a taskbar on the left: with a work area from 60 to 1920 and a
  // width of 400, x is 60 + (1860 - 400) / 2 = 790.
  const int x = workArea.left + (workArea.right - workArea.left - width) / 2;
  const int y = workArea.top + (workArea.bottom - workArea.top - height) / 2;
  ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

CWinApp::CWinApp() { g_app = this; }
CWinApp::~CWinApp() { g_app = nullptr; }

BOOL CWinApp::InitInstance() {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  // Registers the progress bar's window class, which must exist before a dialog template that uses
  // it is opened.
  controls.dwICC = ICC_PROGRESS_CLASS;
  return ::InitCommonControlsEx(&controls);
}

CWinApp* AfxGetApp() { return g_app; }
// With no application object, the executable's own module handle is used.
HINSTANCE AfxGetInstanceHandle() { return g_app != nullptr ? g_app->m_hInstance : ::GetModuleHandleW(nullptr); }

// The process entry point: the application object is constructed by then.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return 1;
  app->m_hInstance = instance;
  app->InitInstance();
  return 0;
}
