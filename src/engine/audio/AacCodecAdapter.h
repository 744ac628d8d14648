// The AAC encoder and decoder calls the AAC wrapper (ZQAudioFdkAac) is built
// on, served by libavcodec's own AAC encoder and decoder.
//
// The calls form a handle-based interface (open, set parameters, encode or
// fill and decode, close, each with its result code) that keeps the wrapper
// free of libavcodec's types; they cover what the wrapper uses:
//
// Encoder: AAC-LC only, 16-bit interleaved PCM in, ADTS frames out (the 7-byte
// header without CRC is written here; libavcodec produces the raw frame), 1024
// samples per channel and frame, one or two channels. The two-byte
// AudioSpecificConfig is reported by aacEncInfo. What the calls do beyond
// the obvious:
// - AACENC_SBR_MODE and AACENC_AFTERBURNER are accepted and have no effect:
//   libavcodec's encoder has no SBR and no afterburner pass.
// - AACENC_CHANNELORDER accepts 0 (MPEG order) and 1 and changes nothing for
//   one or two channels.
// - The encoder delays its output by one frame: the first frame of input
//   yields no bytes (numOutBytes 0, result AACENC_OK). A flush call
//   (numInSamples -1) pads a partial frame with silence and returns the held
//   frames one per call, then AACENC_ENCODE_EOF. Further input after a flush
//   is refused until a parameter is set again, which reopens the encoder.
// - Setting a parameter after the encoder has been initialised takes effect
//   at the next aacEncEncode, which reopens libavcodec's encoder.
//
// Decoder: ADTS only, one layer. aacDecoder_Fill copies bytes into an
// internal buffer of kAacDecInBufBytes; aacDecoder_DecodeFrame decodes the
// next whole ADTS frame from it into 16-bit interleaved PCM, skipping bytes
// before an ADTS sync word. AAC_DEC_NOT_ENOUGH_BITS means the buffer does not
// yet hold a whole frame. Decoding flags are accepted and ignored.
//
// FFmpeg's own log lines go through the program's one log bridge
// (ZQ_FFmpegRegister), installed from the first codec opened here on. The
// contexts opened here are marked quiet in it: the encoder's lines below
// errors and all of the decoder's (its failures are reported by result only)
// are written at DEBUG level. Every other FFmpeg context keeps its levels.
#pragma once

#include <cstdint>

constexpr int kAacFrameLength = 1024;       // samples per channel and frame
constexpr int kAacAdtsHeaderBytes = 7;      // ADTS header without CRC
constexpr int kAacConfBufBytes = 64;        // room for the AudioSpecificConfig
constexpr int kAacMaxChannels = 2;
constexpr int kAacDecInBufBytes = 65536;    // decoder input buffer

// ---- Encoder ----

enum AACENC_ERROR {
  AACENC_OK = 0,
  AACENC_INVALID_HANDLE = 1,
  AACENC_MEMORY_ERROR = 2,
  AACENC_UNSUPPORTED_PARAMETER = 3,
  AACENC_INVALID_CONFIG = 4,
  AACENC_INIT_ERROR = 5,
  AACENC_ENCODE_ERROR = 6,
  AACENC_ENCODE_EOF = 7,
};

enum AACENC_PARAM : int {
  AACENC_AOT = 1,
  AACENC_BITRATE = 2,
  AACENC_SAMPLERATE = 3,
  AACENC_SBR_MODE = 4,
  AACENC_CHANNELMODE = 5,
  AACENC_CHANNELORDER = 6,
  AACENC_AFTERBURNER = 7,
  AACENC_TRANSMUX = 8,
};

enum AUDIO_OBJECT_TYPE { AOT_AAC_LC = 2 };
enum CHANNEL_MODE { MODE_1 = 1, MODE_2 = 2 };
enum TRANSPORT_TYPE { TT_MP4_RAW = 0, TT_MP4_ADTS = 2 };
enum AACENC_BufferIdentifier { IN_AUDIO_DATA = 0, OUT_BITSTREAM_DATA = 3 };

// A set of buffers handed to aacEncEncode; sizes are in bytes.
struct AACENC_BufDesc {
  int numBufs;
  void** bufs;
  int* bufferIdentifiers;
  int* bufSizes;
  int* bufElSizes;
};

struct AACENC_InArgs {
  int numInSamples;  // samples of all channels together; -1 flushes
  int numAncBytes;   // must be 0
};

struct AACENC_OutArgs {
  int numOutBytes;   // bytes written to the OUT_BITSTREAM_DATA buffer
  int numInSamples;  // input samples taken
  int numAncBytes;
};

struct AACENC_InfoStruct {
  uint32_t maxOutBufBytes;  // largest frame the encoder writes, ADTS header included
  uint32_t maxAncBytes;
  uint32_t inBufFillLevel;  // samples held from earlier calls
  uint32_t inputChannels;
  uint32_t frameLength;     // samples per channel and frame
  uint32_t encoderDelay;    // samples per channel
  uint8_t confBuf[kAacConfBufBytes];
  uint32_t confSize;        // bytes valid in confBuf
};

struct AacEncoder;
typedef AacEncoder* HANDLE_AACENCODER;

// Makes an encoder with the defaults AAC-LC, 44100 Hz, stereo, 64000 bit/s,
// ADTS. `encModules` is accepted and ignored; `maxChannels` 0 means 2, more
// than 2 is refused.
AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* phEncoder, uint32_t encModules, uint32_t maxChannels);

// Frees the encoder and clears *phEncoder; a null handle is accepted.
AACENC_ERROR aacEncClose(HANDLE_AACENCODER* phEncoder);

// Sets one parameter. AACENC_UNSUPPORTED_PARAMETER for a parameter or value
// this encoder cannot provide (an object type other than AAC-LC, a sample
// rate outside the AAC table, more channels than opened with, a transport
// other than ADTS, a bit rate outside 8000..512000 bit/s).
AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER hEncoder, AACENC_PARAM param, uint32_t value);

// All of in, out, inArgs and outArgs null: opens the encoder with the current
// parameters (AACENC_INIT_ERROR when libavcodec refuses). Otherwise takes
// inArgs->numInSamples samples from the IN_AUDIO_DATA buffer (element size
// 2), encodes every whole frame and writes the ADTS frames produced into the
// OUT_BITSTREAM_DATA buffer; a frame that would not fit there fails with
// AACENC_ENCODE_ERROR and is lost.
AACENC_ERROR aacEncEncode(HANDLE_AACENCODER hEncoder, const AACENC_BufDesc* inBufDesc,
                          const AACENC_BufDesc* outBufDesc, const AACENC_InArgs* inArgs,
                          AACENC_OutArgs* outArgs);

// Fills *pInfo from the opened encoder (AACENC_INIT_ERROR before it is opened).
AACENC_ERROR aacEncInfo(HANDLE_AACENCODER hEncoder, AACENC_InfoStruct* pInfo);

// ---- Decoder ----

enum AAC_DECODER_ERROR {
  AAC_DEC_OK = 0,
  AAC_DEC_OUT_OF_MEMORY = 1,
  AAC_DEC_INVALID_HANDLE = 2,
  AAC_DEC_NOT_ENOUGH_BITS = 3,
  AAC_DEC_OUTPUT_BUFFER_TOO_SMALL = 4,
  AAC_DEC_DECODE_FRAME_ERROR = 5,
  AAC_DEC_UNSUPPORTED_FORMAT = 6,
};

// What the last decoded frame was; all 0 before the first one.
struct CStreamInfo {
  int sampleRate;
  int frameSize;    // samples per channel
  int numChannels;
};

struct AacDecoder;
typedef AacDecoder* HANDLE_AACDECODER;

// Makes an ADTS decoder; null for another transport, a layer count other than
// 1, or when libavcodec refuses.
HANDLE_AACDECODER aacDecoder_Open(TRANSPORT_TYPE transportFmt, uint32_t nrOfLayers);

// Copies bytes into the decoder's input buffer. The bytes to take are the
// last *bytesValid bytes of pBuffer[0] (bufferSize[0] bytes long); on return
// *bytesValid holds those that did not fit.
AAC_DECODER_ERROR aacDecoder_Fill(HANDLE_AACDECODER hDecoder, uint8_t* const pBuffer[],
                                  const uint32_t bufferSize[], uint32_t* bytesValid);

// Decodes the next ADTS frame of the input buffer into pTimeData, which holds
// timeDataSize 16-bit samples; the channels are interleaved. A frame that
// libavcodec rejects is dropped (AAC_DEC_DECODE_FRAME_ERROR); a frame larger
// than the output is dropped too (AAC_DEC_OUTPUT_BUFFER_TOO_SMALL).
AAC_DECODER_ERROR aacDecoder_DecodeFrame(HANDLE_AACDECODER hDecoder, int16_t* pTimeData,
                                         int timeDataSize, uint32_t flags);

// The decoder's stream information; null for a null handle.
CStreamInfo* aacDecoder_GetStreamInfo(HANDLE_AACDECODER hDecoder);

// Frees the decoder; null is accepted.
void aacDecoder_Close(HANDLE_AACDECODER hDecoder);

// ---- Failure injection (tests) ----

// The calls that a test can make fail.
enum class AacFault { kNone, kDecoderOpen, kEncOpen, kSetParam, kEncInit, kEncInfo };

// Makes one future call of the kind `fault` fail as the library can fail:
// the call after `skip` further calls of that kind returns null
// (aacDecoder_Open), AACENC_MEMORY_ERROR (aacEncOpen),
// AACENC_UNSUPPORTED_PARAMETER (aacEncoder_SetParam) or AACENC_INIT_ERROR
// (the initialising aacEncEncode, aacEncInfo), without doing anything else.
// Calls work normally again after that one. kNone cancels a pending fault.
// Process-wide; for tests only.
void AacInjectFault(AacFault fault, int skip = 0);

// ---- ADTS ----

// Sampling frequency of an ADTS/AudioSpecificConfig index 0..12; 0 otherwise.
int AacSampleRateOfIndex(int index);

// Index of a sampling frequency in that table; -1 when it has none.
int AacIndexOfSampleRate(int sampleRate);

// Writes the 7-byte ADTS header (MPEG-4, no CRC, one raw data block, buffer
// fullness 0x7FF) of a frame of `frameBytes` bytes, header included.
void AacWriteAdtsHeader(uint8_t* p, int objectType, int sampleRateIndex, int channels,
                        int frameBytes);
