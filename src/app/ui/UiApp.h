// Start-up of the user-interface layer.
#pragma once

class QApplication;

namespace ui {

// True when the display named by $DISPLAY answers (or a non-X platform was
// chosen through $QT_QPA_PLATFORM), so that a QApplication can be made.
bool DisplayReachable();

// Prepares the application for the program's windows: resources, the font
// that renders the Chinese texts, and no quitting when the last window
// closes (the main window hides to the notification area and the floating
// ball; only the exit command ends the program).
void InitApplication(QApplication* app);

// Whether the platform shows per-pixel-alpha windows (the floating ball and
// the drop shadow need them).
bool LayeredWindowsAvailable();

}  // namespace ui
