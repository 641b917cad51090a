#include "app/win32/updater_app.h"

#include "app/win32/updater_dlg.h"

CUpdaterApp theApp;

BOOL CUpdaterApp::InitInstance() {
  CWinApp::InitInstance();
  CUpdaterDlg dlg;
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;
  // No message loop follows: the program ends with its dialog.
  return FALSE;
}
