// Low-latency H.264 encoder over libx264 for the screen stream.
//
// I420 pictures in, one Annex-B access unit per picture out: one thread, no
// B-frames, the "zerolatency" tune, slices of at most 900 bytes (one
// transport piece), average bit rate with a VBV buffer. An IDR picture comes
// first after every open, then whenever the key period has passed since the
// last one and at the next picture after ForceIdr.
//
// Time comes from a millisecond tick (ZQ_GetTickMs unless SetTickSource
// gives another): picture timestamps count milliseconds from the first
// picture after an open (90-kHz units when so opened), and the key period is
// measured on it.
//
// Open, Control, Close, Encode and ResetTimestamps serialise on the object's
// lock (a reset waits for a picture in flight); ForceIdr
// may be called from any thread and takes effect at the next picture.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/ZQThread.h"
#include "engine/video/ZQEncoderParams.h"

struct x264_param_t;

constexpr int kX264MaxNals = 1024;       // entries of the NAL size array
constexpr int kX264SliceMaxBytes = 900;  // the transport's piece size
constexpr int kX264DefaultKeyPeriodSec = 10;
constexpr int kX264MinGop = 4;
constexpr int kX264MaxGop = 200;
constexpr int kX264QpMin = 15;
constexpr int kX264QpMax = 45;

using ZQTickSource = uint32_t (*)(void* user);

class CX264_Encoder {
 public:
  CX264_Encoder();
  // Closes an x264 handle still open, frees the context and the lock.
  virtual ~CX264_Encoder();
  CX264_Encoder(const CX264_Encoder&) = delete;
  CX264_Encoder& operator=(const CX264_Encoder&) = delete;

  // Opens for width x height I420 pictures at `frameRate` per second and
  // `bitRateKbps`, with an IDR picture every `keyPeriodSec` seconds. Odd
  // sizes are rounded down to even (x264 refuses odd 4:2:0 sizes); pictures
  // are then laid out for the rounded size. Refused while open.
  bool Open(const ExternParams* pExternParams, int width, int height, int frameRate,
            int bitRateKbps, int keyPeriodSec);

  // The parameter set-up and x264 open behind Open and Control; callers
  // hold the lock.
  bool OpenCodec(int width, int height, int frameRate, int bitRateKbps, int keyPeriodSec,
                 const ExternParams* params, bool keepStartCodes, bool ts90k);

  // Encodes one picture (Y, U, V planes without gaps) into `out`, one NAL
  // unit after the other, their sizes in `nalSizes` (kX264MaxNals entries,
  // zeroed first). `outCapacity` is the bytes `out` holds; -1 stands for
  // width x height x 3, the engine's buffer. Returns the bytes written, 0
  // when closed or nothing came out, -1 on error, including an access unit
  // larger than the buffer (dropped whole; the next picture is an IDR).
  // `pts` and `dts`, when both given, receive the output picture's stamps.
  int Encode(const uint8_t* picture, uint8_t* out, uint32_t* nalSizes, int64_t* pts, int64_t* dts,
             int outCapacity = -1);

  void Close();

  // Reopens an open encoder with new values and the stored parameters.
  bool Control(int frameRate, int bitRateKbps, int keyPeriodSec, int width, int height);

  // The next picture becomes an IDR picture. Always true.
  bool ForceIdr();
  // ForceIdr, and the next picture restarts the timestamps at 0.
  void ResetTimestamps();
  // The timestamp the next picture would get now (starts the timestamps when
  // none has been given yet).
  int64_t GetPts();

  // Replaces the millisecond tick (tests drive a simulated clock).
  void SetTickSource(ZQTickSource tick, void* user);

  // The parameters the open encoder works with, as x264 reports them. False
  // while closed.
  bool GetEncoderParams(x264_param_t* out);

  bool IsOpen();

 private:
  struct Context;

  uint32_t Tick() const { return m_pTick(m_pTickUser); }
  int64_t PtsAt(uint32_t now);
  int CopyNals(const void* nals, int count, uint8_t* out, uint32_t* nalSizes, int capacity);

  uint8_t m_bClosed;  // guarded by m_pLock
  ZQSection* m_pLock;
  Context* m_ptCtx;           // guarded by m_pLock
  int64_t m_nTsOffset;        // guarded by m_pLock
  bool m_bHaveFirstEncode;    // guarded by m_pLock
  uint32_t m_nFirstEncodeMs;  // guarded by m_pLock
  int m_nKeyPeriodSec;        // guarded by m_pLock
  bool m_bHaveIdr;            // guarded by m_pLock; false until the first IDR after an open
  uint32_t m_nLastIdrMs;      // guarded by m_pLock
  ExternParams m_stParams;    // guarded by m_pLock
  uint8_t m_bKeepStartCodes;  // guarded by m_pLock
  uint8_t m_b90kTimestamps;   // guarded by m_pLock
  std::atomic<uint8_t> m_bForceKeyFrame;
  ZQTickSource m_pTick;
  void* m_pTickUser;
};
