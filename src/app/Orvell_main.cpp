// The program: one application object, the start-up, the main dialog until
// the user confirms the exit, the end.
#include <QApplication>
#include <cstdio>

#include "app/Orvell.h"
#include "app/OrvellDlgWindow.h"
#include "app/ui/UiApp.h"

int main(int argc, char** argv) {
  // Without a display Qt would abort; say why and fail instead.
  if (!ui::DisplayReachable()) {
    std::fprintf(stderr, "orvell: no X display answers (DISPLAY=%s); the program needs one\n",
                 std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "");
    return 1;
  }
  QApplication qapp(argc, argv);
  ui::InitApplication(&qapp);

  COrvellApp app;
  OrvellApp_InitInstance(&app, [] {
    COrvellDlgWindow dlg;
    dlg.DoModal();
  });
  return OrvellApp_ExitInstance(&app);
}
