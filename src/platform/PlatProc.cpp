#include "platform/PlatProc.h"

#include <dirent.h>

#include <filesystem>
#include <fstream>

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

std::map<std::string, double> ProcThreadCpuMsByName() {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::ifstream sched(task.path() / "schedstat");  // first field: on-CPU nanoseconds
    std::string name;
    double ns = 0;
    if (std::getline(comm, name) && (sched >> ns)) out[name] += ns / 1e6;
  }
  return out;
}

}  // namespace plat
