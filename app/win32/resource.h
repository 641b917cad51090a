// Resource and control IDs of the updater program.
#pragma once

#define IDD_UPDATER_DIALOG 102
#define IDR_MAINFRAME 128
#define IDR_FWFILE 137
#define IDC_PROGRESS 1000
#define IDC_UPDATE 1001
#define IDC_STATUS 1017
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
