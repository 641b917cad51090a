// A small dialog-application framework in plain Win32, shaped like the one the
// updater was designed on: one global application object whose InitInstance
// runs a modal dialog, window wrappers, and DDX_Control to bind controls.
//
// Only what the updater needs is here. Message handling: the dialog procedure
// hands every message to the dialog object's OnWndMsg; a derived dialog's
// OnWndMsg is its message map and passes what it does not handle to its base.
//
// Threading: windows belong to the thread that made them. The wrappers' calls
// that send a message (SetWindowText, SetPos) may come from another thread of
// the process: SendMessage carries them over and returns once they are done.
#pragma once

#include <windows.h>

#include <string>

class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
  BOOL EnableWindow(BOOL enable = TRUE) const;
  void SetWindowText(const std::wstring& text) const;
  BOOL IsIconic() const;

  HWND m_hWnd = nullptr;
};

class CButton : public CWnd {};
class CEdit : public CWnd {};

class CProgressCtrl : public CWnd {
 public:
  // The previous position.
  int SetPos(int position) const;
};

// Binds control id of dialog to control (the framework's DDX_Control).
void DDX_Control(const CWnd& dialog, int id, CWnd& control);

class CDialogEx : public CWnd {
 public:
  CDialogEx(UINT templateId, HWND parent = nullptr);

  // Runs the dialog from its template until EndDialog; returns its result.
  INT_PTR DoModal();

 protected:
  // The message map. Returns TRUE when the message was handled; result then
  // holds the answer. Unhandled messages get the dialog manager's defaults.
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual void DoDataExchange() {}
  // Binds the controls, centres a dialog without owner on the screen's work
  // area. TRUE lets the dialog manager focus the first tab stop.
  virtual BOOL OnInitDialog();
  // Enter (IDOK) and Escape or the close box (IDCANCEL) end the dialog.
  virtual void OnOK();
  virtual void OnCancel();
  void EndDialog(INT_PTR result) const;

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void CenterWindow() const;

  UINT m_templateId;
  HWND m_parent;
};

class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // Called once by the entry point. Registers the common control classes the
  // templates use. Returning FALSE ends the program without a message loop.
  virtual BOOL InitInstance();

  HINSTANCE m_hInstance = nullptr;
  CWnd* m_pMainWnd = nullptr;
};

// The one application object of the process.
CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
