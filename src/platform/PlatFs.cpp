/*
 * Thin wrappers over POSIX file and process calls, each turning a null path or a failed call into
 * false, an empty string, or the path as given.
 */
#include "platform/PlatFs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>

namespace plat {

bool IsDirectory(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDir(const char* path) { return path != nullptr && mkdir(path, 0755) == 0; }

bool PathExists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

size_t MaxPathBytes() { return PATH_MAX; }

bool RemoveFile(const char* path) { return path != nullptr && std::remove(path) == 0; }

std::string ResolveLinks(const char* path) {
  if (path == nullptr) return std::string();
  char resolved[PATH_MAX];
  // When resolution fails, for example because nothing exists there yet, the path comes back as
  // given.
  if (realpath(path, resolved) == nullptr) return std::string(path);
  return std::string(resolved);
}

bool CopyFileMode(const char* from, const char* to) {
  struct stat st;
  if (from == nullptr || to == nullptr || stat(from, &st) != 0) return false;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return chmod(to, st.st_mode & 07777) == 0;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

bool SetCurrentDir(const char* path) { return path != nullptr && chdir(path) == 0; }

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace plat
