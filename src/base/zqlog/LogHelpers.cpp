#include "base/zqlog/LogHelpers.h"

#include "platform/PlatFs.h"

namespace {
constexpr uint32_t kSemWaitMs = 3000;
constexpr int32_t kSemMaxCount = 64;
constexpr size_t kFileBufferBytes = 64 * 1024;  // fewer write calls on busy logs
constexpr size_t kReadChunkBytes = 512;
}  // namespace

bool ThreadHelper::start() {
  if (!m_thread.Start(&ThreadHelper::entry, this)) {
    std::printf("zqlog: create zqlog thread error! \r\n");
    return false;
  }
  return true;
}

bool ThreadHelper::wait() { return m_thread.Join(); }

void ThreadHelper::entry(void* self) { static_cast<ThreadHelper*>(self)->run(); }

// A second start creates the semaphore again while the thread of an earlier
// start that timed out may still post it, so the object is kept and only its
// count goes back to 0.
bool SemHelper::create() {
  if (!m_sem) {
    m_sem = std::make_unique<plat::Semaphore>(0, kSemMaxCount);
    return true;
  }
  while (m_sem->WaitMs(0)) {
  }
  return true;
}

bool SemHelper::wait() { return m_sem && m_sem->WaitMs(kSemWaitMs); }

bool SemHelper::post() { return m_sem && m_sem->Post(); }

int64_t LogFile::open(const char* path, const char* mode) {
  close();
  m_pFile = std::fopen(path, mode);
  if (m_pFile == nullptr) return -1;
  std::setvbuf(m_pFile, nullptr, _IOFBF, kFileBufferBytes);
  const long here = std::ftell(m_pFile);
  std::fseek(m_pFile, 0, SEEK_END);
  const long size = std::ftell(m_pFile);
  std::fseek(m_pFile, here, SEEK_SET);
  return size;
}

void LogFile::close() {
  if (m_pFile != nullptr) {
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }
}

void LogFile::write(const char* data, size_t length) {
  if (m_pFile == nullptr || length == 0) return;
  if (std::fwrite(data, 1, length, m_pFile) < length) close();
}

void LogFile::flush() {
  if (m_pFile != nullptr) std::fflush(m_pFile);
}

std::string LogFile::readWholeFile() {
  std::string all;
  if (m_pFile == nullptr) return all;
  char chunk[kReadChunkBytes];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, m_pFile);
    all.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  return all;
}

bool LogFile::remove(const char* path) { return plat::RemoveFile(path); }
