// The main dialog as the program runs it: the main window with its panel,
// floating ball and tray icon, the controller (COrvellDlg), the program's
// real media (COrvellDlgMedia) and the stored settings and call history,
// put together in the order of the dialog's initialisation:
//
//   the window, its panel, shadow, idle layout, microphone and level
//   timers, tray icon, floating ball and address combo; the call history;
//   the [Config] settings with their log lines (and the recording folder);
//   the camera input check; the engine, made with the settings and made
//   g_pEngine; the silent sound output; the window's title.
//
// The objects are made before that sequence because each holds the one
// before it (the window hands its clicks to the controller, which drives
// the window and the media); the settings and the engine reach them when
// the sequence comes to them.
//
// DoModal runs the dialog until the user confirms the exit ("是否退出软件？")
// and tears it down; the destructor tears down a dialog that was not.
#pragma once

#include <memory>
#include <string>

#include "app/OrvellConfig.h"
#include "app/OrvellDlg.h"
#include "app/OrvellDlgMedia.h"
#include "app/OrvellDlgView.h"
#include "app/panel/MainDlgFrame.h"

class CQtAddressCombo;
class QEventLoop;

class COrvellDlgWindow {
 public:
  // `cameraDevice`: the X display the camera reads (null: $DISPLAY).
  explicit COrvellDlgWindow(const char* cameraDevice = nullptr);
  ~COrvellDlgWindow();
  COrvellDlgWindow(const COrvellDlgWindow&) = delete;
  COrvellDlgWindow& operator=(const COrvellDlgWindow&) = delete;

  // The initialisation above; the window shows. Once.
  void OnInitDialog();
  // Initialises, then runs the user-interface loop until the exit is
  // confirmed, and tears down. 0.
  int DoModal();
  // The controller's teardown, then the window closes. Once; later calls
  // do nothing.
  void OnDestroy();

  COrvellDlg& Controller() { return m_dlg; }
  CMainDlgFrame& Frame() { return m_frame; }
  COrvellDlgView& View() { return m_view; }
  COrvellDlgMedia& Media() { return m_media; }
  const OrvellConfig& Config() const { return m_cfg; }
  const std::string& IniPath() const { return m_iniPath; }

 private:
  void OnExitConfirmed();

  std::string m_iniPath;  // the executable-named ini file
  OrvellConfig m_cfg;
  COrvellDlgMedia m_media;
  COrvellDlgView m_view;
  COrvellDlg m_dlg;
  CMainDlgFrame m_frame;
  std::unique_ptr<CQtAddressCombo> m_combo;
  QEventLoop* m_loop = nullptr;  // while DoModal runs
  bool m_initialised = false;
  bool m_destroyed = false;
};
