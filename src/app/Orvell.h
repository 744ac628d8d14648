// The application's start-up and end: the single-instance control, the
// interface language, the logging facility, FFmpeg's input devices, then
// the main dialog; at the end the release of the single-instance lock.
//
// main() holds one COrvellApp and calls OrvellApp_InitInstance with the
// code that runs the main dialog modally, then OrvellApp_ExitInstance.
// Nothing else needs setting up before the dialog: the socket layer starts
// itself before main().
#pragma once

#include <functional>
#include <string>

// The program's title: the lock's name, the main window's text and the tray
// tip.
extern const char* const kOrvellTitle;  // "Orvell"

// The FFmpeg input the camera is read through; start-up checks that FFmpeg
// offers it, so a missing input shows in the log before the first call.
extern const char* const kScreenCaptureInput;  // "x11grab"

class COrvellApp {
 public:
  COrvellApp() = default;
  ~COrvellApp();
  COrvellApp(const COrvellApp&) = delete;
  COrvellApp& operator=(const COrvellApp&) = delete;

  // Descriptor of the single-instance lock, -1 until taken.
  int m_hAppEvent = -1;
};

// Where the start-up looks and what starts the log; a null member means the
// default.
struct OrvellAppSetup {
  const char* runtimeDir = nullptr;    // the lock's folder: plat::UserRuntimeDir()
  const char* configureIni = nullptr;  // Orvell_ConfigureIniPath()
  const char* moduleIni = nullptr;     // ZQ_GetModuleIniPath()
  // CZQLog::Start. The facility binds its configuration file once per
  // process, so tests hand in their own.
  int (*startLog)(const char* iniPath) = nullptr;
};

// Start-up, in this order: the single-instance control (refused: logs
// "InitInstance RegClassAndSingleInstanceCtrl fail!!!" and returns); the
// interface language from "configure.ini"; the logging facility started
// with the executable-named ini file when it has not been started; FFmpeg's
// input devices registered; `runMainDialog` (may be empty). Returns 0 in
// every case: the caller ends the program afterwards.
int OrvellApp_InitInstance(COrvellApp* app, const std::function<void()>& runMainDialog,
                           const OrvellAppSetup& setup = OrvellAppSetup());

// End: releases the single-instance lock. Returns 0, the exit code.
int OrvellApp_ExitInstance(COrvellApp* app);

// "configure.ini" in the executable's folder.
std::string Orvell_ConfigureIniPath();

// Reads [Settings] language of the file at `path`: exactly "Chinese" makes
// zh_CN the default locale, exactly "English" en_US; any other value, an
// absent key or a missing file change nothing. Returns the locale set
// ("zh_CN", "en_US") or an empty text.
std::string LoadUiLanguage(const char* path);

// Checks that FFmpeg offers the input `inputName` (null: the camera's,
// kScreenCaptureInput). Logs "Registry Dll:%s success!" and returns 1, or
// logs at ERROR "Registry Dll:%s failed! file not exist!" and returns 0.
int RegisterScreenCaptureDll(const char* inputName = nullptr);
