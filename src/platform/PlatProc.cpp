#include "platform/PlatProc.h"

#include <dirent.h>

namespace plat {
namespace {

int CountDirEntries(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

// The directory stream itself holds one descriptor while it is read.
int ProcOpenDescriptorCount() {
  const int n = CountDirEntries("/proc/self/fd");
  return n < 0 ? -1 : n - 1;
}

int ProcThreadCount() { return CountDirEntries("/proc/self/task"); }

}  // namespace plat
