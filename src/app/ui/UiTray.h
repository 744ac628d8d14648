// The notification-area icon. Desktops without a notification area (a bare
// X server, for one) report it unavailable; the program then runs without
// the icon and its menu stays reachable through the floating ball and the
// main window.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "app/panel/MainDuiTable.h"

namespace ui {

class CUiTrayIcon : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(TrayMouse event)>;
  explicit CUiTrayIcon(Handler handler, QObject* parent = nullptr);
  ~CUiTrayIcon() override;

  static bool Available();

  // Adds the icon with resource `iconId` and tooltip `tip`. 0 when it is
  // shown, -1 when the desktop has no notification area.
  int Add(int iconId, const QString& tip);
  void Remove();
  bool Shown() const;

 private:
  Handler m_handler;
  std::unique_ptr<QSystemTrayIcon> m_icon;
};

}  // namespace ui
