// H.264 bit readers and the sequence-parameter-set size parser.
//
// The terminal recognises key-frame NAL units and learns the picture size of
// a received stream from its SPS; the media engine's bitstream functions use
// the same parser. Bit positions count from the most significant bit of the
// buffer's first byte.
//
// Every reader is bounded by the buffer length it is given: bits past the end
// read as 0 and the position still advances, so a truncated unit gives a
// wrong number but never a read outside the buffer.
#pragma once

#include <cstdint>

// The next n bits (0..32) at *pos as an unsigned value; *pos advances by n.
uint32_t ReadBits(uint32_t* pos, const uint8_t* buf, uint32_t len, int n);

// One unsigned Exp-Golomb code: zero bits up to the first 1 bit (counted only
// while *pos is inside the buffer), that bit, then as many bits as zeros.
// More than 31 leading zeros cannot be a valid code: the result is
// UINT32_MAX and *pos moves to the end of the buffer.
uint32_t ReadGolombUe(uint32_t* pos, const uint8_t* buf, uint32_t len);

// One signed Exp-Golomb code: codes 0, 1, 2, 3, 4 map to 0, 1, -1, 2, -2.
// An overlong code reads as INT32_MIN, which no valid code gives.
int32_t ReadGolombSe(uint32_t* pos, const uint8_t* buf, uint32_t len);

// Picture size of an SPS NAL unit (header byte first, no start code):
// (width-in-macroblocks) x 16 by (height-in-map-units) x 16, without cropping
// or field correction, so 1920x1080 reports 1920x1088. Emulation-prevention
// bytes are removed before the fields are read, and scaling lists are read
// and skipped. 1 when parsed (both outputs written); 0, with the outputs
// left alone, when the unit is not an SPS, ends before the size fields, or
// holds an overlong code or a field beyond its legal maximum on the way
// (chroma format, bit depths, frame-number and picture-order bits,
// picture-order type and cycle length, reference frames, scaling deltas, a
// side of more than 1055 macroblocks).
int ParseSpsResolution(const uint8_t* unit, int len, int* width, int* height);

// 1 when the first NAL unit of an Annex-B buffer is an IDR slice, an SPS or a
// PPS. An SPS also fills *width and *height when either is 0. Buffers of 5
// bytes or fewer and buffers not starting with 00 00 01 or 00 00 00 01 are
// not key units.
int IsKeyNalu(int len, const uint8_t* data, int* width, int* height);
