// Encoder instance of the Vandermonde erasure code: from the k source symbols
// of a group it computes m parity symbols, m following the redundancy percent.
//
//   VanderEnc* enc = (VanderEnc*)calloc(1, sizeof(VanderEnc));
//   VanderEnc_CreateNew(enc);
//   uint8_t r = 30;
//   vandermondeenc_setparam(enc, &r);
//   VanderEncParams p = {k, L, 0, 0, 0, 7};
//   vandermonde_encode(&p, enc, mediaSlots, paritySlots);  // p.m parity symbols
//   ...
//   VanderEnc_Free(enc);
//   free(enc);
#pragma once

#include <cstdint>

#include "transport/rtp/ZQPacketBufman.h"
#include "transport/fec/ZQVanderCode.h"

// Context of an encoder instance.
struct VanderEncContext {
  uint8_t reserved;
  uint8_t redundancy;          // percent, 0 until set
  VanderMondeCode* pEncHdl;
};

struct VanderEnc {
  VanderEncContext* pContext;  // null when creation failed
  GfTables gf;
};

// Fields in this order; the encoder writes m and the two copies of L.
struct VanderEncParams {
  uint16_t k;
  uint16_t L;
  uint16_t m;
  uint16_t L1;
  uint16_t L2;
  uint16_t offset;  // symbol offset inside a parity buffer's data area (7)
};

constexpr int kVanderParityBufBytes = 2048;  // data area of a parity buffer

// A zeroed buffer outside any pool with a 2048-byte data area, capacity 2048
// and every other head field 0, or null. Its holder frees it with free().
T_PacketBuffer* GetFecPacketBuf();

// Fills the instance (whose memory the caller provides, zeroed). A failure
// leaves a null context; every later operation then fails.
void VanderEnc_CreateNew(VanderEnc* enc);

// Frees the code handle, the precomputed rows and the row cache, and the
// context, in this order. The instance's own memory stays with the caller.
void VanderEnc_Free(VanderEnc* enc);

// Redundancy percent: 0..9 become 30, above 100 becomes 100. 0, -4002 (no
// context) or -4005 (null value).
int vandermondeenc_setparam(VanderEnc* enc, const uint8_t* value);

// Type 0 writes the redundancy percent. 0 or -4005.
int vandermondeenc_getparam(VanderEnc* enc, int type, uint8_t* result);

// Takes m parity buffers into paritySlots[0..m-1] and encodes the k sources
// of mediaSlots into them (each source provides L readable bytes). 0, -4003,
// -4005 (missing argument, no context, or k, L beyond the code's capacity),
// -4006, -4008, or the non-zero result of vander_monde_encode. params->m is
// the number of parity symbols, fewer than the rule asks when buffers ran
// out. Parity buffers taken stay in the slots even on failure; the caller
// frees them.
int vandermonde_encode(VanderEncParams* params, VanderEnc* enc, FecSymbolSlot* mediaSlots,
                       FecSymbolSlot* paritySlots);

// Encodes into the parity slots that have data, up to n - k of them.
// 0, 2 (matrix set-up failed) or 3 (parity slot 0 has no data).
int vander_monde_encode(int k, VanderEnc* enc, VanderMondeCode* code, FecSymbolSlot* mediaSlots,
                        FecSymbolSlot* paritySlots, int n, int L);
