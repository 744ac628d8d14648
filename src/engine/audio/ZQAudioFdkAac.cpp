// AAC object of the engine: the encoder and decoder set-up, the frame-list
// writer and the ADTS checks.
//
// Departures from the obvious:
// - Encode takes the capacity of its output buffer: every frame is encoded
//   into the object's own 20,480-byte buffer and copied into the caller's
//   buffer only when its record fits; otherwise the call fails.
// - The destructor closes what Open opened instead of leaving it to leak.
// - The encoder's first frame comes out one call late (libavcodec's encoder
//   delay), so the first record after Open has length 0.
#include "engine/audio/ZQAudioFdkAac.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/ZQByteOrder.h"
#include "base/zqlog/ZQLog.h"

// If the PCM buffer cannot be allocated, its capacity is set to 0 and Decode refuses to run
// because the pointer is null.
CZQAudioFdkAac::CZQAudioFdkAac()
    : m_hEncoder(nullptr),
      m_hDecoder(nullptr),
      m_nFrameBytes(kAacDefaultFrameBytes),
      m_pInputBuf(nullptr),
      m_nPcmCapacity(kAacPcmBufferBytes),
      m_pPcmBuf(static_cast<uint8_t*>(std::calloc(1, kAacPcmBufferBytes))),
      m_pDecodeOutBuf(nullptr),
      m_pEncodeOutBuf(nullptr),
      m_nConfigSize(0),
      m_nChannels(0),
      m_nBitsPerSample(0),
      m_nSampleRate(0) {
  std::memset(m_config, 0, sizeof(m_config));
  if (m_pPcmBuf == nullptr) m_nPcmCapacity = 0;
}

CZQAudioFdkAac::~CZQAudioFdkAac() {
  Close();
  std::free(m_pPcmBuf);
}

// Calls Close first, so a second Open does not leak the previous codecs. The decoder opens before
// the encoder, and an encoder failure closes the decoder again. The result is 1 only when both
// codecs and both 20,480-byte work buffers exist.
int CZQAudioFdkAac::Open() {
  try {
    Close();
    m_nChannels = kAacChannels;
    m_nBitsPerSample = kAacBitsPerSample;
    m_nSampleRate = kAacSampleRate;
    if (mfDecOpen() == 0) return 0;
    if (mfEncOpen() == 0) {
      CloseDecoder();
      return 0;
    }
    m_pDecodeOutBuf = static_cast<uint8_t*>(std::malloc(kAacCodecBufferBytes));
    if (m_pDecodeOutBuf != nullptr) {
      m_pEncodeOutBuf = static_cast<uint8_t*>(std::malloc(kAacCodecBufferBytes));
    }
    if (m_pDecodeOutBuf == nullptr || m_pEncodeOutBuf == nullptr) {
      LOGF_ERROR("CZQAudioFdkAac::Open failed, alloc failed!");
      Close();
      return 0;
    }
    return 1;
  } catch (const std::exception&) {
    LOGF_ERROR("CZQAudioFdkAac::Open failed, something error happened!");
    Close();
    return 0;
  }
}

void CZQAudioFdkAac::Close() {
  CloseDecoder();
  CloseEncoder();
}

// Every pointer is nulled and the config size is reset to 0, so GetAudioSpecificConfig fails after
// Close until the next Open.
void CZQAudioFdkAac::CloseEncoder() {
  aacEncClose(&m_hEncoder);
  std::free(m_pInputBuf);
  m_pInputBuf = nullptr;
  std::free(m_pEncodeOutBuf);
  m_pEncodeOutBuf = nullptr;
  std::memset(m_config, 0, sizeof(m_config));
  m_nConfigSize = 0;
}

void CZQAudioFdkAac::CloseDecoder() {
  aacDecoder_Close(m_hDecoder);
  m_hDecoder = nullptr;
  std::free(m_pDecodeOutBuf);
  m_pDecodeOutBuf = nullptr;
}

int CZQAudioFdkAac::mfDecOpen() {
  m_hDecoder = aacDecoder_Open(TT_MP4_ADTS, 1);
  if (m_hDecoder == nullptr) {
    LOGF_ERROR("mfDecOpen failed aacDecoder_Open failed!");
    return 0;
  }
  return 1;
}

int CZQAudioFdkAac::mfEncOpen() {
  HANDLE_AACENCODER enc = nullptr;
  if (aacEncOpen(&enc, 0, kAacChannels) != AACENC_OK) {
    LOGF_ERROR("aacEncOpen failed!");
    return 0;
  }
  struct Setting {
    AACENC_PARAM param;
    uint32_t value;
  };
  const Setting settings[] = {
      {AACENC_AOT, AOT_AAC_LC},         {AACENC_SBR_MODE, 1},
      {AACENC_SAMPLERATE, kAacSampleRate}, {AACENC_CHANNELMODE, MODE_2},
      {AACENC_CHANNELORDER, 0},         {AACENC_BITRATE, kAacBitrate},
      {AACENC_TRANSMUX, TT_MP4_ADTS},   {AACENC_AFTERBURNER, 0},
  };
  for (const Setting& s : settings) {
    if (aacEncoder_SetParam(enc, s.param, s.value) != AACENC_OK) {
      LOGF_ERROR("aacEncoder_SetParam failed!");
      aacEncClose(&enc);
      return 0;
    }
  }
  // An encode call with no buffers applies the parameters set above; aacEncInfo is only valid
  // after it.
  if (aacEncEncode(enc, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) {
    LOGF_ERROR("aacEncEncode failed!");
    aacEncClose(&enc);
    return 0;
  }
  AACENC_InfoStruct info;
  if (aacEncInfo(enc, &info) != AACENC_OK) {
    LOGF_ERROR("aacEncInfo failed!");
    aacEncClose(&enc);
    return 0;
  }
  // The input frame holds frameLength samples for each of two channels at 2 bytes each. For
  // example, a frameLength of 1024 gives 4096 bytes, and Encode requires its input size to be a
  // multiple of this.
  const int frameBytes = static_cast<int>(info.frameLength) * 4;
  uint8_t* input = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(frameBytes)));
  if (input == nullptr) {
    LOGF_ERROR("CZQAudioFdkAac::Open failed, alloc failed!");
    aacEncClose(&enc);
    return 0;
  }
  m_hEncoder = enc;
  m_nFrameBytes = frameBytes;
  m_pInputBuf = input;
  std::memcpy(m_config, info.confBuf, sizeof(m_config));
  m_nConfigSize = static_cast<int>(info.confSize);
  return 1;
}

// Returns the encoded byte count, -1 for a missing encoder, input over one frame or a codec error,
// and -2 when the output exceeds `room`. The frame is copied into the object's own buffers first,
// so the caller's input is never handed to the library.
int CZQAudioFdkAac::mfEncode(const uint8_t* pcm, int len, uint8_t* dst, int room) {
  if (m_hEncoder == nullptr || m_pInputBuf == nullptr || m_pEncodeOutBuf == nullptr ||
      len > m_nFrameBytes) {
    return -1;
  }
  if (len > 0) std::memcpy(m_pInputBuf, pcm, static_cast<size_t>(len));

  void* inPtr = m_pInputBuf;
  int inId = IN_AUDIO_DATA;
  int inSize = len;
  int inEl = 2;
  AACENC_BufDesc inDesc{len > 0 ? 1 : 0, &inPtr, &inId, &inSize, &inEl};
  // numInSamples counts 16-bit samples across both channels. A length of 0 passes no input and -1
  // samples, which asks the encoder to flush, so AACENC_ENCODE_EOF is accepted as success.
  AACENC_InArgs inArgs{len > 0 ? len / 2 : -1, 0};

  void* outPtr = m_pEncodeOutBuf;
  int outId = OUT_BITSTREAM_DATA;
  int outSize = kAacCodecBufferBytes;
  int outEl = 1;
  AACENC_BufDesc outDesc{1, &outPtr, &outId, &outSize, &outEl};
  AACENC_OutArgs outArgs{0, 0, 0};

  const AACENC_ERROR rc = aacEncEncode(m_hEncoder, &inDesc, &outDesc, &inArgs, &outArgs);
  if (rc != AACENC_OK && rc != AACENC_ENCODE_EOF) return -1;
  const int bytes = outArgs.numOutBytes;
  if (bytes > room) return -2;
  if (bytes > 0) std::memcpy(dst, m_pEncodeOutBuf, static_cast<size_t>(bytes));
  return bytes;
}

// Writes one record per input frame: a 16-bit little-endian length, then that many AAC bytes. A
// record may have length 0 while the encoder is still filling up. Returns the record count, and 0
// on any failure, which leaves outLen unset.
int CZQAudioFdkAac::Encode(const uint8_t* pcm, uint32_t size, uint8_t* out, int outCapacity,
                           int* outLen) {
  if (size % static_cast<uint32_t>(m_nFrameBytes) != 0) {
    LOGF_ERROR("aacEncEncode sample size:%d not support!", static_cast<int>(size));
    return 0;
  }
  int position = 0;
  int records = 0;
  for (uint32_t consumed = 0; consumed < size; consumed += static_cast<uint32_t>(m_nFrameBytes)) {
    // Example: with capacity 100 and 90 bytes already written, 100 - 90 - head bytes is all the
    // room the next payload may use.
    const int room = outCapacity - position - kAacFrameRecordHeadBytes;
    if (room < 0 || out == nullptr) {
      LOGF_ERROR("aacEncEncode output buffer full, capacity:%d!", outCapacity);
      return 0;
    }
    const int len = mfEncode(pcm + consumed, m_nFrameBytes, out + position + 2, room);
    if (len == -2) {
      LOGF_ERROR("aacEncEncode output buffer full, capacity:%d!", outCapacity);
      return 0;
    }
    if (len < 0) {
      LOGF_ERROR("aacEncEncode mfEncode failed!");
      return 0;
    }
    zqwire::PutLe16(out + position, static_cast<uint16_t>(len));
    ++records;
    position += len + kAacFrameRecordHeadBytes;
  }
  if (outLen != nullptr) *outLen = position;
  return records;
}

// Returns 1 with outLen set to the PCM byte count of one decoded frame, and 0 on any failure.
// `out` must hold at least as many bytes as the internal PCM buffer's capacity.
int CZQAudioFdkAac::Decode(const uint8_t* data, int len, uint8_t* out, int* outLen) {
  if (m_hDecoder == nullptr || m_pPcmBuf == nullptr || len < 0 || (data == nullptr && len > 0)) {
    return 0;
  }
  uint8_t* buf = const_cast<uint8_t*>(data);
  const uint32_t size = static_cast<uint32_t>(len);
  uint32_t valid = size;
  if (aacDecoder_Fill(m_hDecoder, &buf, &size, &valid) != AAC_DEC_OK) return 0;
  // Bytes the decoder did not take (its input buffer was full) are dropped.

  const AAC_DECODER_ERROR rc = aacDecoder_DecodeFrame(
      m_hDecoder, reinterpret_cast<int16_t*>(m_pPcmBuf), m_nPcmCapacity / 2, 0);
  // Too little input for a whole frame counts as success but leaves outLen unwritten, which is why
  // DecodeZeroLen and DecodeToEngine clear it beforehand.
  if (rc == AAC_DEC_NOT_ENOUGH_BITS) return 1;
  if (rc != AAC_DEC_OK) return 0;
  const CStreamInfo* info = aacDecoder_GetStreamInfo(m_hDecoder);
  if (info == nullptr || info->sampleRate <= 0) return 0;
  // frameSize is per channel, so the number of 16-bit samples is frameSize times channels, and
  // twice that in bytes.
  const int samples = info->frameSize * info->numChannels;
  if (samples < 0 || samples * 2 > m_nPcmCapacity) return 0;
  if (samples > 0) std::memcpy(out, m_pPcmBuf, static_cast<size_t>(samples) * 2);
  if (outLen != nullptr) *outLen = samples * 2;
  return 1;
}

int CZQAudioFdkAac::DecodeZeroLen(const uint8_t* data, int len, uint8_t* out, int* outLen) {
  if (outLen != nullptr) *outLen = 0;
  return Decode(data, len, out, outLen);
}

int CZQAudioFdkAac::DecodeToEngine(const uint8_t* data, int len, IZQAudioDecodedSink* sink,
                                   int streamIndex) {
  if (m_pDecodeOutBuf == nullptr) return 0;
  int outLen = 0;
  if (Decode(data, len, m_pDecodeOutBuf, &outLen) == 0) return 0;
  if (sink != nullptr && outLen > 0) sink->OnAudioDecoded(streamIndex, m_pDecodeOutBuf, outLen);
  return 1;
}

// Needs room for kAacConfigBytes even though it copies only m_nConfigSize bytes. Returns 0 when no
// encoder is open.
int CZQAudioFdkAac::GetAudioSpecificConfig(uint8_t* buf, int size) {
  if (size < kAacConfigBytes) {
    LOGF_ERROR("GetAudioSpecificConfig failed, bufsize:%d is invalid!", size);
    return 0;
  }
  if (m_nConfigSize == 0) {
    LOGF_ERROR("AAC enc is not invalid when call GetAudioSpecificConfig!");
    return 0;
  }
  std::memcpy(buf, m_config, static_cast<size_t>(m_nConfigSize));
  return m_nConfigSize;
}

void CZQAudioFdkAac::GetAudioParams(int* sampleRate, int* channels, int* bitsPerSample) const {
  if (sampleRate != nullptr) *sampleRate = m_nSampleRate;
  if (channels != nullptr) *channels = m_nChannels;
  if (bitsPerSample != nullptr) *bitsPerSample = m_nBitsPerSample;
}

// Accepts only a frame longer than 7 bytes with the 12-bit 0xFFF sync. Example: data[2] = 0x50
// gives sampling index (0x50>>2)&15 = 4. With data[3] = 0x80, the channel configuration is
// (0x50&1)<<2 | 0x80>>6 = 2.
int ParseAdtsHeader(const uint8_t* data, int len, int* bits, int* channels, int* sampleRate) {
  if (data == nullptr || len <= 7) {
    LOGF_ERROR("Invalid audio adts packet found, len:%d!", len);
    return 0;
  }
  if (data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) {
    LOGF_ERROR("Invalid audio adts packet found!");
    return 0;
  }
  if (bits != nullptr) *bits = kAacBitsPerSample;
  const int index = (data[2] >> 2) & 15;
  const int rate = AacSampleRateOfIndex(index);
  if (sampleRate != nullptr) *sampleRate = rate;
  if (rate == 0) {
    LOGF_ERROR("Unsupport audio sample rate with index:%d!", index);
    return 0;
  }
  // The 3-bit channel configuration spans the last bit of byte 2 and the top two bits of byte 3.
  // Only mono (1) and stereo (2) pass.
  const int config = ((data[2] & 1) << 2) | (data[3] >> 6);
  if (config != 1 && config != 2) {
    if (channels != nullptr) *channels = 0;
    LOGF_ERROR("Unsupport audio channel num:%d!", config);
    return 0;
  }
  if (channels != nullptr) *channels = config;
  return 1;
}

// Walks records in the form Encode writes them, starting at *offset, and returns 1 with the next
// non-empty frame. Zero-length records are skipped. A list ending in a cut-short record returns 0
// and leaves *offset at that record, not past it.
int AacFrameList_Next(const uint8_t* list, int listLen, int* offset, const uint8_t** frame,
                      int* frameLen) {
  if (list == nullptr || offset == nullptr || *offset < 0) return 0;
  while (listLen - *offset >= kAacFrameRecordHeadBytes) {
    const int len = zqwire::GetLe16(list + *offset);
    const int body = *offset + kAacFrameRecordHeadBytes;
    if (len > listLen - body) return 0;  // a record cut short ends the list
    *offset = body + len;
    if (len == 0) continue;
    if (frame != nullptr) *frame = list + body;
    if (frameLen != nullptr) *frameLen = len;
    return 1;
  }
  return 0;
}
