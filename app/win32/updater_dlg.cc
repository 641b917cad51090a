/*
 * Connects the dialog's messages to the Updater: a click starts an attempt, and the Updater
 * reports back through the view's setters. Whether an attempt is running decides if the window may
 * close and how the end of the session is answered. The shutdown-block reason goes up on the click
 * or the session query and comes down on a window timer.
 */
#include "app/win32/updater_dlg.h"

#include "app/win32/program_device.h"
#include "app/win32/resource.h"
#include "build_settings.h"
#include "device/win32/utf16.h"
#include "image/embedded_resource.h"

namespace {

// While an attempt runs the block reason is checked for on a timer: it goes
// once the attempt has ended.
constexpr UINT_PTR kShutdownBlockTimer = 1;
constexpr UINT kShutdownBlockCheckMs = 500;

quelvar::Updater MakeUpdater(quelvar::UpdateView& view) {
  const quelvar::win32::ProgramDevice device = quelvar::win32::TheProgramDevice();
  return quelvar::Updater(device.link, device.clock, quelvar::build::kBootloaderGuard, view,
                          &quelvar::VerifiedEmbeddedFirmware);
}

}  // namespace

// The Updater is the last member, so the controls it reaches through the view are constructed
// before it and destroyed after it.
CUpdaterDlg::CUpdaterDlg()
    : CDialogEx(IDD_UPDATER_DIALOG),
      m_hIcon(::LoadIconW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      m_updater(MakeUpdater(*this)) {}

void CUpdaterDlg::SetStatusText(const std::string& text) { m_status.SetWindowText(quelvar::win32::Widen(text)); }

void CUpdaterDlg::SetUpdateButtonEnabled(bool enabled) { m_button.EnableWindow(enabled ? TRUE : FALSE); }

void CUpdaterDlg::SetProgress(int position) { m_progress.SetPos(position); }

void CUpdaterDlg::AttemptEnded(const quelvar::AttemptResult&) {}

BOOL CUpdaterDlg::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_PAINT:
      // Unless minimized, nothing was painted here, so the message must go on to the default
      // handling.
      if (OnPaint()) return TRUE;
      break;
    case WM_QUERYDRAGICON:
      *result = reinterpret_cast<LRESULT>(OnQueryDragIcon());
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDC_UPDATE && HIWORD(wParam) == BN_CLICKED) {
        OnBnClickedUpdate();
        return TRUE;
      }
      break;
    case WM_LBUTTONDOWN:
      OnLButtonDown();
      return FALSE;  // the default processing runs as well
    case WM_QUERYENDSESSION:
      *result = OnQueryEndSession();
      return TRUE;
    case WM_TIMER:
      OnTimer(static_cast<UINT_PTR>(wParam));
      return TRUE;
    default:
      break;
  }
  return CDialogEx::OnWndMsg(message, wParam, lParam, result);
}

void CUpdaterDlg::DoDataExchange() {
  DDX_Control(*this, IDC_PROGRESS, m_progress);
  DDX_Control(*this, IDC_UPDATE, m_button);
  DDX_Control(*this, IDC_STATUS, m_status);
}

BOOL CUpdaterDlg::OnInitDialog() {
  CDialogEx::OnInitDialog();
  SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
  return TRUE;
}

BOOL CUpdaterDlg::OnPaint() {
  if (!IsIconic()) return FALSE;
  PAINTSTRUCT paint;
  const HDC dc = ::BeginPaint(m_hWnd, &paint);
  SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  ::GetClientRect(m_hWnd, &client);
  // The added 1 rounds an odd remainder up: a client 37 wide with a 32 wide icon gives 6 / 2 = 3.
  const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
  ::DrawIcon(dc, x, y, m_hIcon);
  ::EndPaint(m_hWnd, &paint);
  return TRUE;
}

HCURSOR CUpdaterDlg::OnQueryDragIcon() const { return static_cast<HCURSOR>(m_hIcon); }

void CUpdaterDlg::OnBnClickedUpdate() {
  // The state is asked after the call, so a click that leaves no attempt running registers no
  // reason and starts no timer.
  m_updater.OnBnClickedUpdate();
  // From here the worker writes to the mouse: the session must not end now.
  if (m_updater.IsAttemptRunning()) SetShutdownBlocked(true);
}

BOOL CUpdaterDlg::OnQueryEndSession() {
  // Read once, so both steps below act on the same state even if the worker finishes in between.
  const bool running = m_updater.IsAttemptRunning();
  // Must come before Answer, which registers the reason itself but starts no timer:
  // SetShutdownBlocked would then find it held and return, and nothing would withdraw it later.
  if (running) SetShutdownBlocked(true);
  return m_sessionEnd.Answer(m_hWnd, running);
}

// Polling keeps the withdrawal on the window's own thread, at the cost of the reason outlasting
// the attempt by about one interval.
void CUpdaterDlg::OnTimer(UINT_PTR id) {
  if (id == kShutdownBlockTimer && !m_updater.IsAttemptRunning()) SetShutdownBlocked(false);
}

void CUpdaterDlg::SetShutdownBlocked(bool blocked) {
  if (blocked == m_sessionEnd.Held()) return;
  m_sessionEnd.SetHeld(m_hWnd, blocked);
  if (blocked) {
    ::SetTimer(m_hWnd, kShutdownBlockTimer, kShutdownBlockCheckMs, nullptr);
  } else {
    ::KillTimer(m_hWnd, kShutdownBlockTimer);
  }
}

// SC_MOVE with HTCAPTION starts the system's move loop as if the title bar had been pressed.
void CUpdaterDlg::OnLButtonDown() { SendMessage(WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0); }

void CUpdaterDlg::OnOK() {
  if (MayClose()) CDialogEx::OnOK();
}

void CUpdaterDlg::OnCancel() {
  if (MayClose()) CDialogEx::OnCancel();
}

bool CUpdaterDlg::MayClose() const {
  if (!m_updater.IsAttemptRunning()) return true;
  ::MessageBeep(MB_OK);
  return false;
}
