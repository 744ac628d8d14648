// Conversion of a packed BGR24 or BGRx picture to I420 of the same size,
// without scaling: the desktop picture's path when the screen has the
// encoder's size, and the camera path's (x11grab's bgr0 pictures) before
// any scaling.
//
// Layout as FFmpeg lays out images with alignment 1: BGR24 rows of width x 3
// bytes, top-down; I420 the Y plane (width x height), then U, then V, each
// (width + 1) / 2 by (height + 1) / 2.
//
// BT.601 limited range with 8-bit coefficients, rounded:
//   Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16
//   U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128
//   V = ((112 R - 94 G - 18 B + 128) >> 8) + 128
// where U and V take R, G and B as the rounded mean of the 2 x 2 block
// ((sum + 2) >> 2); a block cut by an odd right or bottom edge repeats its
// last column or row. Within one level of libswscale's conversion of the
// same picture.
//
// BGRx is BGR24 with a fourth byte to each pixel that is ignored (FFmpeg's
// bgr0 and bgra), rows `stride` bytes apart (negative: the rows run
// bottom-up in memory from the first, as FFmpeg lays out a flipped frame).
//
// Reads exactly width x height x 3 bytes (BGRx: the width x 4 bytes of each
// row) and writes exactly the I420 picture. Any width and height of at
// least 1; a BGRx stride whose size is below width x 4 converts nothing.
#pragma once

#include <cstdint>

// The fastest form this processor runs (AVX2 or SSSE3 where it has them); its
// output equals BgrToI420_ConvertPlain's byte for byte.
void BgrToI420_Convert(const uint8_t* bgr, int width, int height, uint8_t* i420);

// The plain form, one pixel at a time: the reference for the vector form.
void BgrToI420_ConvertPlain(const uint8_t* bgr, int width, int height, uint8_t* i420);

// The same for BGRx rows `stride` bytes apart; the fastest form.
void BgrxToI420_Convert(const uint8_t* bgrx, int stride, int width, int height, uint8_t* i420);

// The plain form of BgrxToI420_Convert.
void BgrxToI420_ConvertPlain(const uint8_t* bgrx, int stride, int width, int height, uint8_t* i420);

// Whether this processor runs AVX2 (checked once): the picture code's vector
// forms use it to pick their widest path.
bool PictureCpuHasAvx2();
