#include "platform/PlatInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

void SetError(int* errorNumber, int value) {
  if (errorNumber != nullptr) *errorNumber = value;
}

}  // namespace

std::string UserRuntimeDir(int* errorNumber) {
  SetError(errorNumber, 0);
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (xdg != nullptr && xdg[0] == '/' && stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) {
    return xdg;
  }
  // /tmp is shared by every user: the directory must be ours alone, or
  // another user could hold (or swap) our lock file.
  const uid_t uid = getuid();
  const std::string dir = "/tmp/zq-runtime-" + std::to_string(uid);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SetError(errorNumber, errno);
    return std::string();
  }
  if (lstat(dir.c_str(), &st) != 0) {
    SetError(errorNumber, errno);
    return std::string();
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    SetError(errorNumber, EACCES);
    return std::string();
  }
  return dir;
}

int TryLockFile(const char* path, int* errorNumber) {
  SetError(errorNumber, 0);
  if (path == nullptr || path[0] == '\0') {
    SetError(errorNumber, EINVAL);
    return kLockFailed;
  }
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetError(errorNumber, errno);
    return kLockFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return kLockHeldElsewhere;
    SetError(errorNumber, err);
    return kLockFailed;
  }
  // Who holds it, for the next instance's log line; the lock itself does
  // not depend on the text.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) {
    const ssize_t n = pwrite(fd, pid.data(), pid.size(), 0);
    (void)n;
  }
  return fd;
}

void ReleaseLockFile(int fd) {
  if (fd >= 0) close(fd);
}

uint32_t LockFileHolder(const char* path) {
  if (path == nullptr) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char text[32] = {0};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace plat
