/*
 * Stages fragments in one growable byte buffer between a head and a tail offset and hands them out
 * as packets of whole frames. Put appends data or zeros after moving leftovers to the front, the
 * packet accessors read at the head, and Release advances it.
 */
#include "platform/PlatAudioStaging.h"

#include <cstring>

namespace plat {

void AudioStaging::Configure(uint32_t frameBytes, uint32_t periodFrames) {
  // Zero is raised to 1, since StagedFrames divides by the frame size.
  m_frameBytes = frameBytes > 0 ? frameBytes : 1;
  m_periodFrames = periodFrames > 0 ? periodFrames : 1;
  Clear();
}

void AudioStaging::Clear() {
  m_head = 0;
  m_tail = 0;
  m_bHole = false;
}

bool AudioStaging::CanPut(bool hole) const { return m_head == m_tail || hole == m_bHole; }

bool AudioStaging::Put(const void* data, size_t bytes) {
  const bool hole = data == nullptr;
  if (!CanPut(hole)) return false;
  // An empty buffer takes either kind, so it restarts at offset 0 and adopts the new fragment's
  // kind.
  if (m_head == m_tail) {
    m_head = 0;
    m_tail = 0;
    m_bHole = hole;
  } else if (m_head > 0) {
    // Keep the staged bytes at the front so the buffer only grows when a
    // fragment is larger than anything seen before.
    std::memmove(m_buf.data(), m_buf.data() + m_head, m_tail - m_head);
    m_tail -= m_head;
    m_head = 0;
  }
  if (m_buf.size() < m_tail + bytes) m_buf.resize(m_tail + bytes);
  if (hole) {
    std::memset(m_buf.data() + m_tail, 0, bytes);
  } else {
    std::memcpy(m_buf.data() + m_tail, data, bytes);
  }
  m_tail += bytes;
  return true;
}

uint32_t AudioStaging::StagedFrames() const {
  // Trailing bytes short of a frame are not counted: 10 staged bytes with 4-byte frames give 2
  // frames.
  return static_cast<uint32_t>((m_tail - m_head) / m_frameBytes);
}

uint32_t AudioStaging::NextPacketFrames() const {
  const uint32_t frames = StagedFrames();
  return frames < m_periodFrames ? frames : m_periodFrames;
}

void AudioStaging::Release(uint32_t frames) {
  const uint32_t staged = StagedFrames();
  if (frames > staged) frames = staged;
  m_head += static_cast<size_t>(frames) * m_frameBytes;
  // Once everything is released both offsets rewind, so the next Put needs no move.
  if (m_head == m_tail) {
    m_head = 0;
    m_tail = 0;
  }
}

}  // namespace plat
