// The application's capture callback as the tests see it: every chunk the
// capture thread hands to CallBack_AudioCollect goes to the ChunkRecorder
// given as the capture's user pointer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class ChunkRecorder {
 public:
  void OnChunk(const uint8_t* data, uint32_t length);
  // The next chunk is not kept: the callback throws instead.
  void ThrowOnNextChunk();

  int Chunks() const;
  std::vector<uint32_t> Lengths() const;
  // Every chunk's bytes in order, as 16-bit samples.
  std::vector<int16_t> Samples() const;
  std::vector<uint8_t> Bytes() const;
  // Waits up to `limitMs` until at least `n` chunks arrived.
  bool WaitForChunks(int n, uint32_t limitMs) const;

 private:
  mutable std::mutex m_lock;
  mutable std::condition_variable m_arrived;
  std::vector<uint8_t> m_bytes;     // guarded by m_lock
  std::vector<uint32_t> m_lengths;  // guarded by m_lock
  bool m_bThrowNext = false;        // guarded by m_lock
};
