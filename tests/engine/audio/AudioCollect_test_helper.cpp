/*
 * Records what the capture thread hands to CallBack_AudioCollect. The callback forwards each chunk
 * to the ChunkRecorder passed as the user pointer. The recorder appends the chunk's bytes and
 * length under one mutex and wakes any waiter. Tests then read copies through Chunks, Lengths,
 * Bytes and Samples, and can arm a single throw with ThrowOnNextChunk before the chunk arrives.
 */
#include "engine/audio/AudioCollect_test_helper.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "engine/audio/CoreAudioCapture.h"

int CallBack_AudioCollect(uint8_t* data, uint32_t length, void* user) {
  // A null user pointer drops the chunk. The return value is 0 in both cases.
  if (user != nullptr) static_cast<ChunkRecorder*>(user)->OnChunk(data, length);
  return 0;
}

void ChunkRecorder::OnChunk(const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> lock(m_lock);
  // The flag is cleared before the throw, so exactly one chunk is refused and none of its bytes
  // are stored.
  if (m_bThrowNext) {
    m_bThrowNext = false;
    throw std::runtime_error("chunk refused");
  }
  m_bytes.insert(m_bytes.end(), data, data + length);
  m_lengths.push_back(length);
  // Every WaitForChunks caller wakes and rechecks its own count through its predicate.
  m_arrived.notify_all();
}

void ChunkRecorder::ThrowOnNextChunk() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_bThrowNext = true;
}

int ChunkRecorder::Chunks() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<int>(m_lengths.size());
}

std::vector<uint32_t> ChunkRecorder::Lengths() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lengths;
}

std::vector<uint8_t> ChunkRecorder::Bytes() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_bytes;
}

std::vector<int16_t> ChunkRecorder::Samples() const {
  std::lock_guard<std::mutex> lock(m_lock);
  // An odd trailing byte is dropped: 5 bytes give 2 samples, copied in host byte order.
  std::vector<int16_t> samples(m_bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), m_bytes.data(), samples.size() * 2);
  return samples;
}

bool ChunkRecorder::WaitForChunks(int n, uint32_t limitMs) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_arrived.wait_for(lock, std::chrono::milliseconds(limitMs),
                            [&] { return static_cast<int>(m_lengths.size()) >= n; });
}
