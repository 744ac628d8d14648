// Low-latency H.264 encoding through an FFmpeg encoder opened by name: the
// one body of the Quick Sync and NVENC encoders (ZQQsv264_Encoder.h,
// ZQNvi264_Encoder.h), which differ only in what FFmpegH264Variant holds:
// the encoder's name, its private options, whether the rate-control maximum
// is cleared, and the texts of a few log lines.
//
// One frame in, at most one Annex-B access unit out, filtered with
// AVCFilterNalUnits (no SEI, no access-unit delimiters). No B-frames; the
// group of pictures is frame rate x key period (3 s after Open), held
// between 4 and 200. A frame is marked as a key frame first after every
// open, then whenever the key period has passed since the last one, and at
// the next frame after ForceIdr.
//
// Time comes from a millisecond tick (ZQ_GetTickMs unless SetTickSource
// gives another): frame timestamps count milliseconds from the first frame
// after an open, while the codec's time base stays 1 / frame rate.
//
// Open, GetInputFormat, Control, Close and Encode serialise on the object's
// lock; ForceIdr may be called from any thread and takes effect at the next
// frame. The probe needs no object.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ZQThread.h"
#include "engine/video/ZQEncoderParams.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

constexpr int kHwEncoderDefaultKeyPeriodSec = 10;  // until the first open
constexpr int kHwEncoderKeyPeriodSec = 3;          // what Open uses
constexpr int kHwEncoderMinGop = 4;
constexpr int kHwEncoderMaxGop = 200;
constexpr int kHwMaxFrameSizeFrames = 6;  // Quick Sync's frame-size cap, in average frames

// What the probe opens.
constexpr int kHwProbeWidth = 1280;
constexpr int kHwProbeHeight = 720;
constexpr int kHwProbeFrameRate = 25;
constexpr int64_t kHwProbeBitRate = 1024000;  // bit/s

using ZQTickSource = uint32_t (*)(void* user);

// One private option of the encoder, set with av_opt_set on its private data.
struct FFmpegEncoderOption {
  std::string name;
  std::string value;
  // printf format with one %d (FFmpeg's result) logged when the encoder
  // refuses the option; null when a refusal is not worth an error line.
  const char* failLine;
};
using FFmpegEncoderOptions = std::vector<FFmpegEncoderOption>;

// Everything by which one FFmpeg H.264 encoder differs from another.
struct FFmpegH264Variant {
  const char* encoderName;  // avcodec_find_encoder_by_name
  const char* sourceFile;   // names the module in its log lines
  bool zeroMaxRate;         // rc_max_rate = 0 in the probe and at open
  FFmpegEncoderOptions (*probeOptions)();
  FFmpegEncoderOptions (*openOptions)(const ExternParams& params, int frameRate, int bitRateKbps);
  // Log texts (printf formats).
  const char* supportLine;     // probe, INFO
  const char* notSupportLine;  // probe, INFO
  const char* notFoundLine;    // open: no encoder of that name
  const char* openFailLine;    // open: %d result, %s FFmpeg's text
  const char* encodeFailLine;  // encode: %d result, then %s FFmpeg's text when encodeFailText
  bool encodeFailText;
  // Test seam, unused by the hardware variants: rewrites one option for an
  // encoder of another name (false drops it), and replaces the encoder's
  // first listed pixel format (-1: the first listed).
  bool (*mapOption)(FFmpegEncoderOption* option);
  int pixelFormat;
};

class CFFmpegH264Encoder {
 public:
  explicit CFFmpegH264Encoder(const FFmpegH264Variant& variant);
  // Frees a codec context the owner left open, then the lock.
  virtual ~CFFmpegH264Encoder();
  CFFmpegH264Encoder(const CFFmpegH264Encoder&) = delete;
  CFFmpegH264Encoder& operator=(const CFFmpegH264Encoder&) = delete;

  // Opens the variant's encoder at 1280x720, 25 fps, 1024 kbit/s with its
  // probe options and closes it again: true when that works. Leaves nothing
  // open either way.
  static bool Probe(const FFmpegH264Variant& variant);

  // Opens for width x height frames at `frameRate` per second and
  // `bitRateKbps`, key period 3 s. Refused while open or without parameters.
  bool Open(const ExternParams* pExternParams, int width, int height, int frameRate,
            int bitRateKbps);

  // The pixel format (an AVPixelFormat), width and height Encode accepts.
  // False while closed.
  bool GetInputFormat(int* pixelFormat, int* width, int* height);

  // Reopens an open encoder with new values and the stored parameters;
  // false (and closed) when that fails or when closed.
  bool Control(int frameRate, int bitRateKbps, int keyPeriodSec, int width, int height);

  void Close();

  // Encodes one frame of the input format into `out`, which holds
  // `outCapacity` bytes. Sets the frame's pts and pict_type. `pts` and `dts`,
  // each when given, receive the frame's timestamp. Returns the bytes of the
  // filtered access unit; 0 when the encoder gave nothing back yet or the
  // packet held nothing but SEI and delimiters; -1 when closed, for null
  // arguments, a frame of another size or format, or a packet of
  // `outCapacity` bytes or more (dropped; the next frame becomes a key
  // frame); FFmpeg's negative result when encoding fails.
  int Encode(AVFrame* frame, uint8_t* out, int outCapacity, int64_t* pts, int64_t* dts);

  // The next frame becomes a key frame. Always true.
  bool ForceIdr();
  // The next frame to start encoding is a key frame and restarts the
  // timestamps at 0 (a frame being encoded meanwhile is neither).
  void ResetTimestamps();
  // The timestamp the next frame would get now (starts the timestamps when
  // none has been given yet).
  int64_t GetPts();

  // Replaces the millisecond tick (tests drive a simulated clock).
  void SetTickSource(ZQTickSource tick, void* user);

  bool IsOpen();

  // What the open codec context was given; false while closed.
  struct CodecSettings {
    int gopSize;
    int maxBFrames;
    int timeBaseNum;
    int timeBaseDen;
    int64_t bitRate;
    int64_t maxRate;
    int pixelFormat;
    int width;
    int height;
  };
  bool GetCodecSettings(CodecSettings* out);

  // Bytes of the last packet FFmpeg returned, before filtering; 0 when the
  // last Encode got none.
  int LastPacketBytes();

  // The parameters of the last successful open (stored even where the
  // encoder does not use them).
  ExternParams StoredParams();

  const FFmpegH264Variant& Variant() const { return m_variant; }

 private:
  bool OpenCodec(const ExternParams* params, int width, int height, int frameRate,
                 int bitRateKbps, int keyPeriodSec);
  void FreeCodec();
  uint32_t Tick() const { return m_pTick(m_pTickUser); }
  int64_t PtsAt(uint32_t now);

  const FFmpegH264Variant m_variant;
  uint8_t m_bClosed;  // guarded by m_pLock
  ZQSection* m_pLock;
  AVCodecContext* m_ptCodecCtx;  // guarded by m_pLock
  AVPacket* m_ptPacket;          // guarded by m_pLock
  int64_t m_nTsOffset;           // guarded by m_pLock
  bool m_bHaveFirstEncode;       // guarded by m_pLock
  uint32_t m_nFirstEncodeMs;     // guarded by m_pLock
  int m_nKeyPeriodSec;           // guarded by m_pLock
  int m_nInputPixelFormat;       // guarded by m_pLock
  int m_nWidth;                  // guarded by m_pLock
  int m_nHeight;                 // guarded by m_pLock
  bool m_bHaveKey;               // guarded by m_pLock; false until the first key frame after an open
  uint32_t m_nLastKeyMs;         // guarded by m_pLock
  ExternParams m_stParams;       // guarded by m_pLock
  int m_nLastPacketBytes;        // guarded by m_pLock
  std::atomic<uint8_t> m_bForceKeyFrame;
  ZQTickSource m_pTick;  // guarded by m_pLock
  void* m_pTickUser;     // guarded by m_pLock
};
