// Encoder instance of the Vandermonde erasure code.
//
// The parity count follows the redundancy percent r: m = k * r / 100 rounded
// half up, at least 1. The encoding itself computes all parity rows in one
// pass over the sources (several rows per read of a source block); the bytes
// are those of clearing each parity symbol and adding every source scaled by
// its generator coefficient.
//
// Beyond the obvious: k outside 1..76 and L beyond a parity buffer are
// refused before any buffer is taken, since the slot arrays hold 76 entries
// and the parity buffers 2048 bytes. When fewer parity buffers can be had
// than the rule asks for, the parameter record's m is lowered to the number
// obtained, so the caller sends only parity symbols that were computed.
#include "transport/fec/ZQVanderEnc.h"

#include <cstdlib>
#include <cstring>

#include "base/zqlog/ZQLog.h"

namespace {

constexpr int kRedundancyDefaultPercent = 30;
constexpr int kRedundancyMinPercent = 10;
constexpr int kRedundancyMaxPercent = 100;

}  // namespace

void VanderEnc_CreateNew(VanderEnc* enc) {
  vander_monde_fill_constants(&enc->gf);
  enc->pContext = static_cast<VanderEncContext*>(calloc(1, sizeof(VanderEncContext)));
  if (enc->pContext == nullptr) {
    LOGF_ERROR("calloc failed in VanderEnc_CreateNew!");
    return;
  }
  enc->pContext->pEncHdl = vander_monde_new(&enc->gf);
  if (enc->pContext->pEncHdl == nullptr) {
    LOGF_ERROR("vander_monde_new failed in VanderEnc_CreateNew!");
    free(enc->pContext);
    enc->pContext = nullptr;
  }
}

void VanderEnc_Free(VanderEnc* enc) {
  if (enc == nullptr) return;
  if (enc->pContext != nullptr) {
    free(enc->pContext->pEncHdl);
    enc->pContext->pEncHdl = nullptr;
  }
  free(enc->gf.precomputed);
  enc->gf.precomputed = nullptr;
  vander_monde_free_cached_rows(&enc->gf);
  free(enc->pContext);
  enc->pContext = nullptr;
}

int vandermondeenc_setparam(VanderEnc* enc, const uint8_t* value) {
  if (enc == nullptr || enc->pContext == nullptr) {
    LOGF_ERROR("VanderMonde vandermondeenc_setparam error pVanderEnc = NULL!");
    return -4002;
  }
  if (value == nullptr) {
    LOGF_ERROR("VanderMonde value is NULL  in  vandermondeenc_setparam!");
    return -4005;
  }
  const int v = *value;
  if (v <= kRedundancyMaxPercent) {
    enc->pContext->redundancy =
        static_cast<uint8_t>(v >= kRedundancyMinPercent ? v : kRedundancyDefaultPercent);
  } else {
    enc->pContext->redundancy = kRedundancyMaxPercent;
    LOGF_WARN("VanderMonde Set Fec Redundancy=%d oversize, Set as Max Fec Redundancy %d!", v,
              kRedundancyMaxPercent);
  }
  return 0;
}

int vandermondeenc_getparam(VanderEnc* enc, int type, uint8_t* result) {
  if (result == nullptr) {
    LOGF_ERROR("VanderMonde value is NULL  in  vandermondeenc_getparam!");
    return -4005;
  }
  if (enc == nullptr || enc->pContext == nullptr) {
    LOGF_ERROR("VanderMonde vandermondeenc_setparam error pVanderEnc = NULL!");
    return -4005;
  }
  if (type == 0) *result = enc->pContext->redundancy;
  return 0;
}

T_PacketBuffer* GetFecPacketBuf() {
  T_PacketBuffer* buf =
      static_cast<T_PacketBuffer*>(calloc(1, PacketBuf_AllocBytes(kVanderParityBufBytes)));
  if (buf == nullptr) {
    LOGF_ERROR("calloc the first packetbuffer return null when PacketBufMan_Init!");
    return nullptr;
  }
  buf->nCapacity = kVanderParityBufBytes;
  return buf;
}

int vandermonde_encode(VanderEncParams* params, VanderEnc* enc, FecSymbolSlot* mediaSlots,
                       FecSymbolSlot* paritySlots) {
  if (params == nullptr || mediaSlots == nullptr || paritySlots == nullptr) return -4005;
  if (enc == nullptr || enc->pContext == nullptr) {
    LOGF_ERROR("VanderMonde vandermonde_encode error pVanderEnc = NULL!");
    return -4005;
  }
  VanderMondeCode* code = enc->pContext->pEncHdl;
  if (code == nullptr) {
    LOGF_ERROR("pVanderEnc->pEncHdl is NULL at  vandermonde_encode!");
    return -4003;
  }
  const int r = enc->pContext->redundancy;
  if (r == 0) return -4008;
  const int k = params->k;
  const int L = params->L;
  const int offset = params->offset;
  if (k < 1 || k > kVanderMaxRows || L + offset > kVanderParityBufBytes) {
    LOGF_ERROR("vandermonde_encode: group beyond the code k %d L %d offset %d", k, L, offset);
    return -4005;
  }

  int m = k * r / 100;
  if ((k * r) % 100 > 49) ++m;
  if (m == 0) m = 1;
  params->m = static_cast<uint16_t>(m);

  int got = 0;
  for (; got < m; ++got) {
    T_PacketBuffer* buf = GetFecPacketBuf();
    if (buf == nullptr) break;
    paritySlots[got].data = buf->data + offset;
    paritySlots[got].length = kVanderParityBufBytes;
    paritySlots[got].buffer = buf;
  }
  if (got == 0) {
    LOGF_ERROR("get buffer number=%d failed for Parity!", m);
    return -4006;
  }
  if (got < m) {
    LOGF_ERROR("VanderMonde need buffer number=%d but get %d for Parity!", m, got);
    m = got;
    params->m = static_cast<uint16_t>(m);
  }

  const int rc = vander_monde_encode(k, enc, code, mediaSlots, paritySlots, k + m, L);
  if (rc != 0) return rc;
  params->L1 = static_cast<uint16_t>(L);
  params->L2 = static_cast<uint16_t>(L);
  return 0;
}

int vander_monde_encode(int k, VanderEnc* enc, VanderMondeCode* code, FecSymbolSlot* mediaSlots,
                        FecSymbolSlot* paritySlots, int n, int L) {
  if (k != code->k || n != code->n) {
    if (vander_monde_set_param(&enc->gf, code, k, n) != 0) {
      LOGF_ERROR("vander_monde_encode EncID=%d Reset GF k=%d(last=%d), n=%d(last=%d) Error!",
                 code->EncID, k, code->k, n, code->n);
      return 2;
    }
  }
  if (paritySlots[0].data == nullptr) return 3;
  code->symbolLen = L;
  if (L < 0) L = 0;

  const uint8_t* src[kVanderMaxRows];
  uint8_t* dst[kVanderMaxRows];
  for (int i = 0; i < k; ++i) src[i] = mediaSlots[i].data;
  int rows = 0;
  for (; rows < n - k && paritySlots[rows].data != nullptr; ++rows) {
    dst[rows] = paritySlots[rows].data;
    paritySlots[rows].length = L;
  }
  GfMulRows(GfKernelBest(), enc->gf.gf_mul_table, code->matrix + k * k, k, src, k, dst, rows, L);
  return 0;
}
