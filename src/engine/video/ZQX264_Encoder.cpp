// x264 wrapper of the screen stream.
//
// Departures from the obvious:
// - Odd picture sizes are rounded down to even before x264 opens.
// - The first picture after an open is an IDR picture whatever the tick
//   reads (a flag, not a zero tick, marks "no IDR yet"), and tick
//   differences are taken modulo 2^32 so the clock may wrap.
// - An access unit that does not fit the caller's buffer is dropped whole and
//   the next picture is forced to be an IDR picture, rather than written past
//   the buffer.
// - x264's own log lines go to logger 0 at the matching level.
// - The destructor closes an x264 handle the owner left open.
#include "engine/video/ZQX264_Encoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"

struct CX264_Encoder::Context {
  x264_t* x264;
  x264_picture_t pic;
  x264_param_t param;
};

namespace {

constexpr int kTsOffsetWithBFrames = 1000;
constexpr int kTicksPerMs90k = 90;
constexpr double kVbvShare = 0.95f;  // single precision on purpose: 1024 kbit/s gives 972
constexpr float kRateTolerance = 0.1f;
constexpr float kVbvInit = 0.5f;
constexpr float kIpFactor = 1.0f;
constexpr unsigned kIntraAnalyse = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16 |
                                   X264_ANALYSE_PSUB8x8 | X264_ANALYSE_BSUB16x16;  // 0x133

uint32_t DefaultTick(void*) { return ZQ_GetTickMs(); }

void X264LogBridge(void*, int level, const char* fmt, va_list vl) {
  char line[1024];
  va_list copy;
  va_copy(copy, vl);
  vsnprintf(line, sizeof(line), fmt, copy);
  va_end(copy);
  size_t n = strnlen(line, sizeof(line));
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  if (n == 0) return;
  switch (level) {
    case X264_LOG_ERROR:
      LOGF_ERROR("x264: %s", line);
      break;
    case X264_LOG_WARNING:
      LOGF_WARN("x264: %s", line);
      break;
    case X264_LOG_INFO:
      LOGF_INFO("x264: %s", line);
      break;
    default:
      LOGF_DEBUG("x264: %s", line);
      break;
  }
}

}  // namespace

CX264_Encoder::CX264_Encoder()
    : m_bClosed(1),
      m_pLock(ZQ_CreateMutex()),
      m_ptCtx(new Context()),
      m_nTsOffset(0),
      m_bHaveFirstEncode(false),
      m_nFirstEncodeMs(0),
      m_nKeyPeriodSec(kX264DefaultKeyPeriodSec),
      m_bHaveIdr(false),
      m_nLastIdrMs(0),
      m_stParams(),
      m_bKeepStartCodes(1),
      m_b90kTimestamps(0),
      m_bForceKeyFrame(0),
      m_pTick(DefaultTick),
      m_pTickUser(nullptr) {
  m_ptCtx->x264 = nullptr;
  SetDefaultExternParams(&m_stParams);
}

CX264_Encoder::~CX264_Encoder() {
  {
    CZQMutex guard(m_pLock);
    if (m_ptCtx != nullptr && m_ptCtx->x264 != nullptr) x264_encoder_close(m_ptCtx->x264);
    delete m_ptCtx;
    m_ptCtx = nullptr;
  }
  ZQ_DestroyMutex(m_pLock);
}

void CX264_Encoder::SetTickSource(ZQTickSource tick, void* user) {
  CZQMutex guard(m_pLock);
  m_pTick = tick ? tick : DefaultTick;
  m_pTickUser = tick ? user : nullptr;
}

bool CX264_Encoder::Open(const ExternParams* pExternParams, int width, int height, int frameRate,
                         int bitRateKbps, int keyPeriodSec) {
  CZQMutex guard(m_pLock);
  if (m_bClosed == 0) {
    LOGF_ERROR("Already opened then call open, should closed first!");
    return false;
  }
  if (pExternParams == nullptr) {
    LOGF_ERROR("pExternParams is invalid NULL!");
    return false;
  }
  m_bHaveFirstEncode = false;
  m_nFirstEncodeMs = 0;
  return OpenCodec(width, height, frameRate, bitRateKbps, keyPeriodSec, pExternParams, true, false);
}

bool CX264_Encoder::OpenCodec(int width, int height, int frameRate, int bitRateKbps,
                              int keyPeriodSec, const ExternParams* params, bool keepStartCodes,
                              bool ts90k) {
  if (m_ptCtx == nullptr || params == nullptr) return false;
  // Copy first: Control passes the stored parameters themselves.
  const ExternParams wanted = *params;

  int gop = frameRate * keyPeriodSec;
  if (gop < kX264MinGop) gop = kX264MinGop;
  if (gop > kX264MaxGop) gop = kX264MaxGop;
  m_nKeyPeriodSec = keyPeriodSec;

  const int evenW = width & ~1;
  const int evenH = height & ~1;
  if (evenW != width || evenH != height) {
    LOGF_ERROR("x264 picture size %dx%d is odd, encoding %dx%d!", width, height, evenW, evenH);
  }

  x264_param_t& p = m_ptCtx->param;
  x264_param_default(&p);
  // The preset call below starts again from x264's defaults, so the level
  // set here does not survive it: x264 picks the level from the picture size
  // and rate, as it always has with this order.
  p.i_level_idc = wanted.nLevel;
  x264_param_default_preset(&p, wanted.szPreset[0] != '\0' ? wanted.szPreset : "slow",
                            "zerolatency");
  if (wanted.nHighProfile != 0) {
    x264_param_apply_profile(&p, "high");
    p.analyse.b_transform_8x8 = 1;
    p.b_cabac = 1;
    p.i_bframe = 0;
    p.i_frame_reference = 2;
  } else {
    x264_param_apply_profile(&p, "baseline");
    p.i_frame_reference = 1;
  }
  m_nTsOffset = (p.i_bframe != 0) ? kTsOffsetWithBFrames : 0;

  if (wanted.nVbv != 0) {
    p.rc.f_rate_tolerance = kRateTolerance;
    const int vbv = static_cast<int>(bitRateKbps * kVbvShare);
    p.rc.i_vbv_max_bitrate = vbv;
    p.rc.i_vbv_buffer_size = vbv;
    p.rc.f_vbv_buffer_init = kVbvInit;
    p.rc.f_ip_factor = kIpFactor;
  }

  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.i_width = evenW;
  p.i_height = evenH;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(frameRate);
  p.i_fps_den = 1;
  p.i_keyint_min = kX264MinGop;
  p.i_keyint_max = gop;
  p.analyse.intra = kIntraAnalyse;
  p.i_slice_max_size = kX264SliceMaxBytes;
  p.b_repeat_headers = 1;
  p.analyse.i_weighted_pred = 0;
  // The two-pass and look-ahead fields; "zerolatency" has already turned the
  // look-ahead off and no stats file is read or written.
  p.rc.i_lookahead = 0;
  p.rc.psz_stat_out = nullptr;
  p.rc.psz_stat_in = nullptr;
  p.rc.i_bitrate = bitRateKbps;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_qp_min = kX264QpMin;
  p.rc.i_qp_max = kX264QpMax;
  p.i_scenecut_threshold = 0;
  p.pf_log = X264LogBridge;
  p.p_log_private = nullptr;

  m_stParams = wanted;

  m_ptCtx->x264 = x264_encoder_open(&p);
  if (m_ptCtx->x264 == nullptr) {
    LOGF_ERROR("x264_encoder_open failed!");
    return false;
  }
  x264_picture_init(&m_ptCtx->pic);
  m_ptCtx->pic.img.i_csp = X264_CSP_I420;
  m_ptCtx->pic.img.i_plane = 3;
  m_b90kTimestamps = ts90k ? 1 : 0;
  m_bClosed = 0;
  m_bHaveIdr = false;
  m_nLastIdrMs = 0;
  m_bKeepStartCodes = keepStartCodes ? 1 : 0;
  m_bForceKeyFrame.store(0);
  return true;
}

int64_t CX264_Encoder::PtsAt(uint32_t now) {
  if (!m_bHaveFirstEncode) {
    m_bHaveFirstEncode = true;
    m_nFirstEncodeMs = now;
  }
  const int64_t elapsed = static_cast<uint32_t>(now - m_nFirstEncodeMs);
  return m_nTsOffset + (m_b90kTimestamps ? elapsed * kTicksPerMs90k : elapsed);
}

int CX264_Encoder::Encode(const uint8_t* picture, uint8_t* out, uint32_t* nalSizes, int64_t* pts,
                          int64_t* dts, int outCapacity) {
  CZQMutex guard(m_pLock);
  if (m_bClosed != 0 || m_ptCtx == nullptr || m_ptCtx->x264 == nullptr) return 0;
  if (picture == nullptr || out == nullptr || nalSizes == nullptr) {
    LOGF_ERROR(" (data == %x) || (pRetData == %x)",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(picture)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(out)));
    return -1;
  }
  const int w = m_ptCtx->param.i_width;
  const int h = m_ptCtx->param.i_height;
  const int capacity = (outCapacity < 0) ? w * h * 3 : outCapacity;

  x264_picture_t& in = m_ptCtx->pic;
  uint8_t* y = const_cast<uint8_t*>(picture);
  in.img.plane[0] = y;
  in.img.plane[1] = y + w * h;
  in.img.plane[2] = y + w * h * 5 / 4;
  in.img.i_stride[0] = w;
  in.img.i_stride[1] = w / 2;
  in.img.i_stride[2] = w / 2;
  memset(nalSizes, 0, sizeof(uint32_t) * kX264MaxNals);

  in.i_pts = PtsAt(Tick());

  const uint32_t now = Tick();
  const bool periodOver = static_cast<int32_t>(now - m_nLastIdrMs) >= m_nKeyPeriodSec * 1000;
  if (!m_bHaveIdr || periodOver || m_bForceKeyFrame.load() == 1) {
    m_bForceKeyFrame.store(0);
    m_bHaveIdr = true;
    m_nLastIdrMs = Tick();
    in.i_type = X264_TYPE_IDR;
  } else {
    in.i_type = X264_TYPE_AUTO;
  }

  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t outPic;
  const int ret = x264_encoder_encode(m_ptCtx->x264, &nals, &count, &in, &outPic);
  if (ret < 0) {
    LOGF_ERROR("x264_encoder_encode failed return:%d", ret);
    return -1;
  }
  if (count < 1) return 0;
  if (count > kX264MaxNals) {
    LOGF_ERROR("More than unMaxBlkCnt:%d num of NALUs:%d \t\t\t\tgenerated by encoder!",
               kX264MaxNals, count);
    count = kX264MaxNals;
  }
  const int bytes = CopyNals(nals, count, out, nalSizes, capacity);
  if (bytes < 0) {
    memset(nalSizes, 0, sizeof(uint32_t) * kX264MaxNals);
    m_bForceKeyFrame.store(1);
    return -1;
  }
  if (pts != nullptr && dts != nullptr) {
    *pts = outPic.i_pts;
    *dts = outPic.i_dts;
  }
  return bytes;
}

namespace {

// Bytes of the Annex-B start code that leads a unit: 4, 3, or 0 when the
// unit does not begin with one.
int StartCodeBytes(const uint8_t* data, int size) {
  if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return 4;
  if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return 3;
  return 0;
}

}  // namespace

int CX264_Encoder::CopyNals(const void* nalList, int count, uint8_t* out, uint32_t* nalSizes,
                            int capacity) {
  const x264_nal_t* nals = static_cast<const x264_nal_t*>(nalList);
  // The bytes as they will be written: bare units lose their start codes,
  // and units without one are skipped.
  int64_t needed = 0;
  for (int i = 0; i < count; ++i) {
    if (m_bKeepStartCodes != 0) {
      needed += nals[i].i_payload;
    } else {
      const int code = StartCodeBytes(nals[i].p_payload, nals[i].i_payload);
      if (code > 0) needed += nals[i].i_payload - code;
    }
  }
  if (needed > capacity) {
    LOGF_ERROR("x264 access unit of %lld bytes exceeds the output buffer of %d!",
               static_cast<long long>(needed), capacity);
    return -1;
  }
  int written = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* data = nals[i].p_payload;
    int size = nals[i].i_payload;
    if (m_bKeepStartCodes == 0) {
      const int code = StartCodeBytes(data, size);
      if (code == 0) {
        LOGF_ERROR("Invalid NALU was found!!!!!!!!!!!!!!");
        continue;
      }
      data += code;
      size -= code;
    }
    memcpy(out + written, data, static_cast<size_t>(size));
    nalSizes[i] = static_cast<uint32_t>(size);
    written += size;
  }
  return written;
}

void CX264_Encoder::Close() {
  CZQMutex guard(m_pLock);
  m_bClosed = 1;
  if (m_ptCtx != nullptr && m_ptCtx->x264 != nullptr) {
    x264_encoder_close(m_ptCtx->x264);
    m_ptCtx->x264 = nullptr;
  }
}

bool CX264_Encoder::Control(int frameRate, int bitRateKbps, int keyPeriodSec, int width,
                            int height) {
  CZQMutex guard(m_pLock);
  if (m_bClosed != 0) {
    LOGF_ERROR("Already closed then call Control!");
    return false;
  }
  if (m_ptCtx == nullptr) {
    LOGF_ERROR("m_ptCtx == NULL!");
    return false;
  }
  if (m_ptCtx->x264 == nullptr) {
    LOGF_ERROR("m_ptCtx->x264 == NULL!");
    return false;
  }
  m_bClosed = 1;
  x264_encoder_close(m_ptCtx->x264);
  m_ptCtx->x264 = nullptr;
  return OpenCodec(width, height, frameRate, bitRateKbps, keyPeriodSec, &m_stParams,
                   m_bKeepStartCodes != 0, m_b90kTimestamps != 0);
}

bool CX264_Encoder::ForceIdr() {
  m_bForceKeyFrame.store(1);
  return true;
}

void CX264_Encoder::ResetTimestamps() {
  // The request is raised under the lock, after any picture in flight: raised
  // before, that picture could take it, and the first picture with the new
  // timestamps would not be a key frame.
  CZQMutex guard(m_pLock);
  m_bForceKeyFrame.store(1);
  m_bHaveFirstEncode = false;
  m_nFirstEncodeMs = 0;
}

int64_t CX264_Encoder::GetPts() {
  CZQMutex guard(m_pLock);
  return PtsAt(Tick());
}

bool CX264_Encoder::GetEncoderParams(x264_param_t* out) {
  CZQMutex guard(m_pLock);
  if (m_bClosed != 0 || m_ptCtx == nullptr || m_ptCtx->x264 == nullptr || out == nullptr) {
    return false;
  }
  x264_encoder_parameters(m_ptCtx->x264, out);
  return true;
}

bool CX264_Encoder::IsOpen() {
  CZQMutex guard(m_pLock);
  return m_bClosed == 0;
}
