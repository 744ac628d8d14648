// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/PlatFs.h"

class ZQTestDir {
 public:
  ZQTestDir() {
    // Shared by all instances; together with the process id it gives each directory its own name,
    // even when test processes run at once.
    static std::atomic<int> s_counter{0};
    m_path = (std::filesystem::temp_directory_path() /
              ("zqtest_" + std::to_string(plat::ProcessId()) + "_" + std::to_string(s_counter++)))
                 .string();
    std::error_code ec;
    // Clears leftovers from an earlier process that had the same id; the error is ignored through
    // ec.
    std::filesystem::remove_all(m_path, ec);
    // This form throws on failure, so a test never runs without its directory.
    std::filesystem::create_directories(m_path);
  }
  ~ZQTestDir() {
    std::error_code ec;
    // The error_code form does not throw, so a failed removal cannot throw from the destructor.
    std::filesystem::remove_all(m_path, ec);
  }
  ZQTestDir(const ZQTestDir&) = delete;
  ZQTestDir& operator=(const ZQTestDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

  static void write(const std::string& path, const std::string& bytes) {
    // trunc replaces earlier content, and binary keeps the bytes as given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string m_path;
};

// Sets TZ for the life of the object and restores the previous zone.
class ZQScopedTimeZone {
 public:
  explicit ZQScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    m_hadOld = old != nullptr;
    // getenv's pointer may not survive the setenv below, so the old value is copied first.
    if (m_hadOld) m_old = old;
    setenv("TZ", zone, 1);
    // Makes the C time functions pick up the new TZ at once.
    tzset();
  }
  ~ZQScopedTimeZone() {
    if (m_hadOld) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      // With no TZ before, it is removed rather than left set to some value.
      unsetenv("TZ");
    }
    tzset();
  }
  ZQScopedTimeZone(const ZQScopedTimeZone&) = delete;
  ZQScopedTimeZone& operator=(const ZQScopedTimeZone&) = delete;

 private:
  bool m_hadOld = false;
  std::string m_old;
};
