// The terminal's owner interface and the records it carries.
//
// The terminal (the transport's face toward the media engine) reports to its
// owner only through CZQTermCmdIFace, which the media engine implements:
// received media with what the terminal learnt about it, the network watch's
// frame-drop requests and the peer's key-frame requests. The calls come on
// transport threads (receive output threads, the network watch thread, the
// request channel's receive thread) and hold no terminal lock.
#pragma once

#include <cstdint>

// What the terminal learnt about a received video frame.
struct VideoPacketInfo {
  int width;         // pixels, from the stream's sequence parameter set
  int height;        // pixels
  int needKeyFrame;  // 1: frames were lost; the receiver should ask for a key frame
  int keyFrame;      // 1: the frame begins with an IDR slice, an SPS or a PPS
};

// Carried with received audio; every field is 0.
struct AudioPacketInfo {
  int reserved0;
  int reserved1;
  int reserved2;
};

constexpr int kTransJitterBufferMs = 300;
constexpr int kTransFecMethod = 0;
constexpr int kTransRedundancyPercent = 30;
constexpr int kTransFecGroupSize = 22;

// The terminal's transport parameters, with their defaults at construction.
// Setting the parameters for a connection forces the jitter buffer to 0.
struct TransParams {
  int jitterBufferMs = kTransJitterBufferMs;
  int fecMethod = kTransFecMethod;
  int redundancyPercent = kTransRedundancyPercent;
  int fecGroupSize = kTransFecGroupSize;
};

class CZQTermCmdIFace {
 public:
  virtual ~CZQTermCmdIFace() = default;

  // One received video frame of stream `streamIndex` (an Annex-B access
  // unit of `nLen` bytes), its presentation time in ms and what the terminal
  // learnt about it. Called on a receive output thread.
  virtual void OnVideoPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int ptsMs,
                                 VideoPacketInfo info) = 0;
  // One received audio frame with its timestamp in ms. Called on a receive
  // output thread.
  virtual void OnAudioPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int timestampMs,
                                 AudioPacketInfo info) = 0;
  // Drop one frame in `interval` before encoding (0: drop none). Non-zero
  // when the owner applied it; this default applies nothing. Called on the
  // network watch thread.
  virtual int SetFrameDropInterval(int /*interval*/) { return 0; }
  // The peer asked for a key frame. Nothing by default. Called on the request
  // channel's receive thread.
  virtual void OnRemoteIdrRequest() {}
};
