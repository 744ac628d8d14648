// The receiving half of the AV process.
//
// Times: the arrival pair of an element is the tick as (t / 1000,
// (t mod 1000) x 1000) with t taken as signed, so turning it back into ms
// and subtracting in 32 bits gives the true age across the tick's wrap.
// Presentation times are compared the same way: a step back is a difference
// that is negative as a signed 32-bit value, so a wrap past 2^32 is a small
// step forward and not a resync.
#include "transport/av/ZQAVProcessRecv.h"

#include <cstdlib>
#include <cstring>

#include "base/ZQByteOrder.h"
#include "base/zqlog/ZQLog.h"

namespace {

constexpr int kOutputIndex = 0;  // the one output thread of each medium

// memcpy lets these read and write at any alignment within an element, in host byte order.
void StoreU32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
uint32_t LoadU32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A pair made by TickToTimePair back to its tick.
uint32_t PairToTick(const T_TimePair& p) {
  // The 64-bit sum is cut to 32 bits, which restores a tick that was negative as signed. For
  // example, a pair of (0, -296000) gives -296 ms, and the cut gives back 4294967000.
  const int64_t ms = static_cast<int64_t>(p.sec) * 1000 + p.usec / 1000;
  return static_cast<uint32_t>(ms);
}

// A threshold pair (never negative) in ms.
int64_t PairToMs(const T_TimePair& p) { return static_cast<int64_t>(p.sec) * 1000 + p.usec / 1000; }

// Only thresholds pass through here. For example, 1250 ms becomes {1, 250000}. Any 32-bit ms value
// fits, since the seconds stay below 2^31.
T_TimePair MsToPair(uint32_t ms) {
  return T_TimePair{static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000)};
}

// Signed distance from `from` to `to` on the wrapping 32-bit clock.
int32_t TickDiff(uint32_t to, uint32_t from) { return static_cast<int32_t>(to - from); }

}  // namespace

// ---- element and head ----------------------------------------------------------

T_AvRecvPack AvRecvPack_Read(const unsigned char* element) {
  // Reads the fields back from the offsets AvRecvPack_Fill writes them to. The values are in host
  // byte order, so this only understands elements filled in this process. Bytes 8 to 11 are left
  // unread.
  T_AvRecvPack p;
  p.type = LoadU32(element + 0);
  p.length = LoadU32(element + 4);
  p.arrival.sec = static_cast<int32_t>(LoadU32(element + 12));
  p.arrival.usec = static_cast<int32_t>(LoadU32(element + 16));
  p.block = element + kAvRecvPackPayloadOffset;
  return p;
}

// Copies at most kAvRecvPackPayloadBytes of the block. Enter already refuses longer blocks, so the
// clamp only bites for other callers. A zero length with a null block is allowed, as PostQuit uses
// it.
void AvRecvPack_Fill(unsigned char* element, uint32_t type, const uint8_t* block, uint32_t len,
                     const T_TimePair& arrival) {
  if (len > static_cast<uint32_t>(kAvRecvPackPayloadBytes)) len = kAvRecvPackPayloadBytes;
  // Zeroing the whole head leaves the bytes between the stored fields defined.
  std::memset(element, 0, kAvRecvPackPayloadOffset);
  StoreU32(element + 0, type);
  StoreU32(element + 4, len);
  StoreU32(element + 12, static_cast<uint32_t>(arrival.sec));
  StoreU32(element + 16, static_cast<uint32_t>(arrival.usec));
  if (len > 0) std::memcpy(element + kAvRecvPackPayloadOffset, block, len);
}

// Returns -1 on a null block or one shorter than the head. Otherwise it returns 0, whatever the
// head's fields claim; callers check payloadLen themselves.
int AvRecvHead_Read(const uint8_t* block, int64_t len, T_AvRecvHead* h) {
  if (block == nullptr || len < kAvRecvHeadBytes) return -1;
  StreamPackHeader_Read(block, h);
  return 0;
}

// ---- jitter buffer ---------------------------------------------------------------

void AvJitter_SetTiming(T_AvJitterTiming* t, int jitterMs) {
  // A negative jitter counts as 0, which turns buffering off.
  const uint32_t j = jitterMs > 0 ? static_cast<uint32_t>(jitterMs) : 0u;
  // 0.2 x J and 0.8 x J in whole ms, truncated.
  const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(j) * 2 / 10);
  // For example, J = 250 gives low 50, high 200 and jitter 250. The 64-bit product keeps J near
  // INT_MAX from overflowing.
  const uint32_t high = static_cast<uint32_t>(static_cast<uint64_t>(j) * 8 / 10);
  t->low = MsToPair(low);
  t->high = MsToPair(high);
  t->jitter = MsToPair(j);
  // With noJitter set, AvJitter_Decide releases every element as soon as it is at the front.
  t->noJitter = j == 0 ? 1 : 0;
}

// Setting resync makes the next Decide hold the first element until it has aged to the high
// threshold.
void AvJitter_Reset(T_AvJitterState* s) {
  s->resync = 1;
  s->havePts = 0;
  s->lastPts = 0;
  s->baseMs = 0;
  s->driftMs = 0;
  s->lowCount = 0;
  s->lowStartMs = 0;
  ZQLogThin_Reset(&s->thinBack);
  ZQLogThin_Reset(&s->thinJump);
  ZQLogThin_Reset(&s->thinLow);
}

// Unlike AvJitter_Reset, this keeps the current presentation time as lastPts, so the element that
// caused it has a step of 0 once released. It also keeps baseMs and lowCount. The element stays at
// the front and is held again until it reaches the high threshold.
static void Resync(T_AvJitterState* s, uint32_t pts) {
  s->resync = 1;
  s->havePts = 1;
  s->lastPts = pts;
  s->driftMs = 0;
}

// Judges the element at the front of the queue without removing it. Hold means it is not due yet.
// Again means state changed and the caller should ask again. Release means the caller may pop it.
AvJitterDecision AvJitter_Decide(T_AvJitterState* s, const T_AvJitterTiming* t, int audio, uint32_t type,
                                 uint32_t pts, const T_TimePair& arrival, uint32_t nowMs) {
  // The quit element ends the thread whatever its age: Close must not wait
  // for the buffer to fill.
  if (type == kAvRecvTypeQuit) return kAvJitterQuit;
  if (t->noJitter) return kAvJitterRelease;

  // The age is measured on the wrapping tick. An arrival stamped after nowMs counts as age 0
  // rather than a huge unsigned value.
  int32_t age = TickDiff(nowMs, PairToTick(arrival));
  if (age < 0) age = 0;

  // After a reset or resync, the buffer refills until the front element is 0.8 x J old (200 ms for
  // J = 250). That moment becomes the baseline for pacing.
  if (s->resync) {
    if (age < PairToMs(t->high)) return kAvJitterHold;
    s->baseMs = nowMs;
  }
  s->resync = 0;

  // Before the first presentation time nothing is behind and the step is 0.
  const int32_t step = s->havePts ? TickDiff(pts, s->lastPts) : 0;
  // A presentation time that steps back resyncs rather than waiting out a negative step.
  if (step < 0) {
    if (audio) {
      ZQ_LOGF_THINNED(LOG_INFO, &s->thinBack, nowMs,
                      "PTS back, resync audio:%d packet output! input packet pts:%d  last pts:%d", kOutputIndex,
                      static_cast<int>(pts), static_cast<int>(s->lastPts));
    } else {
      ZQ_LOGF_THINNED(LOG_INFO, &s->thinBack, nowMs,
                      "PTS back, resync video packet output:%d! input packet pts:%d  last pts:%d", kOutputIndex,
                      static_cast<int>(pts), static_cast<int>(s->lastPts));
    }
    Resync(s, pts);
    return kAvJitterAgain;
  }
  // From here on, the step is never negative.
  const int64_t d = step;
  // Milliseconds since the last release, or since the end of the last resync.
  const int32_t sinceRelease = TickDiff(nowMs, s->baseMs);
  // A long pause since the last release resyncs both media. Only audio also resyncs on a large
  // forward step in presentation time.
  if (sinceRelease > static_cast<int32_t>(kAvJitterJumpMs) || (audio && d > kAvJitterAudioJumpMs)) {
    if (audio) {
      ZQ_LOGF_THINNED(LOG_INFO, &s->thinJump, nowMs,
                      "PTS Jump, resync audio packet output:%d! input packet pts:%d  last pts:%d, Duration:%d",
                      kOutputIndex, static_cast<int>(pts), static_cast<int>(s->lastPts), static_cast<int>(d));
    } else {
      ZQ_LOGF_THINNED(LOG_INFO, &s->thinJump, nowMs,
                      "PTS Jump, resync video packet output:%d! input packet pts:%d  last pts:%d", kOutputIndex,
                      static_cast<int>(pts), static_cast<int>(s->lastPts));
    }
    Resync(s, pts);
    return kAvJitterAgain;
  }

  // Due when the time since the last release covers the step of the
  // presentation times, less how late the last release was.
  if (static_cast<int64_t>(sinceRelease) < d - s->driftMs) return kAvJitterHold;
  s->havePts = 1;
  s->lastPts = pts;
  s->driftMs += sinceRelease - d;
  // An element already older than the whole jitter adds a fixed credit, so later elements fall due
  // sooner and the backlog drains.
  if (age >= PairToMs(t->jitter)) s->driftMs += kAvJitterSpeedUpMs;
  s->baseMs = nowMs;
  // An element at least 0.2 x J old is a normal release and ends any run of young releases.
  if (age >= PairToMs(t->low)) {
    s->lowCount = 0;
    return kAvJitterRelease;
  }
  // Counts consecutive releases of elements younger than the low threshold, starting the clock at
  // the first.
  if (s->lowCount == 0) s->lowStartMs = nowMs;
  ++s->lowCount;
  // Too many young releases over too long a span resync so the buffer can refill. This runs after
  // lastPts and baseMs were updated but before the caller pops, so the same element waits again.
  // The unsigned difference survives a tick wrap.
  if (s->lowCount > kAvJitterLowCountLimit &&
      static_cast<uint32_t>(nowMs - s->lowStartMs) > kAvJitterLowSpanMs) {
    if (audio) {
      ZQ_LOGF_THINNED(LOG_INFO, &s->thinLow, nowMs, "Resync audio packet output:%d! jitt buff is empty.", kOutputIndex);
    } else {
      ZQ_LOGF_THINNED(LOG_INFO, &s->thinLow, nowMs, "Resync video packet output:%d! jitt buff is empty.", kOutputIndex);
    }
    Resync(s, pts);
    return kAvJitterAgain;
  }
  return kAvJitterRelease;
}

// ---- reassembly ------------------------------------------------------------------

int AvReassembly_Create(T_AvReassembly* r, uint32_t capacity) {
  // A buffer of no bytes could hold no frame: refused like a failed allocation.
  r->buf = capacity != 0 ? static_cast<uint8_t*>(std::calloc(capacity, 1)) : nullptr;
  // On failure the capacity is left at 0 and buf null. AvReassembly_Input then refuses every media
  // block.
  if (r->buf == nullptr) {
    LOGF_ERROR("m_pFrameDecStreamBuf:%d calloc failed", kOutputIndex);
    r->capacity = 0;
    return -1;
  }
  r->capacity = capacity;
  AvReassembly_Reset(r);
  return 0;
}

// Safe to repeat, since free of null does nothing. Create and CAVProcessRecv::Destroy both rely on
// this.
void AvReassembly_Destroy(T_AvReassembly* r) {
  std::free(r->buf);
  r->buf = nullptr;
  r->capacity = 0;
}

// Leaves buf, capacity and the log thinning state alone. With first set, pieces are skipped until
// a piece 0 arrives.
void AvReassembly_Reset(T_AvReassembly* r) {
  r->first = 1;
  r->lastFrame = 0;
  r->lastCount = 0;
  r->lastIndex = 0;
  r->length = 0;
  r->pts = 0;
  r->pieceLost = 0;
  r->frameGap = 0;
  r->frameComplete = 0;
  r->newFrame = 0;
  r->dropped = 0;
}

// Gaps are logged at debug level and refused pieces at error level. Each has its own thinning
// state.
static void LogPieceLine(bool lost, T_AvReassembly* r, const T_AvRecvHead& h, uint32_t nowMs) {
  if (lost) {
    ZQ_LOGF_THINNED(LOG_DEBUG, &r->thins.pieceLost, nowMs, "packet lost, last packet:%d %d %d, curr packet:%d %d %d",
                    static_cast<int>(r->lastFrame), static_cast<int>(r->lastCount), static_cast<int>(r->lastIndex),
                    static_cast<int>(h.frameNumber), static_cast<int>(h.pieceCount), static_cast<int>(h.pieceIndex));
  } else {
    ZQ_LOGF_THINNED(LOG_ERROR, &r->thins.pieceInvalid, nowMs,
                    "packet invalid, last packet:%d %d %d, curr packet:%d %d %d", static_cast<int>(r->lastFrame),
                    static_cast<int>(r->lastCount), static_cast<int>(r->lastIndex), static_cast<int>(h.frameNumber),
                    static_cast<int>(h.pieceCount), static_cast<int>(h.pieceIndex));
  }
}

// The pts passed out is that of the last piece appended. The per-frame flags are cleared even with
// no sink, but lastFrame, lastCount and lastIndex stay, so the next frame can still be checked
// against them. The buffer is overwritten by the next StartFrame.
static void Deliver(T_AvReassembly* r, IAvRecvSink* sink) {
  if (sink != nullptr) {
    sink->OnVideoPacketRecv(0, r->buf, static_cast<int>(r->length), static_cast<int>(r->pts),
                            r->pieceLost ? 0 : 1, r->frameGap ? 1 : 0);
  }
  r->length = 0;
  r->frameComplete = 0;
  r->pieceLost = 0;
  r->frameGap = 0;
  r->newFrame = 0;
}

// The caller has already checked that payloadLen is no more than capacity.
static void StartFrame(T_AvReassembly* r, const T_AvRecvHead& h, const uint8_t* payload) {
  std::memcpy(r->buf, payload, h.payloadLen);
  r->length = h.payloadLen;
  r->pts = h.pts;
  r->newFrame = 1;
}

static void Remember(T_AvReassembly* r, const T_AvRecvHead& h) {
  r->lastFrame = h.frameNumber;
  r->lastCount = h.pieceCount;
  r->lastIndex = h.pieceIndex;
}

// Rebuilds video frames from pieces that carry a frame number, a piece count and a piece index,
// and hands each frame to the sink. A frame goes out when its last piece arrives, or when a piece
// of another frame number arrives. A frame of one piece is therefore only delivered when the next
// frame starts.
int AvReassembly_Input(T_AvReassembly* r, const uint8_t* block, int64_t len, IAvRecvSink* sink, uint32_t nowMs) {
  T_AvRecvHead h;
  // The payload length is compared in 64 bits: a head claiming nearly 4 GiB
  // must not wrap round to the block's length.
  if (AvRecvHead_Read(block, len, &h) != 0 ||
      static_cast<int64_t>(h.payloadLen) + kAvRecvHeadBytes != len) {
    ZQ_LOGF_THINNED(LOG_ERROR, &r->thins.badLength, nowMs, "invalid video:%d avpacket with dec len: %d, real len:%d!",
                    kOutputIndex, len >= kAvRecvHeadBytes ? static_cast<int>(zqwire::GetLe32(block)) : -1,
                    static_cast<int>(len - kAvRecvHeadBytes));
    return kAvRecvBadBlock;
  }
  if (h.streamIndex != 0) {
    ZQ_LOGF_THINNED(LOG_ERROR, &r->thins.badIndex, nowMs, "video avpacket with invalid index: %d, not support!!",
                    static_cast<int>(h.streamIndex));
    return kAvRecvBadBlock;
  }
  // Media 0 is accepted silently and changes no state.
  if (h.media == 0) return kAvRecvDone;
  if (r->buf == nullptr) return kAvRecvBadBlock;
  const uint8_t* payload = block + kAvRecvHeadBytes;

  // A piece outside its own frame, or one that could never fit the buffer,
  // says nothing trustworthy about the frame: it changes no state.
  if (h.pieceCount == 0 || h.pieceIndex >= h.pieceCount || h.payloadLen > r->capacity) {
    LogPieceLine(false, r, h, nowMs);
    ++r->dropped;
    return kAvRecvBadBlock;
  }

  // Until a piece 0 has been seen, pieces are dropped. The frame of the first piece 0 begins the
  // buffer.
  if (r->first) {
    if (h.pieceIndex != 0) return kAvRecvDone;
    StartFrame(r, h, payload);
    Remember(r, h);
    r->first = 0;
    return kAvRecvDone;
  }

  if (h.frameNumber == r->lastFrame) {
    // A duplicate, an earlier piece, or one claiming a different piece count is refused. The frame
    // goes on without it.
    const bool inOrder = h.pieceCount == r->lastCount && h.pieceIndex > r->lastIndex;
    // The sum is taken in 64 bits, so a large length cannot wrap past the capacity check.
    const bool fits = static_cast<uint64_t>(r->length) + h.payloadLen <= r->capacity;
    if (!inOrder) {
      // A repeated or late piece: the frame goes on without it.
      LogPieceLine(false, r, h, nowMs);
      ++r->dropped;
      return kAvRecvBadBlock;
    }
    if (!fits) {
      // An oversized piece in its place is a loss of the frame's data: it
      // counts as seen, so a later copy of it is refused, and as the last
      // piece it still completes the frame, lossy.
      LogPieceLine(false, r, h, nowMs);
      ++r->dropped;
      r->pieceLost = 1;
      r->newFrame = 0;
      Remember(r, h);
      if (static_cast<uint32_t>(h.pieceIndex) + 1 == h.pieceCount) {
        r->frameComplete = 1;
        Deliver(r, sink);
      }
      return kAvRecvBadBlock;
    }
    // A skipped index marks the frame lossy, but this piece is still appended.
    if (h.pieceIndex != r->lastIndex + 1) {
      LogPieceLine(true, r, h, nowMs);
      r->pieceLost = 1;
    }
    std::memcpy(r->buf + r->length, payload, h.payloadLen);
    r->length += h.payloadLen;
    r->pts = h.pts;
    r->newFrame = 0;
    Remember(r, h);
    if (static_cast<uint32_t>(h.pieceIndex) + 1 == h.pieceCount) {
      r->frameComplete = 1;
      Deliver(r, sink);
    }
    return kAvRecvDone;
  }

  // A new access unit: the one assembled so far goes out as it stands.
  if (r->length > 0) {
    r->frameComplete = 1;
    // The last piece seen was not the final one, so the outgoing frame lost its tail. The flag is
    // set before Deliver, so it applies to that frame.
    if (r->lastIndex + 1 != r->lastCount) {
      LogPieceLine(true, r, h, nowMs);
      r->pieceLost = 1;
    }
    Deliver(r, sink);
  }
  // These flags are set after Deliver cleared them, so they belong to the new frame. A missing
  // piece 0 marks it lossy.
  if (h.pieceIndex != 0) {
    LogPieceLine(true, r, h, nowMs);
    r->pieceLost = 1;
  }
  // A frame number that does not follow the last one marks a gap in the new frame.
  if (h.frameNumber != r->lastFrame + 1) {
    LogPieceLine(true, r, h, nowMs);
    r->frameGap = 1;
  }
  StartFrame(r, h, payload);
  Remember(r, h);
  return kAvRecvDone;
}

// Audio needs no reassembly, so each block goes straight to the sink with its timestamp field. It
// keeps no state, skips the media check, and thins may be null.
int AvRecv_AudioInput(const uint8_t* block, int64_t len, IAvRecvSink* sink, T_AvRecvLogThins* thins, uint32_t nowMs) {
  T_AvRecvHead h;
  if (AvRecvHead_Read(block, len, &h) != 0 ||
      static_cast<int64_t>(h.payloadLen) + kAvRecvHeadBytes != len) {
    ZQ_LOGF_THINNED(LOG_ERROR, thins != nullptr ? &thins->badLength : nullptr, nowMs,
                    "invalid audio:%d avpacket with desc len: %d, real len:%d!", kOutputIndex,
                    len >= kAvRecvHeadBytes ? static_cast<int>(zqwire::GetLe32(block)) : -1,
                    static_cast<int>(len - kAvRecvHeadBytes));
    return kAvRecvBadBlock;
  }
  if (h.streamIndex != 0) {
    ZQ_LOGF_THINNED(LOG_ERROR, thins != nullptr ? &thins->badIndex : nullptr, nowMs,
                    "audio avpacket with invalid index: %d, not support!!", static_cast<int>(h.streamIndex));
    return kAvRecvBadBlock;
  }
  if (sink != nullptr) {
    sink->OnAudioPacketRecv(0, block + kAvRecvHeadBytes, static_cast<int>(h.payloadLen),
                            static_cast<int>(h.timestamp));
  }
  return kAvRecvDone;
}

// ---- the receiving half ------------------------------------------------------------

CAVProcessRecv::CAVProcessRecv()
    : m_pSink(nullptr),
      m_pVideoQueue(nullptr),
      m_pAudioQueue(nullptr),
      m_reassembly{},
      m_nRefusedVideoIndex(1),
      m_nRefusedAudioIndex(1) {
  // Timing 0 releases elements without buffering until Create sets a jitter.
  SetTiming(0);
  AvJitter_Reset(&m_videoJitter);
  AvJitter_Reset(&m_audioJitter);
}

CAVProcessRecv::~CAVProcessRecv() { Destroy(); }

void CAVProcessRecv::SetTiming(int jitterBufferMs) {
  AvJitter_SetTiming(&m_videoTiming, jitterBufferMs);
  AvJitter_SetTiming(&m_audioTiming, jitterBufferMs);
}

// Returns 1 on success and 0 on failure. It starts with Destroy, so calling Create again frees the
// previous resources. Failures release everything made so far. A failStep equal to one of the step
// constants makes that step fail as an allocation failure would.
int CAVProcessRecv::Create(int jitterBufferMs, IAvRecvSink* sink, int failStep) {
  Destroy();
  SetTiming(jitterBufferMs);
  AvJitter_Reset(&m_videoJitter);
  AvJitter_Reset(&m_audioJitter);
  m_pSink = sink;
  // Nothing else is allocated yet, so there is nothing to undo.
  if (AvReassembly_Create(&m_reassembly, failStep == kAvRecvStepBuffer ? 0 : kAvRecvFrameBufBytes) != 0) return 0;
  // Destroy left the pointer null, so a skipped creation reads as a failure below.
  if (failStep != kAvRecvStepVideoQueue) m_pVideoQueue = CreateDualQueue(kAvRecvVideoPacks, kAvRecvPackBytes);
  if (m_pVideoQueue == nullptr) {
    LOGF_ERROR("CreateDualQueue for video recv:%d failed size:%d!", kOutputIndex, kAvRecvVideoPacks);
    Destroy();
    return 0;
  }
  if (failStep != kAvRecvStepAudioQueue) m_pAudioQueue = CreateDualQueue(kAvRecvAudioPacks, kAvRecvPackBytes);
  if (m_pAudioQueue == nullptr) {
    LOGF_ERROR("CreateDualQueue for audio recv:%d failed size:%d!", kOutputIndex, kAvRecvAudioPacks);
    Destroy();
    return 0;
  }
  return 1;
}

// Puts one quit element into each queue. A queue with no free element gets none.
void CAVProcessRecv::PostQuit() {
  for (DualQueId q : {m_pVideoQueue, m_pAudioQueue}) {
    unsigned char* element = PopFreePack(q);
    if (element == nullptr) continue;
    AvRecvPack_Fill(element, kAvRecvTypeQuit, nullptr, 0, T_TimePair{0, 0});
    PushFullPack(q, element);
  }
}

void CAVProcessRecv::Destroy() {
  if (m_pVideoQueue != nullptr) DestroyDualQueue(&m_pVideoQueue);
  if (m_pAudioQueue != nullptr) DestroyDualQueue(&m_pAudioQueue);
  AvReassembly_Destroy(&m_reassembly);
}

int CAVProcessRecv::EnterVideo(const uint8_t* block, int32_t len, uint8_t processType, uint32_t nowMs) {
  return Enter(0, block, len, processType, nowMs);
}

int CAVProcessRecv::EnterAudio(const uint8_t* block, int32_t len, uint8_t processType, uint32_t nowMs) {
  return Enter(1, block, len, processType, nowMs);
}

// Copies one block into a free element of the medium's queue, stamped with nowMs as its arrival.
// Checks run in order: null, short, kind, send-only, index, long or no queue, exhausted. Each has
// its own return code and thinned log.
int CAVProcessRecv::Enter(int audio, const uint8_t* block, int32_t len, uint8_t processType, uint32_t nowMs) {
  if (block == nullptr) return kAvEnterBadLength;
  EnterThins& thin = m_enterThins[audio ? 1 : 0];
  // The head is read only when the block holds one; index -1 in the line
  // means it was not read.
  if (len < kAvRecvHeadBytes) {
    if (audio) {
      ZQ_LOGF_THINNED(LOG_ERROR, &thin.shortBlock, nowMs, "Invalid len:%d with index:%d when call OnReciveAudioData!!",
                      static_cast<int>(len), -1);
    } else {
      ZQ_LOGF_THINNED(LOG_ERROR, &thin.shortBlock, nowMs,
                      "Invalid Nalu len:%d with index:%d when call OnReciveVideoData!!", static_cast<int>(len), -1);
    }
    return kAvEnterBadLength;
  }
  const int kind = block[kAvRecvHeadKindOffset];
  if (kind != kAvRecvKindMedia) {
    if (audio) {
      ZQ_LOGF_THINNED(LOG_ERROR, &thin.badKind, nowMs, "Recv invalid audio packet:%d from server!", kind);
    } else {
      ZQ_LOGF_THINNED(LOG_ERROR, &thin.badKind, nowMs, "Recv invalid video packet:%d from server!", kind);
    }
    return kAvEnterBadKind;
  }
  // Send-only returns before the index check, so the refused counters do not move.
  if (processType == kAvRecvSendOnlyType) return kAvEnterSendOnly;

  const int index = block[kAvRecvHeadIndexOffset];
  if (index != 0) {
    std::atomic<uint32_t>& refused = audio ? m_nRefusedAudioIndex : m_nRefusedVideoIndex;
    refused.fetch_add(1);
    if (audio) {
      ZQ_LOGF_THINNED(LOG_ERROR, &thin.badIndex, nowMs, "invalid audio packet recv with index:%d!", index);
    } else {
      ZQ_LOGF_THINNED(LOG_ERROR, &thin.badIndex, nowMs, "invalid video packet recv with index:%d!", index);
    }
    return kAvEnterBadIndex;
  }

  DualQueId queue = audio ? m_pAudioQueue : m_pVideoQueue;
  // A missing queue shares the bad-length code with an overlong block.
  if (len > kAvRecvPackPayloadBytes || queue == nullptr) {
    if (audio) {
      ZQ_LOGF_THINNED(LOG_ERROR, &thin.longBlock, nowMs, "Invalid len:%d with index:%d when call OnReciveAudioData!!",
                      static_cast<int>(len), index);
    } else {
      ZQ_LOGF_THINNED(LOG_ERROR, &thin.longBlock, nowMs,
                      "Invalid Nalu len:%d with index:%d when call OnReciveVideoData!!", static_cast<int>(len), index);
    }
    return kAvEnterBadLength;
  }
  // When no element is free, the block is dropped rather than waited for.
  unsigned char* element = PopFreePack(queue);
  if (element == nullptr) {
    if (audio) {
      ZQ_LOGF_THINNED(LOG_WARN, &thin.exhausted, nowMs,
                      "Empty pack is exhaust when call OnReciveAudioData for queue:%d!", index);
    } else {
      ZQ_LOGF_THINNED(LOG_WARN, &thin.exhausted, nowMs,
                      "Empty pack is exhaust when call OnReciveVideoData for queue:%d!", index);
    }
    return kAvEnterExhausted;
  }
  AvRecvPack_Fill(element, audio ? kAvRecvTypeAudio : kAvRecvTypeVideo, block, static_cast<uint32_t>(len),
                  TickToTimePair(nowMs));
  PushFullPack(queue, element);
  return kAvEnterQueued;
}

int CAVProcessRecv::VideoOutputStep(uint32_t nowMs, const std::atomic<uint32_t>* run) {
  return OutputStep(0, nowMs, run);
}

int CAVProcessRecv::AudioOutputStep(uint32_t nowMs, const std::atomic<uint32_t>* run) {
  return OutputStep(1, nowMs, run);
}

// Lets the jitter decision judge the front element before popping it. A held element therefore
// stays in place and is judged again on the next call.
int CAVProcessRecv::OutputStep(int audio, uint32_t nowMs, const std::atomic<uint32_t>* run) {
  DualQueId queue = audio ? m_pAudioQueue : m_pVideoQueue;
  if (queue == nullptr) return kAvOutputQuit;
  const unsigned char* front = FrontFullPack(queue);
  if (front == nullptr) return kAvOutputIdle;

  T_AvRecvPack pack = AvRecvPack_Read(front);
  T_AvRecvHead head;
  // A quit element carries no head, so it is judged with pts 0.
  const uint32_t pts = AvRecvHead_Read(pack.block, pack.length, &head) == 0 ? head.pts : 0;
  switch (AvJitter_Decide(audio ? &m_audioJitter : &m_videoJitter, audio ? &m_audioTiming : &m_videoTiming, audio,
                          pack.type, pts, pack.arrival, nowMs)) {
    case kAvJitterHold:
      return kAvOutputIdle;
    case kAvJitterAgain:
      return kAvOutputAgain;
    case kAvJitterQuit:
      return kAvOutputQuit;
    case kAvJitterRelease:
      break;
  }

  // If the queue has nothing to pop, the step reports idle.
  unsigned char* element = PopFullPack(queue);
  if (element == nullptr) return kAvOutputIdle;
  // Once the run flag is anything but 1, a popped element is freed unprocessed and the thread is
  // told to quit.
  if (run != nullptr && run->load() != 1) {
    PushFreePack(queue, element);
    return kAvOutputQuit;
  }
  // The popped element is read again rather than trusting the peeked values.
  pack = AvRecvPack_Read(element);
  if (pack.type == kAvRecvTypeQuit) {
    PushFreePack(queue, element);
    return kAvOutputQuit;
  }
  const uint32_t own = audio ? kAvRecvTypeAudio : kAvRecvTypeVideo;
  // A foreign type is logged only for video. Audio drops it silently. Either way the element is
  // freed below.
  if (pack.type != own) {
    if (!audio) LOGF_ERROR("Local VideoStreamPack type:%d invalid!", static_cast<int>(pack.type));
  } else if (audio) {
    AvRecv_AudioInput(pack.block, pack.length, m_pSink, &m_audioThins, nowMs);
  } else {
    AvReassembly_Input(&m_reassembly, pack.block, pack.length, m_pSink, nowMs);
  }
  // Returning the element lets Enter reuse it. Again invites the caller to step at once.
  PushFreePack(queue, element);
  return kAvOutputAgain;
}
