// Annex-B byte-stream functions of the media engine and the process-wide
// FFmpeg set-up.
//
// - FindStartCode: fast search for the next 00 00 01.
// - AVCFilterNalUnits: the filter the hardware encoders run over their
//   output (drops SEI, access-unit delimiters, filler and stray PPS).
// - FindSps: the coded picture size of the first SPS in a buffer.
// - ZQ_FFmpegRegister / ZQ_FFmpegUnregister: route FFmpeg's own log output
//   into logger 0, once per process; the one log callback of the program.
//   Modules whose codecs are noisy mark their contexts quiet instead of
//   installing a callback of their own.
//
// None of the bitstream functions keeps state or allocates.
#pragma once

#include <cstdint>

// First 00 00 01 lying wholly in [p, end), or end when there is none. Four
// bytes are examined per step in the middle of the buffer; single bytes near
// its ends.
const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* end);

// FindStartCode, moved one byte back when the byte before the result is 0 and
// the result lies strictly between p and end, so that a 4-byte start code is
// found at its first zero.
const uint8_t* FindStartCodeAdjusted(const uint8_t* p, const uint8_t* end);

// Copies the NAL units of `in` to `out` (at least `len` bytes; the output is
// never longer than the input), each behind the start code it had (00 00 00 01
// for three or more zeros, else 00 00 01). SEI (6), access-unit delimiters (9)
// and filler (12) are dropped, a PPS (8) is kept only after an SPS (7) of the
// same buffer, empty units are skipped. *outLen is the bytes written; false
// (with a line) when nothing was written.
bool AVCFilterNalUnits(const uint8_t* in, int len, uint8_t* out, int* outLen);

// Coded size of the first SPS of an Annex-B buffer (see ParseSpsResolution);
// false when there is none.
bool FindSps(const uint8_t* buf, int len, int* width, int* height);

// Installs the log bridge from FFmpeg into logger 0 once per process (later
// calls do nothing until ZQ_FFmpegUnregister). FFmpeg's levels map to ours:
// panic and fatal to FATAL, error to ERROR, warning to WARN, info to INFO,
// verbose and debug to DEBUG; trace is dropped. Formats, devices and codec
// locking need no set-up in the FFmpeg this program uses.
void ZQ_FFmpegRegister();

// How the bridge writes the messages of one FFmpeg context (the object
// FFmpeg passes with each message, e.g. an AVCodecContext): a context marked
// quiet has its messages written at DEBUG level, except its errors (and
// fatal messages) when `keepErrors`. Messages of every other context keep
// their level. The mark stays until ZQ_FFmpegUnquietContext with the same
// pointer; call it right after the context is freed (freeing may log).
void ZQ_FFmpegQuietContext(const void* avcl, bool keepErrors);
void ZQ_FFmpegUnquietContext(const void* avcl);

// Puts FFmpeg's default log callback back if the bridge was installed.
void ZQ_FFmpegUnregister();

// True while the bridge is installed.
bool ZQ_FFmpegRegistered();
