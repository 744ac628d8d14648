// Netblock and channel-frame framing over a TCP stream.
//
// Where this departs from the obvious:
// - Every length taken from the peer is checked before it is used: a data
//   length above 1300, a packet length above kNetPackMaxBytes or below its
//   first block, and blocks that would run past the packet are refused as bad
//   blocks (2) or bad frames (-1) instead of overrunning a buffer.
// - A packet left open by a new first block, a whole block or a close block
//   is freed rather than leaked; so are frames taken before a failure.
// - Sends go through single_send_all, which repeats partial sends and never
//   raises SIGPIPE.
// - The random tail is drawn as rand() scaled from RAND_MAX to 0..10000.
// - Realignment after a block of unknown kind keeps the block found at
//   offset p - 4 of the held bytes when a known kind is found at offset p
//   (4 <= p <= 1316), so the kind lands at offset 4 with its crc in front.
//   A kind at offset 0 to 3 belongs to a block that began up to 4 bytes
//   before the held ones (a stream that lost a few bytes): the missing crc
//   bytes are taken from the crc of the block's tail and the held bytes past
//   its end start the next block.
#include "base/ZQNetFrame.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ZQByteOrder.h"

#include "base/ZQSocketTcp.h"
#include "base/zqlog/ZQLog.h"

namespace {

using zqwire::GetLe32;
using zqwire::PutLe32;

constexpr uint32_t kLenMask = 0x7FFu;  // bits 0-10 of the fourth word
constexpr int kLenBits = 11;

uint32_t DrawTail() {
  return static_cast<uint32_t>(static_cast<double>(std::rand()) * 10000.0 / static_cast<double>(RAND_MAX));
}

// The crc of a block whose tail is `tail`.
uint32_t TailCrc(uint32_t tail) {
  uint8_t bytes[4];
  PutLe32(bytes, tail);
  return ZqCrc32(bytes, sizeof bytes);
}

int SendBlock(ZQSOCKET s, const NetblockHead& head, const uint8_t* data, uint32_t len, uint32_t tail) {
  uint8_t block[kNetblockBytes];
  WriteNetblock(block, head, data, len, tail);
  return single_send_all(s, kNetblockBytes, block);
}

bool IsPackHeadFlag(uint32_t v) {
  return v == kBlockWhole || v == kBlockFirst || v == kBlockMiddle || v == kBlockLast;
}

// After a block of unknown kind: makes the block whose kind is found inside
// the held bytes start at the front and returns how many bytes of it are held
// (0 when none is found and a whole new block must come). A kind found at an
// offset below 4 means the block began before the held bytes: the front bytes
// of its crc are gone and are taken from the crc of its tail, and the held
// bytes beyond its end, the front of the next block, go to `carry`.
int Realign(uint8_t* block, uint8_t* carry, int* carried) {
  for (int p = 0; p <= kNetblockBytes - 4; ++p) {
    if (!IsPackHeadFlag(GetLe32(block + p))) continue;
    LOGF_INFO("find PACK_HEAD_FLAGS, recv residual pack data. goto cont");
    if (p >= 4) {
      const int start = p - 4;
      std::memmove(block, block + start, static_cast<size_t>(kNetblockBytes - start));
      return kNetblockBytes - start;
    }
    const int lost = 4 - p;
    std::memcpy(carry, block + kNetblockBytes - lost, static_cast<size_t>(lost));
    *carried = lost;
    std::memmove(block + lost, block, static_cast<size_t>(kNetblockBytes - lost));
    uint8_t crc[4];
    PutLe32(crc, TailCrc(GetLe32(block + kNetblockTailOffset)));
    std::memcpy(block, crc, static_cast<size_t>(lost));
    return kNetblockBytes;
  }
  LOGF_INFO("not find PACK_HEAD_FLAGS. goto cont");
  return 0;
}

void FreeFrames(int* lengths, uint8_t** buffers, int count) {
  for (int i = 0; i < count; ++i) {
    std::free(buffers[i]);
    buffers[i] = nullptr;
    lengths[i] = 0;
  }
}

uint8_t* AllocPayload(uint32_t n) { return static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1)); }

}  // namespace

// Netblock, 1320 bytes, little-endian:
//   0  crc         CRC-32 of bytes 1316..1319
//   4  unHeadFlags block kind
//   8  unPackLen   length of the whole packet
//  12  nLen | nIndex << 11
//  16  data[1300]  nLen bytes, the rest zero
// 1316 tail        random 0..10000
void WriteNetblock(uint8_t* block, const NetblockHead& head, const uint8_t* data, uint32_t len, uint32_t tail) {
  std::memset(block, 0, kNetblockBytes);
  PutLe32(block, head.crc);
  PutLe32(block + 4, head.unHeadFlags);
  PutLe32(block + 8, head.unPackLen);
  PutLe32(block + 12, (head.nLen & kLenMask) | (head.nIndex << kLenBits));
  if (len > 0) std::memcpy(block + kNetblockHeadBytes, data, len);
  PutLe32(block + kNetblockTailOffset, tail);
}

NetblockHead ReadNetblockHead(const uint8_t* block) {
  NetblockHead h;
  h.crc = GetLe32(block);
  h.unHeadFlags = GetLe32(block + 4);
  h.unPackLen = GetLe32(block + 8);
  const uint32_t word = GetLe32(block + 12);
  h.nLen = word & kLenMask;
  h.nIndex = word >> kLenBits;
  return h;
}

int single_send_netblock(ZQSOCKET s, const uint8_t* data, int n) {
  if (n < 0 || n > kNetblockDataBytes || (n > 0 && data == nullptr)) return 0;
  const uint32_t tail = DrawTail();
  NetblockHead head{TailCrc(tail), kBlockWhole, static_cast<uint32_t>(n), static_cast<uint32_t>(n), 1};
  return SendBlock(s, head, data, static_cast<uint32_t>(n), tail);
}

int single_send_netblock_pack(ZQSOCKET s, const uint8_t* data, int n) {
  if (n <= kNetblockDataBytes) return single_send_netblock(s, data, n);
  if (data == nullptr) return 0;
  const uint32_t tail = DrawTail();
  const uint32_t crc = TailCrc(tail);
  const uint32_t total = static_cast<uint32_t>(n);
  uint32_t pos = 0;
  uint32_t index = 0;
  while (pos < total) {
    const uint32_t left = total - pos;
    const uint32_t len = left > static_cast<uint32_t>(kNetblockDataBytes) ? kNetblockDataBytes : left;
    uint32_t kind = kBlockMiddle;
    if (pos == 0) kind = kBlockFirst;
    else if (pos + len == total) kind = kBlockLast;
    NetblockHead head{crc, kind, total, len, index};
    if (!SendBlock(s, head, data + pos, len, tail)) return 0;
    pos += len;
    ++index;
  }
  return 1;
}

int single_send_close_block(ZQSOCKET s) {
  const uint32_t tail = DrawTail();
  NetblockHead head{TailCrc(tail), kBlockClose, 0, 0, 0};
  if (SendBlock(s, head, nullptr, 0, tail)) return 1;
  LOGF_ERROR("TCP send normally close msg failed!");
  return 0;
}

int single_recive_one_netblock(uint8_t* buf, ZQSOCKET s, int bufSize) {
  if (buf == nullptr || bufSize < kNetblockBytes) {
    LOGF_ERROR("single_recive_one_netblock failed!! strbuf:%p  len:%d!", static_cast<void*>(buf), bufSize);
    return 0;
  }
  uint8_t block[kNetblockBytes];
  if (!single_recive_all(s, block, kNetblockBytes, 1)) return 0;
  const NetblockHead h = ReadNetblockHead(block);
  if (h.nLen > static_cast<uint32_t>(kNetblockDataBytes)) {
    LOGF_ERROR("TCP recv block is invalid, %d", static_cast<int>(h.nLen));
    return 0;
  }
  std::memcpy(buf, block + kNetblockHeadBytes, h.nLen);
  return 1;
}

int single_recive_netblock_pack(ZQSOCKET s, uint8_t** out, int* outLen) {
  if (out != nullptr) *out = nullptr;
  if (outLen != nullptr) *outLen = 0;
  uint8_t block[kNetblockBytes];
  uint8_t* pack = nullptr;  // the packet being assembled
  uint32_t packLen = 0;
  uint32_t pos = 0;
  uint32_t highest = 0;
  int held = 0;  // bytes of the next block already in `block`
  bool realigned = false;
  uint8_t carry[4];  // the front of the block after a realigned one
  int carried = 0;
  for (;;) {
    if (held == 0 && carried > 0) {
      std::memcpy(block, carry, static_cast<size_t>(carried));
      held = carried;
      carried = 0;
    }
    if (!single_recive_all(s, block + held, kNetblockBytes - held, 0)) {
      std::free(pack);
      return -1;
    }
    if (realigned) LOGF_INFO("recv one full sendblock");
    held = 0;
    realigned = false;
    const NetblockHead h = ReadNetblockHead(block);
    const uint8_t* data = block + kNetblockHeadBytes;
    const bool lenOk = h.nLen <= static_cast<uint32_t>(kNetblockDataBytes);
    switch (h.unHeadFlags) {
      case kBlockWhole: {
        std::free(pack);
        if (!CheckNetblockCrc(block)) {
          LOGF_ERROR("recv one tcp packet with wrong crc!");
          return 2;
        }
        if (h.nIndex != 1 || !lenOk) {
          LOGF_ERROR("TCP recv block is invalid, %d", static_cast<int>(h.nIndex));
          return 2;
        }
        uint8_t* buf = AllocPayload(h.nLen);
        if (buf == nullptr) {
          LOGF_ERROR("recv one tcp packet but malloc failed!");
          return 2;
        }
        std::memcpy(buf, data, h.nLen);
        if (out != nullptr) *out = buf;
        else std::free(buf);
        if (outLen != nullptr) *outLen = static_cast<int>(h.nLen);
        return 0;
      }
      case kBlockFirst: {
        std::free(pack);
        pack = nullptr;
        if (h.nIndex != 0) {
          LOGF_ERROR("TCP recv block is invalid, %d", static_cast<int>(h.nIndex));
          return -1;
        }
        if (!lenOk || h.unPackLen < h.nLen || h.unPackLen > kNetPackMaxBytes) {
          LOGF_ERROR("TCP recv block is invalid, pack len:%u, block len:%u", h.unPackLen, h.nLen);
          return 2;
        }
        pack = AllocPayload(h.unPackLen);
        if (pack == nullptr) {
          LOGF_ERROR("recv one tcp packet but malloc failed!");
          return 2;
        }
        std::memcpy(pack, data, h.nLen);
        packLen = h.unPackLen;
        pos = h.nLen;
        highest = 0;
        continue;
      }
      case kBlockMiddle: {
        if (pack == nullptr || h.nIndex <= highest || !lenOk || h.nLen > packLen - pos) {
          LOGF_ERROR("TCP recv block is invalid, %d, %d, %d", static_cast<int>(pos), static_cast<int>(highest),
                     static_cast<int>(h.nIndex));
          std::free(pack);
          return 2;
        }
        std::memcpy(pack + pos, data, h.nLen);
        pos += h.nLen;
        highest = h.nIndex;
        continue;
      }
      case kBlockLast: {
        if (pack == nullptr || !lenOk || h.nLen > packLen - pos) {
          LOGF_ERROR("TCP recv block(tail) is invalid");
          std::free(pack);
          return 2;
        }
        std::memcpy(pack + pos, data, h.nLen);
        pos += h.nLen;
        if (out != nullptr) *out = pack;
        else std::free(pack);
        if (outLen != nullptr) *outLen = static_cast<int>(pos);
        return 0;
      }
      case kBlockClose:
        std::free(pack);
        return 1;
      default:
        LOGF_ERROR("sendblock.unHeadFlags is undefined:%u sendblock.unPackLen=%u, sendblock.nIndex=%d, "
                   "sendblock.nLen =%d!",
                   h.unHeadFlags, h.unPackLen, static_cast<int>(h.nIndex), static_cast<int>(h.nLen));
        held = Realign(block, carry, &carried);
        realigned = true;
        continue;
    }
  }
}

// Channel frame, little-endian:
//   0  magic 0xFA12C3B7
//   4  0
//   8  payload length n (at most 1300)
//  12  0
//  16  payload, n bytes
int single_send_channel_frame(ZQSOCKET s, const uint8_t* data, int n) {
  if (n > kChannelFrameMaxPayload) {
    LOGF_ERROR("Data need to send is too long:%d, drop it!", n);
    return 0;
  }
  if (n < 0 || (n > 0 && data == nullptr)) return 0;
  uint8_t frame[kChannelFrameHeadBytes + kChannelFrameMaxPayload];
  PutLe32(frame, kChannelFrameMagic);
  PutLe32(frame + 4, 0);
  PutLe32(frame + 8, static_cast<uint32_t>(n));
  PutLe32(frame + 12, 0);
  if (n > 0) std::memcpy(frame + kChannelFrameHeadBytes, data, static_cast<size_t>(n));
  const int total = n + kChannelFrameHeadBytes;
  int sent = 0;
  while (sent < total) {
    const int r = plat::SockSend(s, frame + sent, total - sent);
    if (r > 0) {
      sent += r;
      continue;
    }
    if (r < 0 && plat::SockLastError() == EINTR) continue;
    if (sent == 0) LOGF_ERROR("Data send with tcp channel failed!");
    else LOGF_ERROR("Data send:%d bytes != %d with tcp channel!", sent, total);
    return 0;
  }
  return 1;
}

int single_recive_channel_frames(ZQSOCKET s, int* lengths, uint8_t** buffers, int count) {
  if (lengths == nullptr || buffers == nullptr || count < 1) return -1;
  for (int i = 0; i < count; ++i) {
    lengths[i] = 0;
    buffers[i] = nullptr;
  }
  uint8_t window[kChannelSearchWindowBytes];
  if (!single_recive_all(s, window, kChannelFrameHeadBytes, 0)) return -1;

  // Takes the frame whose head is `head`, with `have` payload bytes at `bytes`
  // and the rest still on the socket. False (frames freed) on failure.
  int frames = 0;
  auto take = [&](const uint8_t* head, const uint8_t* bytes, uint32_t have, int pos) -> bool {
    const uint32_t n = GetLe32(head + 8);
    if (n > static_cast<uint32_t>(kChannelFrameMaxPayload)) {
      LOGF_ERROR("Head is invalid! pos:%d", pos);
      return false;
    }
    uint8_t* buf = AllocPayload(n);
    if (buf == nullptr) {
      LOGF_ERROR("recv tcp channel frame but malloc failed, len:%u!", n);
      return false;
    }
    if (have > n) have = n;
    if (have > 0) std::memcpy(buf, bytes, have);
    lengths[frames] = static_cast<int>(n);
    buffers[frames] = buf;
    ++frames;
    return have == n || single_recive_all(s, buf + have, static_cast<int>(n - have), 0) != 0;
  };
  auto fail = [&]() {
    FreeFrames(lengths, buffers, count);
    return -1;
  };

  if (GetLe32(window) == kChannelFrameMagic) return take(window, nullptr, 0, 0) ? frames : fail();

  if (!single_recive_all(s, window + kChannelFrameHeadBytes, kChannelSearchWindowBytes - kChannelFrameHeadBytes,
                         0)) {
    return -1;
  }
  int pos = -1;
  for (int i = 0; i <= kChannelSearchWindowBytes - 5; ++i) {
    if (GetLe32(window + i) == kChannelFrameMagic) {
      pos = i;
      break;
    }
  }
  if (pos < 0) {
    LOGF_WARN("cannot found tcp pack head in a MTU!");
    return -1;
  }
  while (frames < count) {
    const int left = kChannelSearchWindowBytes - pos;
    if (left == 0) return frames;
    if (left >= kChannelFrameHeadBytes) {
      if (GetLe32(window + pos) != kChannelFrameMagic) {
        LOGF_ERROR("Head is invalid! pos:%d", pos);
        return fail();
      }
      const uint32_t n = GetLe32(window + pos + 8);
      const uint32_t inWindow = static_cast<uint32_t>(left - kChannelFrameHeadBytes);
      if (!take(window + pos, window + pos + kChannelFrameHeadBytes, inWindow, pos)) return fail();
      if (n >= inWindow) return frames;  // the payload ran to or past the window's end
      pos += kChannelFrameHeadBytes + static_cast<int>(n);
      continue;
    }
    // Part of a head at the end of the window: fetch the rest of it.
    uint8_t head[kChannelFrameHeadBytes];
    std::memcpy(head, window + pos, static_cast<size_t>(left));
    if (!single_recive_all(s, head + left, kChannelFrameHeadBytes - left, 0)) return fail();
    if (GetLe32(head) != kChannelFrameMagic) {
      LOGF_ERROR("Head is invalid! nLenLeft=%d", left);
      return fail();
    }
    return take(head, nullptr, 0, pos) ? frames : fail();
  }
  return frames;
}
