// H.264 decoder over FFmpeg's parser and decoder.
//
// Takes Annex-B input (one or more NAL units with start codes per call) and
// writes each decoded picture into the caller's buffer: planar I420 by
// default (Y rows of width bytes, then U and V rows of width / 2 bytes), or
// packed RGB through the output selector. The parser finds picture
// boundaries by looking at the next picture's first slice, so a picture
// comes out of the call that delivers the start of the following one (or an
// access-unit delimiter).
//
// Only 8-bit 4:2:0 pictures are written, and only when they fit the caller's
// capacity; anything else is refused with a line and the call returns 0.
//
// No lock of its own: one thread uses a decoder at a time. FFmpeg's codec
// opening is thread-safe by itself.
#pragma once

#include <cstdint>

struct AVCodec;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;

constexpr int kX264DecoderWorkBytes = 2 * 1024 * 1024;  // largest accepted input
constexpr int kX264DecoderOutBytes = 6220800;           // the engine's per-stream buffer
constexpr int kX264DecoderInitWidth = 1920;
constexpr int kX264DecoderInitHeight = 1080;
constexpr int kX264DecoderMinInput = 6;  // shorter inputs are refused

// Output selectors.
constexpr int kDecodeOutRgba = 0;
constexpr int kDecodeOutBgra = 1;
constexpr int kDecodeOutRgb24 = 2;
constexpr int kDecodeOutBgr24 = 3;
constexpr int kDecodeOutI420 = 4;

class CX264_Decoder {
 public:
  // Allocates the work buffer and installs the process's FFmpeg log bridge
  // (once per process).
  CX264_Decoder();
  // Closes what is still open and frees the work buffer.
  virtual ~CX264_Decoder();
  CX264_Decoder(const CX264_Decoder&) = delete;
  CX264_Decoder& operator=(const CX264_Decoder&) = delete;

  // Finds the H.264 decoder, opens a context (1920x1080 until the stream
  // says otherwise) and a parser. The output selector returns to I420. An
  // open decoder is closed first.
  bool Open();

  // Frees the context, frame, packet and parser; safe when closed.
  void Close();

  // Decode inside an exception guard: -1 (with a line) when one escaped.
  int DecodeSafe(const uint8_t* data, int size, uint8_t* out, int* outWidth, int* outHeight,
                 int outCapacity = kX264DecoderOutBytes);

  // Parses and decodes `size` bytes; each picture that comes out is written
  // to `out` from its start (a later one of the same call overwrites an
  // earlier one). Returns the bytes of the last picture written, 0 when none.
  // When both size pointers are given they receive the context's size.
  // Inputs larger than kX264DecoderWorkBytes, shorter than 6 bytes or not
  // starting with a start code are refused with a line.
  int Decode(const uint8_t* data, int size, uint8_t* out, int* outWidth, int* outHeight,
             int outCapacity = kX264DecoderOutBytes);

  // One of the kDecodeOut* values; anything else is refused. True when set.
  bool SetOutputSelector(int selector);
  int OutputSelector() const { return m_nOutput; }

  // The process-wide log bridge alone (the constructor calls Register).
  static void Register();
  static void Unregister();

  // Turns a bottom-up 24-bit picture top-down in place (rows of width x 3
  // bytes padded to a multiple of 4).
  static void FlipVertical24(uint8_t* picture, int width, int height);

 private:
  int WritePicture(uint8_t* out, int capacity);

  const AVCodec* m_ptCodec;
  AVCodecContext* m_ptContext;
  AVFrame* m_ptFrame;
  AVCodecParserContext* m_ptParser;
  AVPacket* m_ptPacket;
  int m_nOutput;
  uint8_t* m_pWork;  // kX264DecoderWorkBytes + FFmpeg's input padding
};

// Lock operations of LockManagerCallback.
constexpr int kLockCreate = 0;
constexpr int kLockObtain = 1;
constexpr int kLockRelease = 2;
constexpr int kLockDestroy = 3;

// A lock-manager callback over CZQMutexX: `slot` points at a CZQMutexX
// pointer. Create stores a new lock (1 and a null slot when allocation
// fails), obtain and release enter and leave it (nothing for a null slot),
// destroy deletes it and clears the slot; 0 on success, 1 for an unknown
// operation. FFmpeg no longer asks for one; it serves any caller that needs
// the same protocol.
int LockManagerCallback(void** slot, int op);
