// Bilinear scaling of one 8-bit picture plane (a Y, U or V plane of I420) to
// another size, down or up, at any ratio: the camera path's scaler after its
// BGRx conversion.
//
// Sampling: output sample i of n stands at source position
// (i + 0.5) * step - 0.5 in 16.16 fixed point, so that the pictures' pixel
// centres line up, as libswscale places its bilinear taps. The step is
// src / n rounded to nearest, except along the rows of a downscale (n < src,
// n > 2), where it is the step of libswscale's fast bilinear filter on x86,
// (src - 2) / (n - 2) less 20 / 65536: there the picture comes out as
// ffmpeg's fast_bilinear (and the camera path before this scaler) gives it,
// stretched towards its right edge by under two output pixels (0.4 of one
// at 1920 to 1280). A position left of the first sample or right of the
// last takes that sample. Each output is the two neighbouring
// samples of its row weighted by 14-bit fractions, first down the columns
// (rows r and r + 1 into a 16-bit row of samples x 64, rounded), then along
// the row (rounded to 8 bits). A solid plane stays exactly solid.
//
// Reads only the srcW bytes of each source row it uses and writes only the
// dstW bytes of each destination row.
//
// No lock: one owner per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CZQPlaneScaler {
 public:
  // Prepares the taps for srcW x srcH to dstW x dstH; false (and nothing
  // prepared) when a size is below 1.
  bool Create(int srcW, int srcH, int dstW, int dstH);
  bool IsCreated() const { return m_srcW > 0; }

  // Scales the plane at `src` (rows `srcStride` bytes apart) into `dst`
  // (rows `dstStride` apart) with the fastest form this processor runs
  // (AVX2 where it has it); its output equals ScalePlain's byte for byte.
  void Scale(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride);
  // The plain form, one sample at a time: the reference.
  void ScalePlain(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride);

 private:
  void Run(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, bool vector);

  int m_srcW = 0;
  int m_srcH = 0;
  int m_dstW = 0;
  int m_dstH = 0;
  // Per output column: the left source column and the weights of it and the
  // next one as two 16-bit halves (left in the low half); the weights add up
  // to 1 << 14.
  std::vector<int32_t> m_xIndex;
  std::vector<int32_t> m_xWeights;
  // Per output row: the upper source row and the lower one's weight (of 1 << 14).
  std::vector<int32_t> m_yIndex;
  std::vector<int32_t> m_yWeight;
  // Where each group of 4 outputs finds its pairs within 8 samples: the
  // group's first index and the byte shuffle that picks the pairs from the
  // 8 samples there. Empty where some group's samples lie further apart.
  std::vector<int32_t> m_groupStart;
  std::vector<uint8_t> m_groupMasks;
  // One row after the vertical pass (samples x 64), with room behind it for
  // the pair read at the last column.
  std::vector<int16_t> m_row;
};
