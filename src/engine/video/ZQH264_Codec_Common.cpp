// Annex-B byte-stream functions and the FFmpeg log bridge.
//
// Departures from the obvious:
// - The start-code search finds a start code in the last three bytes of the
//   buffer too; the NAL walk then meets an empty unit at the end, which it
//   skips instead of reading the type byte behind the buffer.
// - Counting the zeros of a start code stops at the end of the buffer.
// - A run of more than three zeros before 01 is written back as a 4-byte
//   start code, so the output is never longer than the input.
#include "engine/video/ZQH264_Codec_Common.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "base/zqlog/ZQLog.h"
#include "transport/av/ZQH264Bits.h"

namespace {

constexpr int kNalTypeSei = 6;
constexpr int kNalTypeSps = 7;
constexpr int kNalTypePps = 8;
constexpr int kNalTypeAud = 9;
constexpr int kNalTypeFiller = 12;

inline bool IsStartCodeAt(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// One NAL unit of an Annex-B buffer: its start-code zero count and payload.
struct NalUnit {
  int zeros;
  const uint8_t* data;
  int len;
};

// Walks the units of [pos, end); `pos` starts at a start code found with
// FindStartCodeAdjusted (or at end). False when there is no further unit.
bool NextNalUnit(const uint8_t** pos, const uint8_t* end, NalUnit* unit) {
  const uint8_t* p = *pos;
  if (p >= end) return false;
  int zeros = 0;
  while (p < end && *p == 0) {
    ++zeros;
    ++p;
  }
  if (p < end) ++p;  // the 01 byte
  const uint8_t* next = FindStartCodeAdjusted(p, end);
  unit->zeros = zeros;
  unit->data = p;
  unit->len = static_cast<int>(next - p);
  *pos = next;
  return true;
}

std::atomic<bool> g_bFFmpegRegistered{false};

// FFmpeg's prefix state ("[h264 @ 0x...] " at the start of each line) is per
// thread, since codecs log from their own threads.
thread_local int t_nAvPrintPrefix = 1;

struct QuietContext {
  const void* avcl;
  bool keepErrors;
};

std::mutex g_quietLock;
std::vector<QuietContext> g_quiet;  // guarded by g_quietLock; two per AAC object open

// The level a message is written at: its own, or DEBUG for a quiet context.
int RoutedLevel(const void* avcl, int level) {
  if (avcl == nullptr) return level;
  std::lock_guard<std::mutex> guard(g_quietLock);
  for (const QuietContext& q : g_quiet) {
    if (q.avcl != avcl) continue;
    return q.keepErrors && level <= AV_LOG_ERROR ? level : AV_LOG_DEBUG;
  }
  return level;
}

void FFmpegLogBridge(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > av_log_get_level() || level >= AV_LOG_TRACE) return;
  const int routed = RoutedLevel(avcl, level);
  char line[1024];
  va_list copy;
  va_copy(copy, vl);
  av_log_format_line2(avcl, level, fmt, copy, line, sizeof(line), &t_nAvPrintPrefix);
  va_end(copy);
  size_t n = strnlen(line, sizeof(line));
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  if (n == 0) return;
  if (routed <= AV_LOG_FATAL) {
    LOGF_FATAL("%s", line);
  } else if (routed <= AV_LOG_ERROR) {
    LOGF_ERROR("%s", line);
  } else if (routed <= AV_LOG_WARNING) {
    LOGF_WARN("%s", line);
  } else if (routed <= AV_LOG_INFO) {
    LOGF_INFO("%s", line);
  } else {
    LOGF_DEBUG("%s", line);
  }
}

}  // namespace

const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* end) {
  if (p == nullptr || end == nullptr || end <= p) return end;
  // Byte steps up to the next 4-byte boundary (at least one, at most four).
  const ptrdiff_t toAlign = 4 - static_cast<ptrdiff_t>(reinterpret_cast<uintptr_t>(p) & 3);
  for (ptrdiff_t i = 0; i < toAlign && end - p >= 3; ++i, ++p) {
    if (IsStartCodeAt(p)) return p;
  }
  // Word steps: look closer only at a word with a zero byte. The checks reach
  // p[5], so six bytes must remain.
  for (; end - p >= 6; p += 4) {
    uint32_t x;
    memcpy(&x, p, sizeof(x));
    if (((x - 0x01010101u) & ~x & 0x80808080u) == 0) continue;
    if (p[1] == 0) {
      if (p[0] == 0 && p[2] == 1) return p;
      if (p[2] == 0 && p[3] == 1) return p + 1;
    }
    if (p[3] == 0) {
      if (p[2] == 0 && p[4] == 1) return p + 2;
      if (p[4] == 0 && p[5] == 1) return p + 3;
    }
  }
  // Byte steps over the tail.
  for (; end - p >= 3; ++p) {
    if (IsStartCodeAt(p)) return p;
  }
  return end;
}

const uint8_t* FindStartCodeAdjusted(const uint8_t* p, const uint8_t* end) {
  const uint8_t* r = FindStartCode(p, end);
  if (r > p && r < end && r[-1] == 0) --r;
  return r;
}

bool AVCFilterNalUnits(const uint8_t* in, int len, uint8_t* out, int* outLen) {
  *outLen = 0;
  if (in == nullptr || out == nullptr || len <= 0) {
    LOGF_ERROR("Invalid frame stream found with len:%d!", len);
    return false;
  }
  const uint8_t* end = in + len;
  const uint8_t* pos = FindStartCodeAdjusted(in, end);
  bool sawSps = false;
  int written = 0;
  NalUnit unit;
  while (NextNalUnit(&pos, end, &unit)) {
    if (unit.len <= 0) continue;
    const int type = unit.data[0] & 0x1F;
    if (type == kNalTypeSei || type == kNalTypeAud || type == kNalTypeFiller) continue;
    if (type == kNalTypeSps) sawSps = true;
    if (type == kNalTypePps && !sawSps) continue;
    if (unit.zeros >= 3) {
      static const uint8_t kLong[4] = {0, 0, 0, 1};
      memcpy(out + written, kLong, sizeof(kLong));
      written += 4;
    } else {
      static const uint8_t kShort[3] = {0, 0, 1};
      memcpy(out + written, kShort, sizeof(kShort));
      written += 3;
    }
    memcpy(out + written, unit.data, static_cast<size_t>(unit.len));
    written += unit.len;
  }
  *outLen = written;
  if (written == 0) {
    LOGF_ERROR("Invalid frame stream found with len:%d!", len);
    return false;
  }
  return true;
}

bool FindSps(const uint8_t* buf, int len, int* width, int* height) {
  if (buf == nullptr || len <= 0) return false;
  const uint8_t* end = buf + len;
  const uint8_t* pos = FindStartCodeAdjusted(buf, end);
  NalUnit unit;
  while (NextNalUnit(&pos, end, &unit)) {
    if (unit.len <= 0 || (unit.data[0] & 0x1F) != kNalTypeSps) continue;
    return ParseSpsResolution(unit.data, unit.len, width, height) == 1;
  }
  return false;
}

void ZQ_FFmpegRegister() {
  if (!g_bFFmpegRegistered.exchange(true)) av_log_set_callback(FFmpegLogBridge);
}

void ZQ_FFmpegQuietContext(const void* avcl, bool keepErrors) {
  if (avcl == nullptr) return;
  std::lock_guard<std::mutex> guard(g_quietLock);
  for (QuietContext& q : g_quiet) {
    if (q.avcl == avcl) {
      q.keepErrors = keepErrors;
      return;
    }
  }
  g_quiet.push_back(QuietContext{avcl, keepErrors});
}

void ZQ_FFmpegUnquietContext(const void* avcl) {
  if (avcl == nullptr) return;
  std::lock_guard<std::mutex> guard(g_quietLock);
  g_quiet.erase(std::remove_if(g_quiet.begin(), g_quiet.end(),
                               [avcl](const QuietContext& q) { return q.avcl == avcl; }),
                g_quiet.end());
}

void ZQ_FFmpegUnregister() {
  if (g_bFFmpegRegistered.exchange(false)) av_log_set_callback(av_log_default_callback);
}

bool ZQ_FFmpegRegistered() { return g_bFFmpegRegistered.load(); }
