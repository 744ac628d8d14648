/*
 * Decides whether an X display answers by parsing its name and, for a local display, connecting to
 * the server's Unix socket, first in the abstract namespace and then as a file. Remote names are
 * not probed.
 */
#include "platform/PlatDisplay.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace plat {

namespace {

// Connects to a Unix stream socket; `abstractName` uses the Linux abstract
// namespace, which X servers listen on beside the file.
bool Answers(const std::string& path, bool abstractName) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name begins with a NUL byte, which the zeroed sockaddr_un already supplies.
  const size_t offset = abstractName ? 1 : 0;
  if (path.size() + offset >= sizeof(addr.sun_path)) {
    close(fd);
    return false;
  }
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  // The abstract address length leaves out a terminating NUL; the file path includes its own.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                             (abstractName ? 0 : 1));
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool X11DisplayAnswers(const char* display) {
  if (display == nullptr || display[0] == '\0') return false;
  const char* colon = std::strrchr(display, ':');
  if (colon == nullptr) return false;
  const std::string host(display, colon);
  // Any host other than "unix" is remote and reported as answering without a probe.
  if (!host.empty() && host != "unix") return true;  // remote: left to the toolkit
  char* end = nullptr;
  const long number = std::strtol(colon + 1, &end, 10);
  if (end == colon + 1 || number < 0) return false;
  // For ":0.0", strtol stops at the '.', so the path ends in X0.
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  return Answers(path, true) || Answers(path, false);
}

}  // namespace plat
