// The process-wide additive-feedback random generator.
//
// Type 3, the one the program uses, is x[n] = x[n-31] + x[n-3] modulo 2^32
// with x[n] >> 1 as output. Types 1 to 4 keep 7, 15, 31 or 63 state words;
// type 0 is a single-word linear congruential generator. The state is
// process-wide and unguarded: seed and draw from one thread at a time.
//
// A caller's state array has one leading bookkeeping word (0 for type 0,
// else type + 5 * rear position) followed by the state words.
#pragma once

#include <cstddef>
#include <cstdint>

// Seeds the generator in use.
void ZQ_SeedRandom(uint32_t seed);

// Next number, 0 to 2^31 - 1.
int32_t ZQ_Random();

// Two draws r1, r2 combined: bits 8..23 of r1 above bits 8..23 of r2.
uint32_t ZQ_Random32();

// Records the current generator's bookkeeping word in its array, then
// switches to `state` (`bytes` long; its size picks the type) and seeds it.
// Returns the previous array, or null when `bytes` is below 8, in which case
// nothing else changes.
uint32_t* ZQ_InitRandomState(uint32_t seed, uint32_t* state, size_t bytes);

// Records the current bookkeeping word, then switches to an array seeded
// earlier, taking type and rear position from its bookkeeping word. Returns
// the previous array.
uint32_t* ZQ_SetRandomState(uint32_t* state);
