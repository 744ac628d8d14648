// The AV process's queue element and the media frame head.
//
// StreamPack is one element of the AV process's dual queues (send and
// receive): a 56-byte descriptor and a 2048-byte payload area, 2104 bytes in
// all. It never leaves the process, so it is a plain struct laid over the
// queue's element.
//
// StreamPackHeader is the 36-byte head that goes in front of every video
// piece and every audio frame on the wire (inside the transport's block).
// It is written and read field by field, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kStreamPackVideo = 10002;  // a video piece
constexpr uint32_t kStreamPackAudio = 10003;  // an audio frame
constexpr uint32_t kStreamPackQuit = 10004;   // tells the consuming thread to end

constexpr int kStreamPackPayloadBytes = 2048;
constexpr int kStreamPackBytes = 2104;  // the element size of every AV dual queue
constexpr int kStreamPackHeaderBytes = 36;
constexpr uint32_t kVideoPieceBytes = 900;     // an access unit is cut into pieces of at most this
constexpr uint32_t kAudioFrameLimitBytes = 900;  // audio frames this long or longer are refused

constexpr uint8_t kStreamKindMedia = 2;   // the only kind the receiving side takes
constexpr uint8_t kStreamMediaAudio = 0;
constexpr uint8_t kStreamMediaVideo = 1;

struct StreamPack {
  uint32_t type;         // kStreamPackVideo, kStreamPackAudio or kStreamPackQuit
  uint32_t length;       // payload bytes
  uint32_t reserved;     // 0
  uint32_t arrivalSec;   // receive side only
  uint32_t arrivalUsec;  // receive side only
  uint32_t pieceCount;   // pieces of the access unit (1 for audio)
  uint32_t frameNumber;  // the stream's frame counter when queued
  uint32_t pieceIndex;   // from 0 (0 for audio)
  uint8_t streamIndex;   // 0 on the send side
  int64_t timestampMs;
  int64_t ptsMs;         // the send side stores the timestamp again
  uint8_t payload[kStreamPackPayloadBytes];
};
static_assert(sizeof(StreamPack) == kStreamPackBytes, "StreamPack is the 2104-byte queue element");
static_assert(offsetof(StreamPack, payload) == 56, "the descriptor is 56 bytes");

// The element behind a dual-queue pointer (queue elements are 8-aligned).
inline StreamPack* StreamPackOf(unsigned char* element) { return reinterpret_cast<StreamPack*>(element); }

// The head in front of every media block:
// offset  0 u32 payload length (without the head)
// offset  4 u32 reserved
// offset  8 u32 reserved
// offset 12 u32 timestamp, ms
// offset 16 u32 presentation time, ms
// offset 20 u32 frame number
// offset 24 u16 piece count
// offset 26 u16 piece index
// offset 28 u8  kind (2 for media)
// offset 29 u8  stream index (0)
// offset 30 u8  media (1 video, 0 audio)
// offset 31 u8  reserved; offset 32 u32 reserved
// all little-endian.
struct StreamPackHeader {
  uint32_t payloadLen;   // bytes after the head
  uint32_t timestamp;    // ms, low 32 bits
  uint32_t pts;          // ms, low 32 bits
  uint32_t frameNumber;  // video: the access unit's frame counter; audio: 0
  uint16_t pieceCount;   // video: pieces of the access unit; audio: 0
  uint16_t pieceIndex;   // video: from 0; audio: 0
  uint8_t kind;          // kStreamKindMedia
  uint8_t streamIndex;   // 0
  uint8_t media;         // kStreamMediaVideo or kStreamMediaAudio
};

// Writes the 36 bytes at `p`; the reserved words and byte are 0.
void StreamPackHeader_Write(uint8_t* p, const StreamPackHeader* h);
// Reads the fields of the 36 bytes at `p` (the reserved ones are skipped).
void StreamPackHeader_Read(const uint8_t* p, StreamPackHeader* h);
