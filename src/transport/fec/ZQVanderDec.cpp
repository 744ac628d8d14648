// Decoder instance of the Vandermonde erasure code.
//
// Each missing source i takes the next present parity symbol as its decoding
// row; the k x k matrix of the chosen generator rows is inverted and every
// missing source is the inverse's row i applied to the chosen symbols.
//
// Beyond the obvious: group sizes from the wire are checked against the
// code's capacity (k <= 76, m <= 76, L <= 2048) before any slot is read, and
// the search for a parity symbol stops at the group's m, so a group without
// enough symbols fails with -3000 instead of reading past the slots.
#include "transport/fec/ZQVanderDec.h"

#include <cstdlib>
#include <cstring>

#include "base/zqlog/ZQLog.h"

void VanderDec_CreateNew(VanderDec* dec) {
  vander_monde_fill_constants(&dec->gf);
  dec->pContext = static_cast<VanderDecContext*>(calloc(1, sizeof(VanderDecContext)));
  if (dec->pContext == nullptr) {
    LOGF_ERROR("calloc failed in VanderDec_CreateNew!");
    return;
  }
  dec->pContext->pDecHdl = vander_monde_new(&dec->gf);
  if (dec->pContext->pDecHdl == nullptr) {
    LOGF_ERROR("vander_monde_new failed in VanderDec_CreateNew!");
    free(dec->pContext);
    dec->pContext = nullptr;
  }
}

void VanderDec_Free(VanderDec* dec) {
  if (dec == nullptr) return;
  if (dec->pContext != nullptr) {
    free(dec->pContext->pDecHdl);
    dec->pContext->pDecHdl = nullptr;
  }
  free(dec->gf.precomputed);
  dec->gf.precomputed = nullptr;
  vander_monde_free_cached_rows(&dec->gf);
  free(dec->pContext);
  dec->pContext = nullptr;
  free(dec->pIndex);
  dec->pIndex = nullptr;
  free(dec->pWork);
  dec->pWork = nullptr;
}

int vandermondedec_setparam(VanderDec*, const void* value) {
  return value == nullptr ? -3005 : 0;
}

int vandermondedec_getparam(VanderDec*, void* value) {
  return value == nullptr ? -3005 : 0;
}

int vander_monde_gauss_invert(VanderDec* dec, uint8_t* matrix, int k) {
  const GfMulTable& mul = dec->gf.gf_mul_table;
  const GfKernel kernel = GfKernelBest();
  for (int r = 0; r < k; ++r) {
    uint8_t* pivotRow = matrix + r * k;
    if (pivotRow[r] == 0) {
      LOGF_ERROR("Vandermonde XXX pivot not found!!");
      return 1;
    }
    if (pivotRow[r] != 1) {
      const uint8_t* scale = mul[dec->gf.inverse[pivotRow[r]]];
      pivotRow[r] = 1;
      for (int c = 0; c < k; ++c) pivotRow[c] = scale[pivotRow[c]];
    }
    // With the pivot set to 1 and the eliminated entry to 0 first, the
    // row operations build the inverse in place.
    for (int s = 0; s < k; ++s) {
      uint8_t* row = matrix + s * k;
      if (s == r || row[r] == 0) continue;
      const uint8_t t = row[r];
      row[r] = 0;
      GfMulAdd(kernel, mul, t, row, pivotRow, k);
    }
  }
  return 0;
}

uint8_t* build_decode_matrix(VanderDec* dec, VanderMondeCode* code, const int32_t* index,
                             uint8_t* work) {
  const int k = code->k;
  for (int i = 0; i < k; ++i) {
    if (index[i] < 0 || index[i] >= code->n) {
      LOGF_ERROR("build_decode_matrix: decode: invalid index %d (max %d)\n", index[i],
                 code->n - 1);
      return nullptr;
    }
    memcpy(work + i * k, code->matrix + index[i] * k, static_cast<size_t>(k));
  }
  if (vander_monde_gauss_invert(dec, work, k) != 0) return nullptr;
  return work;
}

int vander_monde_decode(VanderDec* dec, VanderMondeCode* code, uint8_t* const* symbols,
                        FecSymbolSlot* mediaSlots, const int32_t* index, int k, int n, int L) {
  if (k != code->k || n != code->n) {
    if (vander_monde_set_param(&dec->gf, code, k, n) != 0) {
      LOGF_ERROR("vander_monde_decode Reset GF k=%d(last=%d), n=%d(last=%d) Error!", k, code->k,
                 n, code->n);
      return 1;
    }
  }
  const uint8_t* decodeMatrix = build_decode_matrix(dec, code, index, dec->pWork);
  if (decodeMatrix == nullptr) return 2;

  // Null symbols take no part, as if their coefficient were 0.
  const uint8_t* src[kVanderMaxRows];
  int used[kVanderMaxRows];
  int count = 0;
  for (int l = 0; l < k; ++l) {
    if (symbols[l] != nullptr) {
      src[count] = symbols[l];
      used[count++] = l;
    }
  }
  uint8_t coef[kVanderMaxRows * kVanderMaxRows];
  uint8_t* dst[kVanderMaxRows];
  int rows = 0;
  for (int i = 0; i < k; ++i) {
    if (index[i] < k || mediaSlots[i].data == nullptr) continue;
    for (int c = 0; c < count; ++c) coef[rows * count + c] = decodeMatrix[i * k + used[c]];
    dst[rows++] = mediaSlots[i].data;
  }
  GfMulRows(GfKernelBest(), dec->gf.gf_mul_table, coef, count, src, count, dst, rows,
            L > 0 ? L : 0);
  return 0;
}

int vandermonde_decode(VanderDec* dec, FecSymbolSlot* mediaSlots, FecSymbolSlot* paritySlots,
                       const VanderDecParams* params) {
  if (dec == nullptr || mediaSlots == nullptr || paritySlots == nullptr || params == nullptr) {
    LOGF_ERROR("VanderMonde Input pointor is NULL at  vandermonde_decode!");
    return -3005;
  }
  if (dec->pContext == nullptr) {
    LOGF_ERROR("VanderMonde vandermonde_decode error pVanderDec = NULL!");
    return -3002;
  }
  VanderDecContext* ctx = dec->pContext;
  if (ctx->pDecHdl == nullptr) {
    LOGF_ERROR("pVanderDec->pDecHdl is NULL at  vandermonde_decode!");
    return -3003;
  }
  const int k = params->k;
  const int m = params->m;
  const int L = params->L;
  if (k < 1 || k > kVanderMaxRows || m < 1 || m > kVanderMaxRows || L < 0 ||
      L > kVanderMaxSymbolBytes || dec->pIndex == nullptr || dec->pWork == nullptr) {
    LOGF_ERROR("vandermonde_decode: invalid group k %d m %d L %d", k, m, L);
    return -3000;
  }

  int32_t* index = dec->pIndex;
  int j = 0;
  for (int i = 0; i < k; ++i) {
    FecSymbolSlot& media = mediaSlots[i];
    if (media.present) {
      index[i] = i;
      if (media.length < L && media.data != nullptr) {
        const int from = media.length > 0 ? media.length : 0;
        memset(media.data + from, 0, static_cast<size_t>(L - from));
      }
      ctx->symbols[i] = media.data;
      continue;
    }
    while (j < m && !paritySlots[j].present) ++j;
    if (j >= m) return -3000;
    index[i] = k + j;
    ctx->symbols[i] = paritySlots[j].data;
    ++j;
  }
  if (vander_monde_decode(dec, ctx->pDecHdl, ctx->symbols, mediaSlots, index, k, k + m, L) != 0)
    return -3000;
  return 0;
}
