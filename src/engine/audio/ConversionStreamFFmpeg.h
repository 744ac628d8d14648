// Sample-rate and channel-count converters for 16-bit PCM.
//
// CConversionStreamFFmpeg turns the capture device's interleaved signed
// 16-bit PCM (its own rate and channel count) into the rate and channel count
// the capture record asks for, over libswresample. No channel layouts are
// given: the library maps channels from the counts alone (its default
// down-mix for more than two channels). A converter whose two sides have the
// same rate and channel count copies the samples itself: the library would
// copy them too, after a frame allocation and its own bookkeeping on every
// packet (the sink of a usual desktop already plays 44100 Hz stereo).
//
// AcmStream converts 16-bit stereo PCM between two sample rates over
// libswresample. The program does not use it: the capture path converts
// with CConversionStreamFFmpeg.
//
// Both are used by one thread at a time and log every line at LOG_INFO.
#pragma once

#include <cstdint>

struct AVFrame;
struct SwrContext;

class CConversionStreamFFmpeg {
 public:
  CConversionStreamFFmpeg();
  ~CConversionStreamFFmpeg();
  CConversionStreamFFmpeg(const CConversionStreamFFmpeg&) = delete;
  CConversionStreamFFmpeg& operator=(const CConversionStreamFFmpeg&) = delete;

  // Opens a converter from (inChannels, inRate) to (outChannels, outRate),
  // 16-bit samples both sides. An open converter is complained about, closed
  // and replaced. False with a log line on failure.
  bool OpenStream(int inChannels, int inRate, int outChannels, int outRate);

  // Converts `inBytes` bytes of interleaved input into `out`, whose capacity
  // `*outLen` holds on entry; on success `*outLen` is the bytes written. The
  // output buffer must be strictly larger than the library's worst-case
  // estimate for this input (pending delay included), or the call fails and
  // the input is not taken. False on a closed converter (no line) or on
  // failure (one line); `*outLen` is then unchanged.
  bool ReSample(int inBytes, const uint8_t* in, uint8_t* out, uint32_t* outLen);

  // Converts one filled frame of input; 0 or -1 (see ReSample).
  int TransSample(AVFrame* frame, uint8_t* out, uint32_t* outLen);

  // The most input frames one ReSample call can take when its output buffer
  // holds `outBytes` bytes (0 on a closed converter).
  int MaxInputFrames(uint32_t outBytes);

  void CloseStream();
  uint8_t IsInit() const { return m_bInit; }

  int InChannels() const { return m_nInChannels; }
  int OutChannels() const { return m_nOutChannels; }

 private:
  SwrContext* m_pSwrCtx;
  int m_nInChannels;
  int m_nInSampleRate;
  int m_nInSampleFmt;
  int m_nOutChannels;
  int m_nOutSampleRate;
  bool m_bPassThrough;  // same rate and channel count on both sides
  int m_nOutSampleFmt;
  uint8_t m_bInit;
};

class AcmStream {
 public:
  AcmStream();
  ~AcmStream();
  AcmStream(const AcmStream&) = delete;
  AcmStream& operator=(const AcmStream&) = delete;

  // Opens a 16-bit stereo converter from `srcRate` to `dstRate`. The object
  // counts as open afterwards even when this fails; a failed stream converts
  // nothing.
  bool Open(int dstRate, int srcRate);

  // Converts `srcBytes` bytes into `dst`, whose capacity `*dstLen` holds on
  // entry; `*dstLen` becomes the bytes written. False when not open, when the
  // capacity is below GetDstSize(srcBytes) (nothing is touched then) or when
  // the conversion fails.
  bool Convert(uint32_t srcBytes, const uint8_t* src, uint8_t* dst, uint32_t* dstLen);

  // Destination bytes the conversion of `srcBytes` bytes may need; 0 when
  // there is no stream.
  uint32_t GetDstSize(uint32_t srcBytes);

  // Frees the stream; the open flag stays as it was.
  void Close();
  uint8_t IsOpen() const { return m_bOpen; }

 private:
  uint8_t m_bOpen;
  SwrContext* m_pStream;
  int m_nSrcRate;
  int m_nDstRate;
};
