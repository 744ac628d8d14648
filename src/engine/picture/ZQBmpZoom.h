// Picture conversion and scaling with libswscale, one picture at a time.
//
// Packed buffers are laid out as FFmpeg lays out an image with alignment 1:
// BGR24/RGB24 one plane of width x 3 bytes a row; I420 (YUV420P) the Y plane,
// then U, then V, each chroma plane (width + 1) / 2 by (height + 1) / 2.
// Formats are FFmpeg pixel-format values (AVPixelFormat).
//
// The object keeps one scaler context keyed on everything it was created
// for: destination and source format, both sizes and the quality form. A
// Create with the same key keeps the context; any other key replaces it; a
// failed Create leaves nothing behind. Zoom and ZoomFrame refuse pictures
// whose size or format differ from the key, since libswscale would read or
// write outside the buffers.
//
// BGRx pictures (bgr0, bgra: the camera's x11grab pictures) to I420 are
// converted by BgrxToI420 at the source size and, where the size changes,
// the I420 planes are then scaled: in the camera form (fast bilinear) by
// CZQPlaneScaler where the processor has AVX2, otherwise (and in the desktop
// form, Lanczos) by libswscale. Every other pair of formats goes through
// libswscale alone.
//
// No lock: the owner serialises every call.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/picture/PlaneScale.h"

struct AVFrame;
struct SwsContext;

class CZQBmpZoom {
 public:
  CZQBmpZoom();
  // Closes what is still created.
  virtual ~CZQBmpZoom();
  CZQBmpZoom(const CZQBmpZoom&) = delete;
  CZQBmpZoom& operator=(const CZQBmpZoom&) = delete;

  // Prepares conversion from srcW x srcH in srcFmt to dstW x dstH in dstFmt,
  // with Lanczos filtering when `highQuality` (desktop pictures) and fast
  // bilinear otherwise (camera frames). True on success.
  bool Create(int dstFmt, int srcFmt, int srcW, int srcH, int dstW, int dstH, bool highQuality);

  // Frees the context and frames; safe when nothing is created.
  void Close();

  // Converts one packed picture. The sizes must be the created ones. Equal
  // sizes and equal BGR24, RGB24 or YUV420P formats copy the bytes without
  // libswscale. Reads no byte outside the picture. False when not created
  // (silently) or on failure.
  bool Zoom(const uint8_t* src, uint8_t* dst, int srcW, int srcH, int dstW, int dstH);

  // Converts a decoded frame (its planes and line sizes) into a packed
  // buffer; the frame's size and format and the destination size must be
  // the created ones.
  bool ZoomFrame(const AVFrame* src, int dstW, int dstH, uint8_t* dst);

  // Writes a width x height I420 picture as a baseline JPEG file (FFmpeg's
  // mjpeg encoder and muxer, full-range 4:2:0). Independent of Create.
  bool SaveJpeg(const uint8_t* picture, int width, int height, const char* path);

  bool IsCreated() const { return m_bCreated != 0; }
  // Whether the created key takes the BGRx conversion described above.
  bool ConvertsBgrxItself() const { return m_bCreated != 0 && m_bOwnBgrx; }

 private:
  bool SameKey(int dstFmt, int srcFmt, int srcW, int srcH, int dstW, int dstH,
               bool highQuality) const;
  // The BGRx picture at `src`, rows `stride` bytes apart, into the packed
  // I420 picture at `dst`.
  bool ConvertBgrx(const uint8_t* src, int stride, uint8_t* dst);

  SwsContext* m_ptImgConvertCtx;
  AVFrame* m_ptAVFrameSrc;
  int m_nSrcFormat;
  AVFrame* m_ptAVFrameDes;
  int m_nDstFormat;
  uint8_t m_bCreated;
  // The rest of the key the context was created for.
  int m_nSrcW;
  int m_nSrcH;
  int m_nDstW;
  int m_nDstH;
  bool m_bHighQuality;
  // Zoom scales the rows from m_nTailRow on from m_tail, a copy of them with
  // room behind it (libswscale reads past a picture's last pixel).
  int m_nTailRow;
  std::vector<uint8_t> m_tail;
  // BGRx to I420 by BgrxToI420; m_i420 holds the picture at the source size
  // (with room behind it for libswscale) when the planes are scaled after.
  bool m_bOwnBgrx;
  std::vector<uint8_t> m_i420;
  // The camera form's (fast bilinear) scaling of those planes: ours, not
  // libswscale's. The desktop form (Lanczos) keeps libswscale.
  CZQPlaneScaler m_lumaScaler;
  CZQPlaneScaler m_chromaScaler;
};
