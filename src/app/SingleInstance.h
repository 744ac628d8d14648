// One instance of the program per user.
//
// The instance control takes the lock file "Kestrany_<title>.lock" in the
// user's runtime directory (plat::TryLockFile) and holds it for the life of
// the process; the kernel releases it when the holder ends, however it
// ends. A start that finds the lock held by a live instance ends itself:
// the earlier instance is never killed.
#pragma once

#include <cstdint>
#include <string>

class QWidget;

constexpr const char* kAppEventPrefix = "Kestrany_";

// Takes the single-instance lock named after `title` in `runtimeDir` (null:
// plat::UserRuntimeDir()). Taken: the descriptor goes to *appEvent, the
// current directory becomes the executable's folder, result 1. Held by
// another instance: logs "CreateEvent %s ERROR_ALREADY_EXISTS." and
// "Singleton failed, m_hAppEvent = %d, running instance pid = %u", result 0.
// When the lock cannot be made at all (no runtime directory, a file that
// cannot be opened) the failure is logged and the program runs unguarded
// (result 1, *appEvent stays -1): a start is not refused for a fault of
// the machine.
int RegClassAndSingleInstanceCtrl(const char* title, int* appEvent,
                                  const char* runtimeDir = nullptr);

// Releases the lock taken above (harmless when -1); *appEvent becomes -1.
void CloseSingleInstance(int* appEvent);

// The path of the lock file for `title` in `runtimeDir`; '/' in the title
// becomes '_'.
std::string SingleInstanceLockPath(const char* runtimeDir, const char* title);

// Another process whose executable file name equals `exeName` ignoring
// case (not this one); its id, or 0.
uint32_t FindProcessIdByExeName(const char* exeName);

// Makes the executable's folder the current directory. 1 on success.
int SetCurrentDirToExeDir();

// Raises `window` above the others and gives it the focus (null: nothing).
void ForceForegroundWindow(QWidget* window);
