#include "transport/av/ZQStreamPack.h"

#include <cstring>

#include "base/ZQByteOrder.h"

using zqwire::GetLe16;
using zqwire::GetLe32;
using zqwire::PutLe16;
using zqwire::PutLe32;

// offset  0: payload length  u32
// offset  4: reserved        u32, 0
// offset  8: reserved        u32, 0
// offset 12: timestamp       u32, ms
// offset 16: pts             u32, ms
// offset 20: frame number    u32
// offset 24: piece count     u16
// offset 26: piece index     u16
// offset 28: kind            u8, 2
// offset 29: stream index    u8, 0
// offset 30: media           u8, 1 video, 0 audio
// offset 31: reserved        u8, 0
// offset 32: reserved        u32, 0
// (least significant byte first)
void StreamPackHeader_Write(uint8_t* p, const StreamPackHeader* h) {
  std::memset(p, 0, kStreamPackHeaderBytes);
  PutLe32(p + 0, h->payloadLen);
  PutLe32(p + 12, h->timestamp);
  PutLe32(p + 16, h->pts);
  PutLe32(p + 20, h->frameNumber);
  PutLe16(p + 24, h->pieceCount);
  PutLe16(p + 26, h->pieceIndex);
  p[28] = h->kind;
  p[29] = h->streamIndex;
  p[30] = h->media;
}

void StreamPackHeader_Read(const uint8_t* p, StreamPackHeader* h) {
  h->payloadLen = GetLe32(p + 0);
  h->timestamp = GetLe32(p + 12);
  h->pts = GetLe32(p + 16);
  h->frameNumber = GetLe32(p + 20);
  h->pieceCount = GetLe16(p + 24);
  h->pieceIndex = GetLe16(p + 26);
  h->kind = p[28];
  h->streamIndex = p[29];
  h->media = p[30];
}
