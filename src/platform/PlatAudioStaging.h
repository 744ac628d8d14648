// The capture client's staging buffer: fragments as the sound server hands
// them over (of any size, possibly with holes) go in; packets of at most one
// device period come out, the way a Core Audio capture client hands them.
//
// A hole (a stretch the server has no data for) becomes zeros carrying the
// silent flag. Data and holes never share a packet: a fragment of the other
// kind is accepted only once the staged bytes have all been released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat {

// Packet flags, valued as the Core Audio buffer flags.
constexpr uint32_t kAudioPacketDiscontinuity = 0x1;
constexpr uint32_t kAudioPacketSilent = 0x2;

class AudioStaging {
 public:
  AudioStaging() = default;

  // Sets the frame size (bytes of one sample frame) and the largest packet in
  // frames; drops what is staged.
  void Configure(uint32_t frameBytes, uint32_t periodFrames);
  void Clear();

  // Whether a fragment of this kind can be appended now.
  bool CanPut(bool hole) const;
  // Appends a fragment: `bytes` bytes at `data`, or a hole of `bytes` bytes
  // when `data` is null. The caller checks CanPut first; a refused fragment
  // returns false and changes nothing.
  bool Put(const void* data, size_t bytes);

  // Frames in the next packet: the whole frames staged, at most one period.
  uint32_t NextPacketFrames() const;
  // Whole frames staged.
  uint32_t StagedFrames() const;
  uint32_t PeriodFrames() const { return m_periodFrames; }
  // The next packet's bytes (valid until the next Put, Release or Clear).
  const uint8_t* PacketData() const { return m_buf.data() + m_head; }
  // kAudioPacketSilent for a hole, else 0.
  uint32_t PacketFlags() const { return m_bHole ? kAudioPacketSilent : 0; }

  // Drops `frames` frames from the front (at most the whole frames staged).
  void Release(uint32_t frames);

 private:
  std::vector<uint8_t> m_buf;
  size_t m_head = 0;  // first unreleased byte
  size_t m_tail = 0;  // one past the last staged byte
  uint32_t m_frameBytes = 4;
  uint32_t m_periodFrames = 480;
  bool m_bHole = false;  // the staged bytes come from a hole
};

}  // namespace plat
