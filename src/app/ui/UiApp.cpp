/*
 * Prepares the Qt layer. It tells whether a display can be opened before a QApplication exists,
 * sets the application's font, icon and quit behaviour, and reports whether a screen exists for
 * layered windows.
 */
#include "app/ui/UiApp.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>
#include <cstring>

#include "app/ui/UiResources.h"
#include "platform/PlatDisplay.h"

namespace ui {

bool DisplayReachable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // A platform named in $QT_QPA_PLATFORM that does not begin with "xcb" (for example "offscreen")
  // counts as reachable without probing; otherwise $DISPLAY is probed.
  if (platform != nullptr && platform[0] != '\0' && std::strncmp(platform, "xcb", 3) != 0) {
    return true;
  }
  return plat::X11DisplayAnswers(std::getenv("DISPLAY"));
}

void InitApplication(QApplication* app) {
  InitResources();
  app->setQuitOnLastWindowClosed(false);
  QFont font(QStringLiteral("Noto Sans CJK SC"));
  font.setPixelSize(12);
  font.setStyleStrategy(QFont::PreferAntialias);
  app->setFont(font);
  app->setWindowIcon(ResourceIcon(128));
}

bool LayeredWindowsAvailable() { return QGuiApplication::primaryScreen() != nullptr; }

}  // namespace ui
