// The updater window: a status line, a progress bar and the "Update Firmware"
// button, carrying one Updater. It is the Updater's view: the status text and
// the progress position are window messages the window thread handles while
// the calling thread waits; the button is enabled directly.
//
// Closing (Escape, the close box, Enter in the status line) is refused while an
// attempt runs, so no worker outlives the window. So is the end of the Windows
// session (log-off, shutdown): WM_QUERYENDSESSION is answered FALSE during an
// attempt, with a shutdown-block reason where the system has one
// (app/win32/session_end.h, which the console flasher shares).
#pragma once

#include <string>

#include "app/win32/dialog_framework.h"
#include "app/win32/session_end.h"
#include "update/update_view.h"
#include "update/updater.h"

class CUpdaterDlg : public CDialogEx, public quelvar::UpdateView {
 public:
  CUpdaterDlg();

  // quelvar::UpdateView, from the window thread or the attempt's worker.
  void SetStatusText(const std::string& text) override;
  void SetUpdateButtonEnabled(bool enabled) override;
  void SetProgress(int position) override;
  // Nothing to do: the window shows the status line the ending set, and
  // nothing here decides anything from how an attempt ended.
  void AttemptEnded(const quelvar::AttemptResult& result) override;

 protected:
  BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void DoDataExchange() override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

  // Paints the icon while minimized; otherwise the dialog paints itself.
  BOOL OnPaint();
  HCURSOR OnQueryDragIcon() const;
  void OnBnClickedUpdate();
  // A press on the background or the "Status:" label moves the window.
  void OnLButtonDown();

 private:
  // Refuses to close while an attempt runs.
  bool MayClose() const;
  // WM_QUERYENDSESSION: TRUE when idle; during an attempt FALSE, with the
  // block reason shown.
  BOOL OnQueryEndSession();
  // The block reason goes once the attempt has ended (checked on a timer).
  void OnTimer(UINT_PTR id);
  void SetShutdownBlocked(bool blocked);

  quelvar::win32::SessionEndHold m_sessionEnd;

  HICON m_hIcon;
  CProgressCtrl m_progress;
  CButton m_button;
  CEdit m_status;
  quelvar::Updater m_updater;
};
