/*
 * Reads the running process's state from /proc. Descriptor and thread counts come from counting
 * the entries of /proc/self/fd and /proc/self/task that do not start with a dot. Resident bytes
 * are the second number of statm times the page size, and per-thread CPU time pairs each task's
 * comm with its schedstat. FindProcessByExeName walks the numeric entries of /proc in directory
 * order and asks RunsExecutable about each one; that check prefers the exe link and falls back to
 * comm.
 */
#include "platform/PlatProc.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include <filesystem>
#include <fstream>

namespace plat {
namespace {

int CountDirEntries(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    // Drops "." and "..", and any other name that starts with a dot.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether process `pid` runs an executable named `name`.
bool RunsExecutable(const std::string& pid, const std::string& name) {
  const std::string dir = "/proc/" + pid;
  char buf[PATH_MAX];
  // readlink does not add a terminator, so the string is built from the returned length n. A
  // process whose link cannot be read gives n of -1 and goes to the comm check.
  const ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    // For example, "/usr/bin/app (deleted)" becomes "/usr/bin/app", and FileNameOf then gives
    // "app".
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
      exe.erase(exe.size() - deleted.size());
    }
    return SameNameIgnoringCase(FileNameOf(exe), name);
  }
  std::ifstream in(dir + "/comm");
  std::string comm;
  if (!std::getline(in, comm) || comm.empty()) return false;
  constexpr size_t kCommBytes = 15;
  // A 20-byte name is cut to its first 15 bytes to match what comm can hold; a shorter name is
  // compared whole.
  return SameNameIgnoringCase(comm, name.substr(0, kCommBytes));
}

}  // namespace

uint32_t FindProcessByExeName(const char* exeName, uint32_t excludePid) {
  if (exeName == nullptr || exeName[0] == '\0') return 0;
  const std::string name(exeName);
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  uint32_t found = 0;
  while (const dirent* e = readdir(d)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Skips "self" and other names that are not wholly digits, as well as pid 0 and the excluded
    // pid.
    if (end == e->d_name || *end != '\0' || pid == 0 || pid == excludePid) continue;
    if (RunsExecutable(e->d_name, name)) {
      found = static_cast<uint32_t>(pid);
      break;
    }
  }
  closedir(d);
  return found;
}

// The directory stream itself holds one descriptor while it is read.
int ProcOpenDescriptorCount() {
  const int n = CountDirEntries("/proc/self/fd");
  // For example, 5 entries mean 4 descriptors besides the stream's own.
  return n < 0 ? -1 : n - 1;
}

int64_t ProcResidentBytes() {
  // statm: total pages, then resident pages.
  std::ifstream in("/proc/self/statm");
  int64_t total = 0;
  int64_t resident = 0;
  if (!(in >> total >> resident)) return -1;
  // For example, 1000 resident pages of 4096 bytes give 4096000.
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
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
    // Threads with the same name add up. A task that ends between the listing and the reads fails
    // one of them and is skipped. Nanoseconds divided by 1e6 give milliseconds.
    if (std::getline(comm, name) && (sched >> ns)) out[name] += ns / 1e6;
  }
  return out;
}

}  // namespace plat
