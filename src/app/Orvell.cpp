#include "app/Orvell.h"

#include <QLocale>
#include <cstdio>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

#include "app/SingleInstance.h"
#include "base/ZQIniFile.h"
#include "base/ZQPath.h"
#include "base/zqlog/ZQLog.h"
#include "base/zqlog/ZQLogStart.h"

const char* const kOrvellTitle = "Orvell";
const char* const kScreenCaptureInput = "x11grab";

namespace {

constexpr int kLanguageBytes = 300;

std::string TrimBlanks(const std::string& text) {
  const char* const blanks = " \t";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The value of [Settings] language. The file is edited by hand, so blanks
// around the "=" belong to neither the key nor the value: "language = Chinese"
// names Chinese as "language=Chinese" does. The first such entry wins.
std::string LanguageSetting(const CZQIniFile& ini) {
  for (const ZQIniSection& section : ini.sections) {
    if (section.name != "Settings") continue;
    for (const ZQIniEntry& entry : section.entries) {
      if (TrimBlanks(entry.key) == "language") {
        return TrimBlanks(entry.value.substr(0, kLanguageBytes - 1));
      }
    }
  }
  return std::string();
}

}  // namespace

COrvellApp::~COrvellApp() { CloseSingleInstance(&m_hAppEvent); }

std::string Orvell_ConfigureIniPath() {
  char dir[kZQModulePathBytes] = {0};
  ZQ_GetModuleDir(dir);
  return std::string(dir) + "configure.ini";
}

std::string LoadUiLanguage(const char* path) {
  // A missing file loads as an empty one: no language, nothing changes.
  CZQIniFile ini;
  if (path == nullptr || ini.Load(path) != 0) return std::string();
  const std::string value = LanguageSetting(ini);
  if (value == "Chinese") {
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    return "zh_CN";
  }
  if (value == "English") {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return "en_US";
  }
  return std::string();
}

int RegisterScreenCaptureDll(const char* inputName) {
  const char* name = inputName != nullptr ? inputName : kScreenCaptureInput;
  avdevice_register_all();
  if (av_find_input_format(name) == nullptr) {
    LOGF_ERROR("Registry Dll:%s failed! file not exist!", name);
    return 0;
  }
  LOGF_INFO("Registry Dll:%s success!", name);
  return 1;
}

int OrvellApp_InitInstance(COrvellApp* app, const std::function<void()>& runMainDialog,
                           const OrvellAppSetup& setup) {
  if (RegClassAndSingleInstanceCtrl(kOrvellTitle, &app->m_hAppEvent, setup.runtimeDir) == 0) {
    LOGF_ERROR("InitInstance RegClassAndSingleInstanceCtrl fail!!!");
    return 0;
  }
  LoadUiLanguage(setup.configureIni != nullptr ? setup.configureIni
                                               : Orvell_ConfigureIniPath().c_str());

  char iniPath[kZQModuleIniPathBytes] = {0};
  if (setup.moduleIni != nullptr) {
    std::snprintf(iniPath, sizeof iniPath, "%s", setup.moduleIni);
  } else {
    ZQ_GetModuleIniPath(iniPath);
  }
  if (!CZQLog::IsStarted()) (setup.startLog != nullptr ? setup.startLog : &CZQLog::Start)(iniPath);

  // Formats and filters need no registration in the FFmpeg in use; the
  // input devices (the camera's x11grab) do.
  avdevice_register_all();

  if (runMainDialog) runMainDialog();
  return 0;
}

int OrvellApp_ExitInstance(COrvellApp* app) {
  CloseSingleInstance(&app->m_hAppEvent);
  return 0;
}
