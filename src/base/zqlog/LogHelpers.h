// Small wrappers the logging facility stands on: its writer thread, the start
// semaphore, its locks and the log file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/PlatSemaphore.h"
#include "platform/PlatSpinMutex.h"
#include "platform/PlatThread.h"

// Owns the writer thread; the derived class supplies its body.
class ThreadHelper {
 public:
  virtual ~ThreadHelper() = default;
  virtual void run() = 0;

  // Starts run() on a new thread. On failure prints
  // "zqlog: create zqlog thread error! \r\n" and returns false.
  bool start();

  // Waits without time limit for the thread to end; true when it ended.
  bool wait();

 private:
  static void entry(void* self);
  plat::Thread m_thread;
};

// Semaphore with an initial count of 0 and a maximum of 64.
class SemHelper {
 public:
  virtual ~SemHelper() = default;
  bool create();  // makes the semaphore, or brings its count back to 0
  bool wait();    // up to 3,000 ms; true only when signalled
  bool post();

 private:
  std::unique_ptr<plat::Semaphore> m_sem;
};

class LockHelper {
 public:
  virtual ~LockHelper() = default;
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }

 private:
  plat::SpinMutex m_mutex;
};

class LockHelperGuard {
 public:
  explicit LockHelperGuard(LockHelper& lock) : m_lock(lock) { m_lock.lock(); }
  ~LockHelperGuard() { m_lock.unlock(); }
  LockHelperGuard(const LockHelperGuard&) = delete;
  LockHelperGuard& operator=(const LockHelperGuard&) = delete;

 private:
  LockHelper& m_lock;
};

// A buffered log file.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile() { close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Closes a stream that is still open and opens `path` in `mode`. Returns the
  // file's size, or -1 when it cannot be opened.
  int64_t open(const char* path, const char* mode);
  void close();
  bool isOpen() const { return m_pFile != nullptr; }

  // Writes `length` bytes; a short write closes the stream.
  void write(const char* data, size_t length);
  void flush();

  // Reads the rest of the open stream in 512-byte chunks.
  std::string readWholeFile();

  static bool remove(const char* path);

 private:
  FILE* m_pFile = nullptr;
};
