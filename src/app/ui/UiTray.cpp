/*
 * Owns at most one QSystemTrayIcon. Add creates it on first use and connects its activation signal
 * once; later calls only change the icon and tooltip. Remove hides and destroys it, so the next
 * Add builds and connects a new one.
 */
#include "app/ui/UiTray.h"

#include "app/ui/UiResources.h"
#include "base/zqlog/ZQLog.h"

namespace ui {

CUiTrayIcon::CUiTrayIcon(Handler handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)) {}

CUiTrayIcon::~CUiTrayIcon() { Remove(); }

bool CUiTrayIcon::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

int CUiTrayIcon::Add(int iconId, const QString& tip) {
  if (!Available()) {
    LOGF_INFO("tray icon unavailable: the desktop has no notification area");
    return -1;
  }
  if (!m_icon) {
    m_icon = std::make_unique<QSystemTrayIcon>();
    QObject::connect(m_icon.get(), &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       TrayMouse event = TrayMouse::Other;
                       // Trigger, DoubleClick and Context map to their TrayMouse values; any other
                       // reason, such as a middle click, stays Other.
                       if (reason == QSystemTrayIcon::Trigger) event = TrayMouse::LeftUp;
                       if (reason == QSystemTrayIcon::DoubleClick) event = TrayMouse::LeftDoubleClick;
                       if (reason == QSystemTrayIcon::Context) event = TrayMouse::RightDown;
                       if (m_handler) m_handler(event);
                     });
  }
  m_icon->setIcon(ResourceIcon(iconId));
  m_icon->setToolTip(tip);
  m_icon->show();
  return 0;
}

void CUiTrayIcon::Remove() {
  // Hidden first so the icon leaves the notification area before the object is destroyed.
  if (m_icon) m_icon->hide();
  m_icon.reset();
}

bool CUiTrayIcon::Shown() const { return m_icon && m_icon->isVisible(); }

}  // namespace ui
