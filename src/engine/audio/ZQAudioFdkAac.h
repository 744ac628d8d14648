// The engine's AAC object: an AAC-LC encoder with ADTS output fixed at
// 44100 Hz, two channels and 56000 bit/s, and an ADTS decoder, both opened by
// Open. The codecs come from AacCodecAdapter (libavcodec underneath).
//
// Encode writes an AacFrameList into the caller's buffer: records laid end to
// end from its first byte, one per encoded frame, in encoding order:
//
//   offset 0  2 bytes  frame length L, unsigned 16-bit little-endian
//   offset 2  L bytes  one ADTS frame, header included
//
// A frame for which the encoder produced no bytes (the encoder's one-frame
// delay makes the first call after Open such a frame) still has a record,
// with L = 0. AacFrameList_Next walks a list and hands on only frames with
// bytes.
//
// Every failure is logged at ERROR level, but a frame the decoder cannot
// decode, which only its result reports. No lock: one object is used from
// one thread at a time.
#pragma once

#include <cstdint>

#include "engine/audio/AacCodecAdapter.h"

constexpr int kAacPcmBufferBytes = 16384;      // decoder PCM buffer (8192 samples)
constexpr int kAacCodecBufferBytes = 20480;    // decode output and encode output buffers
constexpr int kAacConfigBytes = 64;            // room for the AudioSpecificConfig
constexpr int kAacDefaultFrameBytes = 2048;    // frame bytes before Open
constexpr int kAacSampleRate = 44100;
constexpr int kAacChannels = 2;
constexpr int kAacBitsPerSample = 16;
constexpr int kAacBitrate = 56000;             // bit/s
constexpr int kAacFrameRecordHeadBytes = 2;

// Receives the PCM that DecodeToEngine decoded (the media engine).
class IZQAudioDecodedSink {
 public:
  virtual ~IZQAudioDecodedSink() = default;
  // `pcm` holds `len` bytes of 16-bit interleaved samples; valid during the call.
  virtual void OnAudioDecoded(int streamIndex, const uint8_t* pcm, int len) = 0;
};

class CZQAudioFdkAac {
 public:
  CZQAudioFdkAac();
  // Closes what Open opened, then frees the PCM buffer.
  virtual ~CZQAudioFdkAac();
  CZQAudioFdkAac(const CZQAudioFdkAac&) = delete;
  CZQAudioFdkAac& operator=(const CZQAudioFdkAac&) = delete;

  // Opens the decoder (ADTS, one layer) and the encoder (AAC-LC, 44100 Hz,
  // stereo, 56000 bit/s, ADTS). 1 opened; 0 failed, the object left closed.
  // Opening an open object closes it first.
  int Open();

  // Closes both codecs and frees the buffers Open allocated; harmless on a
  // closed object.
  void Close();
  // The encoder's part of Close alone: the encoder, its input and output
  // buffers and the configuration.
  void CloseEncoder();
  // The decoder's part of Close alone: the decoder and its output buffer.
  void CloseDecoder();

  // Encodes `size` bytes of 16-bit interleaved stereo PCM, a whole number of
  // frames (GetFrameBytes() each), into an AacFrameList at `out`, which holds
  // `outCapacity` bytes. Returns the number of records and their total bytes
  // through *outLen. 0 on failure (a size that is not a whole number of
  // frames, an encoder failure, or a record that would not fit the buffer);
  // records written before a failure stay in the buffer and *outLen is then
  // not written. 0 with *outLen = 0 for size 0.
  int Encode(const uint8_t* pcm, uint32_t size, uint8_t* out, int outCapacity, int* outLen);

  // Gives `len` bytes of ADTS data to the decoder (bytes that do not fit its
  // input buffer are dropped) and decodes the next whole frame into `out`,
  // which must hold kAacPcmBufferBytes bytes, setting *outLen to the bytes of
  // 16-bit interleaved PCM. 1 on success; 1 with *outLen unchanged when no
  // whole frame is there yet; 0 on a decoder failure.
  int Decode(const uint8_t* data, int len, uint8_t* out, int* outLen);

  // Decode with *outLen set to 0 first.
  int DecodeZeroLen(const uint8_t* data, int len, uint8_t* out, int* outLen);

  // Decodes into the object's own output buffer and hands the PCM to
  // sink->OnAudioDecoded(streamIndex, ...). 1 when a frame was handed on or
  // no whole frame was there yet (nothing is handed on then); 0 on failure.
  int DecodeToEngine(const uint8_t* data, int len, IZQAudioDecodedSink* sink, int streamIndex);

  // Copies the encoder's AudioSpecificConfig into `buf` (at least 64 bytes).
  // Its size, or 0 when the buffer is too small or the encoder is not open.
  int GetAudioSpecificConfig(uint8_t* buf, int size);

  // 44100, 2 and 16 once opened; 0 before.
  void GetAudioParams(int* sampleRate, int* channels, int* bitsPerSample) const;

  // PCM bytes of one encoder frame: 2048 before the first Open, 4096 after.
  int GetFrameBytes() const { return m_nFrameBytes; }

  bool IsEncoderOpen() const { return m_hEncoder != nullptr; }
  bool IsDecoderOpen() const { return m_hDecoder != nullptr; }

 private:
  int mfDecOpen();
  int mfEncOpen();
  // Encodes one frame of `len` PCM bytes (0 flushes) into `dst`, which holds
  // `room` bytes. The frame's byte count (0 is valid), or -1 on failure, -2
  // when the frame does not fit `room` (the frame is lost).
  int mfEncode(const uint8_t* pcm, int len, uint8_t* dst, int room);

  HANDLE_AACENCODER m_hEncoder;  // null when closed
  HANDLE_AACDECODER m_hDecoder;  // null when closed
  int m_nFrameBytes;
  uint8_t* m_pInputBuf;          // m_nFrameBytes bytes; owned, from Open
  int m_nPcmCapacity;            // bytes of m_pPcmBuf
  uint8_t* m_pPcmBuf;            // decoder output; owned, constructor to destructor
  uint8_t* m_pDecodeOutBuf;      // kAacCodecBufferBytes; owned, from Open
  uint8_t* m_pEncodeOutBuf;      // kAacCodecBufferBytes; owned, from Open
  uint8_t m_config[kAacConfigBytes];
  int m_nConfigSize;             // 0 when the encoder is closed
  int m_nChannels;
  int m_nBitsPerSample;
  int m_nSampleRate;
};

// Checks an ADTS header: 1 when it has the sync word, a sampling index of the
// table and one or two channels; the bits per sample are then 16. `len` must
// be above 7. Every refusal is logged.
int ParseAdtsHeader(const uint8_t* data, int len, int* bits, int* channels, int* sampleRate);

// Walks an AacFrameList of `listLen` bytes from *offset: 1 with the next frame
// that has bytes (its address and length) and *offset moved past its record;
// 0 at the end. Records of length 0 are passed over; the walk ends when
// fewer than 2 bytes remain or a record claims more bytes than remain, with
// *offset at the first byte not walked (listLen when the list ended cleanly).
int AacFrameList_Next(const uint8_t* list, int listLen, int* offset, const uint8_t** frame,
                      int* frameLen);
