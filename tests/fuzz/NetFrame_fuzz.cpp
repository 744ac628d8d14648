// Feeds arbitrary bytes to the receiving side of the TCP framings through a
// local stream socket pair. The first byte picks the receiver (netblock
// packets, a single netblock, or channel frames with 1 to 4 slots); the rest
// is the stream, which ends after the input. Every call must end, free what
// it does not hand out and keep its results inside their documented bounds.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/ZQNetFrame.h"

namespace {

constexpr size_t kMaxInputBytes = 64 * 1024;
constexpr int kSocketBufferBytes = 1 << 20;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void DrainPackets(int s) {
  for (;;) {
    uint8_t* buf = nullptr;
    int len = -1;
    const int r = single_recive_netblock_pack(s, &buf, &len);
    Check(r == 0 || r == 1 || r == 2 || r == -1);
    if (r == 0) {
      Check(buf != nullptr && len >= 0 && static_cast<uint32_t>(len) <= kNetPackMaxBytes);
      volatile uint8_t sink = len > 0 ? buf[len - 1] : 0;  // the whole buffer is readable
      (void)sink;
    } else {
      Check(buf == nullptr && len == 0);
    }
    std::free(buf);
    if (r < 0) return;
  }
}

void DrainOneBlocks(int s) {
  static uint8_t buf[kNetblockBytes];
  while (single_recive_one_netblock(buf, s, kNetblockBytes) == 1) {
  }
}

void DrainChannelFrames(int s, int slots) {
  for (;;) {
    int lengths[4];
    uint8_t* buffers[4];
    const int r = single_recive_channel_frames(s, lengths, buffers, slots);
    Check(r >= -1 && r <= slots);
    for (int i = 0; i < slots; ++i) {
      if (i < r) {
        Check(buffers[i] != nullptr && lengths[i] >= 0 && lengths[i] <= kChannelFrameMaxPayload);
        std::free(buffers[i]);
      } else {
        Check(buffers[i] == nullptr && lengths[i] == 0);
      }
    }
    if (r < 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInputBytes) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  size_t pos = 1;
  while (pos < size) {
    const ssize_t n = send(sv[0], data + pos, size - pos, MSG_NOSIGNAL);
    if (n <= 0) break;
    pos += static_cast<size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);
  switch (data[0] % 3) {
    case 0:
      DrainPackets(sv[1]);
      break;
    case 1:
      DrainOneBlocks(sv[1]);
      break;
    default:
      DrainChannelFrames(sv[1], 1 + (data[0] >> 4) % 4);
      break;
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
