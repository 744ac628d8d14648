#include "app/OrvellDlgWindow.h"

#include <QComboBox>
#include <QEventLoop>

#include "app/CallHistory.h"
#include "app/Orvell.h"
#include "app/capture/SdlSilentOutput.h"
#include "app/ui/UiTimers.h"
#include "base/ZQPath.h"

namespace {

OrvellSettings ControllerSettings(const OrvellConfig& cfg) {
  OrvellSettings s;
  s.frameRate = cfg.nFrameRate;
  s.fecMethod = cfg.nFecMethod;
  s.fecRatio = cfg.nFecRatio;
  s.fecGroup = cfg.nFecGroup;
  s.nack = cfg.bNackEnable;
  s.captureUpStream = cfg.bCaptureUpStream;
  s.recordDir = cfg.szRecordDir;
  return s;
}

std::string ModuleIniPath() {
  char path[kZQModuleIniPathBytes];
  return ZQ_GetModuleIniPath(path);
}

}  // namespace

COrvellDlgWindow::COrvellDlgWindow(const char* cameraDevice)
    : m_iniPath(ModuleIniPath()),
      m_media(cameraDevice),
      m_view(m_media.Audio()),
      m_dlg(m_view, m_media, ControllerSettings(m_cfg)),
      m_frame(&m_dlg, m_dlg.CallStatePtr()) {}

COrvellDlgWindow::~COrvellDlgWindow() { OnDestroy(); }

void COrvellDlgWindow::OnInitDialog() {
  if (m_initialised) return;
  m_initialised = true;

  m_frame.SetTimerHandler([this](int id) { m_dlg.OnTimer(id); });
  m_frame.SetExitHandler([this] { OnExitConfirmed(); });
  m_frame.OnInitDialog();
  m_view.Attach(m_frame);

  QComboBox* combo = m_view.AddressCombo();
  m_combo = std::make_unique<CQtAddressCombo>(combo);
  LoadCallHistory(m_combo.get(), m_iniPath.c_str());
  // The user's own choices from the list only: the history's own
  // selections do not come back here.
  QObject::connect(combo, &QComboBox::activated, combo,
                   [this](int) { OnHistorySelChange(m_combo.get(), m_iniPath.c_str()); });
  m_view.SetSaveCallHistory([this] { SaveCallHistory(m_combo.get(), m_iniPath.c_str()); });
  m_view.SetStoreIsSendAudio(&OrvellConfig_SaveSendAudio);

  m_cfg = OrvellConfig_Load(m_iniPath.c_str());
  m_dlg.SetSettings(ControllerSettings(m_cfg));

  RegisterScreenCaptureDll();

  m_media.SetEngine(std::make_unique<CTerminal>(m_cfg.nVideoWidth, m_cfg.nVideoHeight, m_cfg.nFrameRate,
                                                m_cfg.nBitrate, m_cfg.nQualityLevel, m_cfg.bHwEnable),
                    m_cfg.nFrameRate);

  OpenSdlSilentOutput(this);
  m_frame.setWindowTitle(QString::fromUtf8(kOrvellTitle));
}

int COrvellDlgWindow::DoModal() {
  OnInitDialog();
  QEventLoop loop;
  m_loop = &loop;
  if (!m_destroyed) loop.exec();
  m_loop = nullptr;
  OnDestroy();
  return 0;
}

void COrvellDlgWindow::OnExitConfirmed() {
  // The confirmation comes from inside a window's own click handler (the
  // floating ball's or the tray icon's menu), and the teardown deletes those
  // windows: under DoModal it runs once the loop has ended, after that
  // handler has returned. Without the loop there is nothing to wait for.
  if (m_loop != nullptr) {
    m_loop->quit();
    return;
  }
  OnDestroy();
}

void COrvellDlgWindow::OnDestroy() {
  if (m_destroyed) return;
  m_destroyed = true;
  if (m_initialised) m_dlg.OnDestroy();
  // The window's other timers would have ended with its window: a poll or a
  // watchdog tick must not reach the controller after its teardown.
  m_frame.Timers().KillAll();
  m_frame.hide();
}
