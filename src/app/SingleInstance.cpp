/*
 * Keeps one instance per user by holding a lock file in the runtime directory.
 * RegClassAndSingleInstanceCtrl builds the file's path with SingleInstanceLockPath, tries the
 * lock, and stores the descriptor in *appEvent, which CloseSingleInstance later releases. Only a
 * lock held by another process gives 0; every other outcome, taken or failed, moves the current
 * directory to the executable's folder and gives 1.
 */
#include "app/SingleInstance.h"

#include <QWidget>
#include <string>

#include "base/ZQPath.h"
#include "base/zqlog/ZQLog.h"
#include "platform/PlatFs.h"
#include "platform/PlatInstanceLock.h"
#include "platform/PlatProc.h"

std::string SingleInstanceLockPath(const char* runtimeDir, const char* title) {
  std::string name = std::string(kAppEventPrefix) + (title != nullptr ? title : "");
  for (char& c : name) {
    // The title stays a single file name inside the directory: title "a/b" in "/r" gives
    // "/r/Kestrany_a_b.lock".
    if (c == '/') c = '_';
  }
  return std::string(runtimeDir != nullptr ? runtimeDir : "") + "/" + name + ".lock";
}

int RegClassAndSingleInstanceCtrl(const char* title, int* appEvent, const char* runtimeDir) {
  *appEvent = -1;
  int err = 0;
  // Only UserRuntimeDir fills err, so with a given runtimeDir the log below reports error:0.
  const std::string dir = runtimeDir != nullptr ? std::string(runtimeDir) : plat::UserRuntimeDir(&err);
  if (dir.empty()) {
    LOGF_ERROR("CreateEvent %s%s failed, no runtime directory, error:%d!", kAppEventPrefix,
               title != nullptr ? title : "", err);
    SetCurrentDirToExeDir();
    return 1;
  }
  const std::string path = SingleInstanceLockPath(dir.c_str(), title);
  const int fd = plat::TryLockFile(path.c_str(), &err);
  if (fd >= 0) {
    *appEvent = fd;
    LOGF_DEBUG("CreateEvent %s OK.", path.c_str());
    SetCurrentDirToExeDir();
    return 1;
  }
  // Only this branch gives 0 and leaves the current directory as it was; *appEvent is still -1
  // when it is logged.
  if (fd == plat::kLockHeldElsewhere) {
    LOGF_INFO("CreateEvent %s ERROR_ALREADY_EXISTS.", path.c_str());
    LOGF_INFO("Singleton failed, m_hAppEvent = %d, running instance pid = %u", *appEvent,
              plat::LockFileHolder(path.c_str()));
    return 0;
  }
  LOGF_ERROR("CreateEvent %s failed, error:%d!", path.c_str(), err);
  SetCurrentDirToExeDir();
  return 1;
}

void CloseSingleInstance(int* appEvent) {
  plat::ReleaseLockFile(*appEvent);
  *appEvent = -1;
}

uint32_t FindProcessIdByExeName(const char* exeName) {
  // This process's own id is passed as the one to skip.
  return plat::FindProcessByExeName(exeName, plat::ProcessId());
}

int SetCurrentDirToExeDir() {
  char dir[kZQModulePathBytes] = {0};
  ZQ_GetModuleDir(dir);
  // An empty module folder counts as a failure, and no change of directory is tried.
  if (dir[0] == '\0' || !plat::SetCurrentDir(dir)) {
    LOGF_ERROR("SetCurrentDirToExeDir %s failed!", dir);
    return 0;
  }
  return 1;
}

void ForceForegroundWindow(QWidget* window) {
  if (window == nullptr) return;
  window->raise();
  window->activateWindow();
}
