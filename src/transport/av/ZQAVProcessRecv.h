// The receiving half of the AV process: what happens to a media block that
// the facade delivers, from the entrance to the owner's frame callbacks.
//
// A delivered block is the 36-byte media frame head followed by its payload.
// The entrance checks it and queues it, whole, with its arrival time, in the
// medium's receive queue (2000 video, 500 audio elements). One output thread
// per medium looks at the oldest queued block, holds it back in a jitter
// buffer, releases it at the pace of the presentation times, and hands it on:
// audio frames straight to the owner, video pieces through the reassembly of
// access units into one 2,073,600-byte buffer.
//
// The decisions take their time from the caller: every entry that needs the
// time gets the millisecond tick as an argument, so the output threads are
// thin loops around OutputStep and tests run the jitter buffer on a
// simulated clock.
//
// Where this departs from the obvious:
// - A block shorter than the head is refused at the entrance; a head whose
//   payload length, piece count or piece index disagrees with the block, and
//   a piece that would not fit the reassembly buffer, is dropped and counted.
//   A malformed, late or repeated piece leaves the reassembly state as it
//   was, so it never completes a frame or delivers an empty one; a piece in
//   its place that would not fit is a loss: it counts as seen and, as the
//   frame's last piece, completes the frame (marked lossy).
// - Presentation times and ticks are compared as wrapping 32-bit values: a
//   stream whose times wrap past 2^32 keeps playing without a resync.
// - The jitter buffer knows whether it has seen a presentation time at all,
//   so a stream that starts at 0 (as every sender does) paces its second
//   block like every other.
// - A single-piece access unit is delivered when the next access unit's first
//   piece arrives (the piece count alone does not complete a frame that
//   started with it).
// How the AV process uses it: Create and Destroy beside its own receive-side
// set-up and tear-down; its facade callbacks call EnterVideo / EnterAudio once
// it has checked that it is open; each output thread loops while its run flag
// is 1 around VideoOutputStep / AudioOutputStep with the tick, pausing
// kAvJitterIdleMs after kAvOutputIdle and ending at kAvOutputQuit; Close calls
// PostQuit, clears the run flags, joins the threads, then Destroy.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/Queue.h"
#include "base/zqlog/ZQLogThin.h"
#include "transport/av/ZQStreamPack.h"
#include "transport/rtp/ZQRtp.h"

// ---- the receive queue element ----------------------------------------------
//
// One element of a receive queue, 2104 bytes (host order, never on the wire):
// offset  0 u32 type (10002 video, 10003 audio, 10004 quit)
// offset  4 u32 length: bytes in the payload area (the whole block)
// offset  8 u32 reserved, 0
// offset 12 u32 arrival seconds
// offset 16 u32 arrival microseconds
// offset 20..55 the send side's descriptor fields, 0 on the receive side
// offset 56 the payload area, 2048 bytes: the whole received block
constexpr uint32_t kAvRecvTypeVideo = 10002;
constexpr uint32_t kAvRecvTypeAudio = 10003;
constexpr uint32_t kAvRecvTypeQuit = 10004;
constexpr int kAvRecvPackBytes = 2104;
constexpr int kAvRecvPackPayloadOffset = 56;
constexpr int kAvRecvPackPayloadBytes = 2048;
constexpr int kAvRecvVideoPacks = 2000;
constexpr int kAvRecvAudioPacks = 500;
constexpr uint32_t kAvRecvFrameBufBytes = 2073600;  // one reassembled access unit at most

struct T_AvRecvPack {
  uint32_t type;
  uint32_t length;
  T_TimePair arrival;
  const uint8_t* block;  // the payload area
};

// Reads the descriptor of `element` (a receive queue element).
T_AvRecvPack AvRecvPack_Read(const unsigned char* element);
// Fills `element`: type, length, reserved 0, arrival, the send side's fields
// 0, and `len` bytes of `block` (at most 2048) into the payload area.
void AvRecvPack_Fill(unsigned char* element, uint32_t type, const uint8_t* block, uint32_t len,
                     const T_TimePair& arrival);

// ---- the media frame head, as the receiving side reads it -----------------
//
// The 36-byte head of StreamPackHeader (ZQStreamPack.h).
constexpr int kAvRecvHeadBytes = kStreamPackHeaderBytes;
constexpr uint8_t kAvRecvKindMedia = kStreamKindMedia;
constexpr int kAvRecvHeadKindOffset = 28;
constexpr int kAvRecvHeadIndexOffset = 29;

// The head as the sending side writes it.
using T_AvRecvHead = StreamPackHeader;

// Reads the head at the start of `block`. 0; -1 when `len` is below 36.
int AvRecvHead_Read(const uint8_t* block, int64_t len, T_AvRecvHead* h);

// ---- where frames go ---------------------------------------------------------

// The owner of the receiving half; both calls run on the medium's output
// thread. `data` is valid only during the call.
class IAvRecvSink {
 public:
  virtual ~IAvRecvSink() = default;
  // One access unit: `noLoss` 0 when a piece of it was lost or refused,
  // `frameGap` 1 when at least one whole access unit before it was lost.
  virtual void OnVideoPacketRecv(int streamIndex, const uint8_t* data, int len, int ptsMs, int noLoss,
                                 int frameGap) = 0;
  // One audio frame with the timestamp of its head.
  virtual void OnAudioPacketRecv(int streamIndex, const uint8_t* data, int len, int timestampMs) = 0;
};

// ---- the jitter buffer -------------------------------------------------------

constexpr uint32_t kAvJitterIdleMs = 2;          // the pause of an output thread that has nothing to do
constexpr uint32_t kAvJitterJumpMs = 2000;       // no release for this long: the stream jumped
constexpr uint32_t kAvJitterAudioJumpMs = 600;   // audio: a step of more than this between frames is a jump
constexpr uint32_t kAvJitterSpeedUpMs = 5;       // a full buffer releases this much earlier per block
constexpr uint32_t kAvJitterLowCountLimit = 20;  // low releases before a resync ...
constexpr uint32_t kAvJitterLowSpanMs = 4000;    // ... spread over more than this

// The hold-back of one medium, from the jitter-buffer length J in ms.
struct T_AvJitterTiming {
  T_TimePair low;     // 0.2 x J: a release of a younger block counts as low
  T_TimePair high;    // 0.8 x J: a stream (re)starts when its oldest block is this old
  T_TimePair jitter;  // J: an older block speeds the release up
  int32_t noJitter;   // 1 when J is 0: blocks go out as they arrive
};
// low and high truncated to whole ms; a negative J counts as 0.
void AvJitter_SetTiming(T_AvJitterTiming* t, int jitterMs);

// What an output thread does with the oldest queued block.
enum AvJitterDecision : int {
  kAvJitterHold = 0,     // leave it queued and look again after the idle pause
  kAvJitterAgain = 1,    // leave it queued and look again at once (a resync began)
  kAvJitterRelease = 2,  // take it and process it
  kAvJitterQuit = 3      // the quit element: the thread ends
};

// One output thread's pacing state.
struct T_AvJitterState {
  int32_t resync;       // 1: waiting for the buffer to fill before (re)starting
  int32_t havePts;      // 0 until the first release or resync sets lastPts
  uint32_t lastPts;     // presentation time of the last release
  uint32_t baseMs;      // tick of the last release
  int64_t driftMs;      // how late the last release was, shortening the next wait
  uint32_t lowCount;    // consecutive releases of blocks younger than low
  uint32_t lowStartMs;  // tick of the first of them
  // The resync lines the sender's presentation times can bring at every
  // block, thinned on the decision's tick.
  ZQLogThin thinBack, thinJump, thinLow;
};
void AvJitter_Reset(T_AvJitterState* s);

// Decides about the oldest queued block of `type` (the element's type) with
// presentation time `pts` and arrival time `arrival` at tick `nowMs`. `audio`
// selects the audio stream's jump rule and log lines. Logs the resyncs.
AvJitterDecision AvJitter_Decide(T_AvJitterState* s, const T_AvJitterTiming* t, int audio, uint32_t type,
                                 uint32_t pts, const T_TimePair& arrival, uint32_t nowMs);

// ---- reassembly of access units ---------------------------------------------

// The reassembly state of stream 0 (the video output thread's own).
// The lines a received block can cause past the entrance, one gate per kind,
// thinned on the output step's tick.
struct T_AvRecvLogThins {
  ZQLogThin badLength;     // payload length disagrees with the block
  ZQLogThin badIndex;      // stream index not 0
  ZQLogThin pieceInvalid;  // a piece outside its frame, repeated, late or too large
  ZQLogThin pieceLost;     // a gap in the pieces or the frames
};

struct T_AvReassembly {
  uint8_t* buf;         // kAvRecvFrameBufBytes, owned
  uint32_t capacity;
  uint8_t first;        // 1 until the first piece with index 0 started a frame
  uint32_t lastFrame;   // frame number, count and index of the last accepted piece
  uint32_t lastCount;
  uint32_t lastIndex;
  uint32_t length;      // bytes assembled
  uint32_t pts;         // presentation time of the frame being assembled
  uint8_t pieceLost;
  uint8_t frameGap;
  uint8_t frameComplete;
  uint8_t newFrame;     // 1 while only the frame's first accepted piece is in
  uint32_t dropped;     // pieces refused as malformed or too large
  T_AvRecvLogThins thins;
};

// Allocates the zeroed buffer (`capacity` bytes, kAvRecvFrameBufBytes in the
// program) and starts over. 0; -1 when the allocation fails or `capacity` is 0
// (logged).
int AvReassembly_Create(T_AvReassembly* r, uint32_t capacity);
// Frees the buffer. Harmless on a state never created.
void AvReassembly_Destroy(T_AvReassembly* r);
// Back to the state of a new connection (first flag 1, nothing assembled).
void AvReassembly_Reset(T_AvReassembly* r);

// Results of the processing of one queued block.
constexpr int kAvRecvDone = 0;          // used, or passed over on purpose (see AvReassembly_Input)
constexpr int kAvRecvBadBlock = -1;     // length, stream index or head refused (logged)

// One video block (head and payload, `len` bytes) from the queue: checked,
// reassembled, and every access unit it completes handed to `sink`. A block
// of media 0 is passed over, and so is every piece but a frame's first
// until the first frame has begun (kAvRecvDone). Its lines are thinned
// through r->thins on `nowMs`.
int AvReassembly_Input(T_AvReassembly* r, const uint8_t* block, int64_t len, IAvRecvSink* sink, uint32_t nowMs = 0);
// One audio block: checked and handed to `sink`. Its lines are thinned
// through `thins` on `nowMs` (null: every line written).
int AvRecv_AudioInput(const uint8_t* block, int64_t len, IAvRecvSink* sink, T_AvRecvLogThins* thins = nullptr,
                      uint32_t nowMs = 0);

// ---- the receiving half as the AV process owns it --------------------------

// Results of the entrance.
constexpr int kAvEnterQueued = 0;
constexpr int kAvEnterBadKind = -1;     // kind byte not 2 (logged)
constexpr int kAvEnterSendOnly = -2;    // the send-only role drops everything, silently
constexpr int kAvEnterBadIndex = -3;    // stream index not 0 (logged, thinned)
constexpr int kAvEnterBadLength = -4;   // no block (silently), shorter than the head or above 2048
                                        // bytes, or no queue (logged)
constexpr int kAvEnterExhausted = -5;   // no free element (logged)

// Results of one output step.
constexpr int kAvOutputIdle = 0;   // nothing done: pause kAvJitterIdleMs, then step again
constexpr int kAvOutputAgain = 1;  // step again at once
constexpr int kAvOutputQuit = -1;  // the thread ends

// The allocations of Create, in their order.
constexpr int kAvRecvStepNone = -1;
constexpr int kAvRecvStepBuffer = 0;
constexpr int kAvRecvStepVideoQueue = 1;
constexpr int kAvRecvStepAudioQueue = 2;

constexpr uint8_t kAvRecvSendOnlyType = 3;      // the process type that receives nothing

class CAVProcessRecv {
 public:
  CAVProcessRecv();
  // Frees what Destroy frees.
  ~CAVProcessRecv();
  CAVProcessRecv(const CAVProcessRecv&) = delete;
  CAVProcessRecv& operator=(const CAVProcessRecv&) = delete;

  // Starts over for a connection of a receiving role: the timing of both
  // media from `jitterBufferMs`, the reassembly buffer, the video and audio
  // receive queues; frames go to `sink`. 1; or 0 with nothing left behind
  // (the failing step logged). Runs on the create/close thread before any
  // entrance or output thread. `failStep` (a kAvRecvStep*, tests only) makes
  // that step fail as if its allocation had.
  int Create(int jitterBufferMs, IAvRecvSink* sink, int failStep = kAvRecvStepNone);
  // Puts one quit element into each receive queue (a free element, else
  // nothing: the output threads then end at their cleared run flags).
  void PostQuit();
  // Frees the queues and the buffer. After every entrance and output thread
  // has ended.
  void Destroy();
  // Only the timing (send-only connections have no queues but keep it).
  void SetTiming(int jitterBufferMs);

  // The entrance of one delivered block, on the medium's delivery worker.
  // `processType` is the AV process's; `nowMs` the tick. The owner checks
  // for itself that it is open.
  int EnterVideo(const uint8_t* block, int32_t len, uint8_t processType, uint32_t nowMs);
  int EnterAudio(const uint8_t* block, int32_t len, uint8_t processType, uint32_t nowMs);

  // One step of an output thread at tick `nowMs`: looks at the oldest queued
  // block, holds it or takes it, processes it (frames go to the sink) and
  // returns it to the free queue. `run` is the thread's run flag (null: none);
  // a flag cleared while a block is taken ends the thread. Runs on the
  // medium's output thread only.
  int VideoOutputStep(uint32_t nowMs, const std::atomic<uint32_t>* run);
  int AudioOutputStep(uint32_t nowMs, const std::atomic<uint32_t>* run);

  // ---- readings
  DualQueId VideoQueue() const { return m_pVideoQueue; }
  DualQueId AudioQueue() const { return m_pAudioQueue; }
  const T_AvJitterTiming& VideoTiming() const { return m_videoTiming; }
  const T_AvJitterTiming& AudioTiming() const { return m_audioTiming; }
  const T_AvReassembly& Reassembly() const { return m_reassembly; }
  // Blocks refused at the entrance for a stream index other than 0.
  uint32_t RefusedVideoIndexCount() const { return m_nRefusedVideoIndex.load() - 1; }
  uint32_t RefusedAudioIndexCount() const { return m_nRefusedAudioIndex.load() - 1; }

 private:
  int Enter(int audio, const uint8_t* block, int32_t len, uint8_t processType, uint32_t nowMs);
  int OutputStep(int audio, uint32_t nowMs, const std::atomic<uint32_t>* run);

  IAvRecvSink* m_pSink;
  DualQueId m_pVideoQueue;
  DualQueId m_pAudioQueue;
  T_AvJitterTiming m_videoTiming;
  T_AvJitterTiming m_audioTiming;
  T_AvJitterState m_videoJitter;  // the video output thread's own
  T_AvJitterState m_audioJitter;  // the audio output thread's own
  T_AvReassembly m_reassembly;    // the video output thread's own
  T_AvRecvLogThins m_audioThins;  // the audio output thread's own
  // The entrance's lines, one gate per kind, on the entrance's tick.
  struct EnterThins {
    ZQLogThin shortBlock, badKind, badIndex, longBlock, exhausted;
  } m_enterThins[2];  // video, audio
  // Start at 1; each counts on its own delivery worker.
  std::atomic<uint32_t> m_nRefusedVideoIndex;
  std::atomic<uint32_t> m_nRefusedAudioIndex;
};
