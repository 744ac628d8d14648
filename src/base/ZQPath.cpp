// Paths of the executable and directory creation.
#include "base/ZQPath.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "base/zqlog/ZQLog.h"
#include "platform/PlatFs.h"

namespace {

// Serializes ZQ_SetModulePath with modulePath, which copies the override under this lock and only
// then falls back to the real executable path.
std::mutex g_overrideMutex;
std::string g_override;  // guarded by g_overrideMutex; empty: the real executable

// The executable's path as the fixed-size read gives it.
std::string modulePath() {
  std::string exe;
  {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    exe = g_override;
  }
  if (exe.empty()) exe = plat::ExecutablePath();
  // Cutting to 259 bytes keeps the ini path within 264 bytes, the terminator included: 259 bytes
  // of path plus ".ini" plus the terminator is 264.
  if (exe.size() > kZQModulePathBytes - 1) exe.resize(kZQModulePathBytes - 1);
  return exe;
}

// Reads at most 259 bytes and stops at the first NUL, so a longer input is never read past that
// point.
std::string clip(const char* text) {
  size_t n = 0;
  while (n < kZQModulePathBytes - 1 && text[n] != '\0') ++n;
  return std::string(text, n);
}

void copyOut(const std::string& text, char* out) {
  // Copies the terminator too, so `out` must hold size + 1 bytes: up to 264 for an ini path and up
  // to 260 for a directory.
  std::memcpy(out, text.c_str(), text.size() + 1);
}

}  // namespace

char* ZQ_IniPathOf(const char* exePath, char* out) {
  if (out == nullptr) return nullptr;
  std::string path = exePath != nullptr ? clip(exePath) : std::string();
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // A dot before nameStart lies in a directory name and is ignored: "/opt/app-1.2/prog" has its
  // dot at 8, below nameStart 13, and becomes "/opt/app-1.2/prog.ini".
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot >= nameStart) path.erase(dot);
  path += ".ini";
  copyOut(path, out);
  return out;
}

char* ZQ_DirOf(const char* exePath, char* out) {
  if (out == nullptr) return nullptr;
  std::string path = exePath != nullptr ? clip(exePath) : std::string();
  const size_t slash = path.rfind('/');
  // With no slash the result is empty; "/usr/bin/prog" becomes "/usr/bin/".
  path.erase(slash == std::string::npos ? 0 : slash + 1);
  copyOut(path, out);
  return out;
}

void ZQ_SetModulePath(const char* exePath) {
  std::lock_guard<std::mutex> lock(g_overrideMutex);
  g_override = exePath != nullptr ? exePath : "";
}

char* ZQ_GetModuleIniPath(char* path) { return ZQ_IniPathOf(modulePath().c_str(), path); }

char* ZQ_GetModuleDir(char* path) { return ZQ_DirOf(modulePath().c_str(), path); }

bool ZQ_IsDirectory(const char* path) { return plat::IsDirectory(path); }

int ZQ_CreateDir(const char* path) {
  if (path == nullptr) return 0;
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (std::filesystem::exists(st)) return 1;
  // Only a missing path is created; any other status error is logged with its code and gives 0.
  if (st.type() == std::filesystem::file_type::not_found) {
    ec.clear();
    std::filesystem::create_directory(path, ec);
    if (!ec) return 1;
  }
  LOGF_ERROR("Create Dir:%s failed, error:%d!!!", path, ec.value());
  return 0;
}

int ZQ_CreateRecursionDir(const char* path) {
  if (path == nullptr) {
    LOGF_ERROR("ZQ_CreateRecursionDir failed point null!");
    return 0;
  }
  if (*path == '\0') {
    LOGF_ERROR("ZQ_CreateRecursionDir failed path invalid!");
    return 0;
  }
  if (plat::IsDirectory(path)) return 1;
  std::string dir(path);
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  if (dir.back() != '/') dir += '/';
  // "a/b" becomes "a/b/" and yields the prefixes "a" and "a/b" in turn; the empty prefix before a
  // leading '/' is skipped.
  for (size_t slash = dir.find('/'); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (prefix.empty() || plat::IsDirectory(prefix.c_str())) continue;
    std::error_code ec;
    std::filesystem::create_directory(prefix, ec);
    // The IsDirectory recheck also fails a prefix that exists but is not a directory; ENOTDIR is
    // logged when ec holds no error.
    if (ec || !plat::IsDirectory(prefix.c_str())) {
      LOGF_ERROR("ZQ_CreateRecursionDir:%s failed error:%d!", prefix.c_str(), ec ? ec.value() : ENOTDIR);
      return 0;
    }
  }
  return 1;
}
