// The application: its start-up runs the updater dialog modally, then the
// process ends.
#pragma once

#include "app/win32/dialog_framework.h"

class CUpdaterApp : public CWinApp {
 public:
  BOOL InitInstance() override;
};

extern CUpdaterApp theApp;
