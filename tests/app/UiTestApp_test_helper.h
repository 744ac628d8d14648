// The application object the window tests share, and helpers that answer
// modal boxes and menus the way a user would: by clicking.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>

#include "app/ui/UiApp.h"

inline QApplication* UiTestApp() {
  static int argc = 1;
  static char arg0[] = "app_ui_tests";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = nullptr;
  if (app == nullptr) {
    app = new QApplication(argc, argv);
    ui::InitApplication(app);
  }
  return app;
}

// Skips the test when no X display answers; otherwise makes sure the
// application exists.
#define ZQ_NEED_DISPLAY()                                                              \
  do {                                                                                 \
    if (!ui::DisplayReachable()) {                                                     \
      GTEST_SKIP() << "no X display reachable (DISPLAY unset or not answering); "      \
                      "window tests need one, e.g. Xvfb :77 and DISPLAY=:77";          \
    }                                                                                  \
    UiTestApp();                                                                       \
  } while (0)

// Runs `act` on the first modal window that opens (polling every 10 ms, at
// most `limit` polls). Sets *seen when it ran.
inline void OnNextModal(std::function<void(QWidget*)> act, bool* seen = nullptr, int limit = 500) {
  auto* timer = new QTimer;
  auto polls = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, act, seen, polls, limit]() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal->isVisible()) {
      timer->stop();
      timer->deleteLater();
      if (seen != nullptr) *seen = true;
      act(modal);
      return;
    }
    if (++*polls > limit) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(10);
}

// Clicks the item with number `id` of the next pop-up menu that opens.
inline void ChooseInNextMenu(int id, bool* seen = nullptr, int limit = 500) {
  auto* timer = new QTimer;
  auto polls = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, id, seen, polls, limit]() {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu != nullptr && menu->isVisible()) {
      timer->stop();
      timer->deleteLater();
      if (seen != nullptr) *seen = true;
      for (QAction* a : menu->actions()) {
        if (!a->isSeparator() && a->data().toInt() == id) {
          QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
          break;
        }
      }
      // A greyed item ignores the click and the menu stays open: dismiss it.
      if (menu->isVisible()) menu->close();
      return;
    }
    if (++*polls > limit) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(10);
}

// Where the screenshots of the windows go.
inline QString ArtifactPath(const QString& name) {
#ifdef ZQ_UI_ARTIFACT_DIR
  const QString dir = QStringLiteral(ZQ_UI_ARTIFACT_DIR);
#else
  const QString dir = QDir::tempPath() + QStringLiteral("/zq_ui_artifacts");
#endif
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + name;
}

// Records the actions a window hands to the controller.
#include <vector>

#include "app/panel/MainDuiAction.h"

class RecordingController : public IMainDuiCommand {
 public:
  void OnMainDuiCommand(int action) override {
    actions.push_back(action);
    if (onAction) onAction(action);
  }
  std::vector<int> actions;
  std::function<void(int)> onAction;
};
