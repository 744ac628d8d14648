// Decoder instance of the Vandermonde erasure code: from any k of the k + m
// symbols of a group it rebuilds the missing source symbols in place.
//
// The owner provides the instance's index array (76 int32_t) and work area
// (76 x 152 bytes), both from calloc, before VanderDec_CreateNew;
// VanderDec_Free releases them with the rest.
#pragma once

#include <cstdint>

#include "transport/fec/ZQVanderCode.h"

// Context of a decoder instance.
struct VanderDecContext {
  VanderMondeCode* pDecHdl;
  uint8_t* symbols[kVanderMaxRows];  // entry i: the symbol decoding row i uses
};

struct VanderDec {
  VanderDecContext* pContext;  // null when creation failed
  int32_t* pIndex;             // kVanderMaxRows entries, owner-allocated
  uint8_t* pWork;              // kVanderMatrixBytes, owner-allocated
  GfTables gf;
};

// Fields in this order.
struct VanderDecParams {
  int32_t k;  // sources of the group
  int32_t m;  // parity slots to scan
  int32_t L;  // symbol length
};

// Longest symbol the decoder rebuilds: the data area of a pool buffer.
constexpr int kVanderMaxSymbolBytes = 2048;

// Fills the instance (zeroed memory from the caller, index array and work
// area already set). A failure leaves a null context.
void VanderDec_CreateNew(VanderDec* dec);

// Frees the code handle, the precomputed rows and the row cache, the
// context, the index array and the work area, in this order. The instance's
// memory stays with the caller.
void VanderDec_Free(VanderDec* dec);

// Accept a value and do nothing: 0, or -3005 for a null pointer.
int vandermondedec_setparam(VanderDec* dec, const void* value);
int vandermondedec_getparam(VanderDec* dec, void* value);

// Rebuilds every missing media slot (present == 0) that holds a data pointer
// from the present media and parity symbols. Present media symbols shorter
// than L are zero-padded to L in their own buffers. 0, -3000 (not enough
// symbols, sizes beyond the code's capacity, or the rebuild failed), -3002
// (no context), -3003 (no code handle), -3005 (missing argument). On -3000
// the missing slots are untouched.
int vandermonde_decode(VanderDec* dec, FecSymbolSlot* mediaSlots, FecSymbolSlot* paritySlots,
                       const VanderDecParams* params);

// Rebuilds media slot i for every index[i] >= k from the symbol table.
// 0, 1 (matrix set-up failed) or 2 (decoding matrix failed).
int vander_monde_decode(VanderDec* dec, VanderMondeCode* code, uint8_t* const* symbols,
                        FecSymbolSlot* mediaSlots, const int32_t* index, int k, int n, int L);

// Copies generator rows index[0..k-1] into work and inverts them there.
// Returns work, or null for an index outside the matrix or a zero pivot.
uint8_t* build_decode_matrix(VanderDec* dec, VanderMondeCode* code, const int32_t* index,
                             uint8_t* work);

// Gauss-Jordan inversion in place, diagonal pivots. 0, or 1 for a zero pivot.
int vander_monde_gauss_invert(VanderDec* dec, uint8_t* matrix, int k);
