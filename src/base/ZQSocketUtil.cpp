// Socket utilities over the platform's BSD sockets.
//
// Where this departs from the obvious:
// - The start-up has no socket library to open on this system; it keeps the
//   started flag and builds the CRC-32 table, which the stream framing needs.
// - The poll is poll(2), not select, so descriptors of any number work.
// - A datagram longer than the 2048-byte buffer is refused rather than parsed
//   cut; the platform detects it.
// - The outward-address probe refuses a remote text that is not a dotted quad
//   and a failing getsockname instead of reporting a meaningless address.
#include "base/ZQSocketUtil.h"

#include <cerrno>
#include <cstdlib>

#include "base/ZQByteOrder.h"
#include "base/zqlog/ZQLog.h"

namespace {

int g_started = 0;            // set by the start-up, cleared by the clean-up
uint32_t g_crcTable[256];     // written only by the start-up

constexpr uint16_t kExportProbePort = 9990;
constexpr const char* kPublicHostName = "www.example.com";
char g_exportIpText[16];      // single_ForUrlGetIp's result; connect thread only

ZqSocketLayer g_socketLayer;  // runs the start-up before main

void BuildCrcTable() {
  constexpr uint32_t kPoly = 0x04C11DB7u;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = ZqReflectBits(i, 8) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) ? (crc << 1) ^ kPoly : (crc << 1);
    }
    g_crcTable[i] = ZqReflectBits(crc, 32);
  }
}

using zqwire::GetLe32;
using zqwire::PutLe32;

uint32_t NetblockCrc(const uint8_t* netblock) { return ZqCrc32(netblock + kNetblockTailOffset, 4); }

}  // namespace

ZqSocketLayer::ZqSocketLayer() { ZqSocketStartup(); }

ZqSocketLayer* ZqSocketStartup() {
  if (g_started) return &g_socketLayer;
  g_started = 1;
  BuildCrcTable();
  std::atexit(ZqSocketCleanup);
  return &g_socketLayer;
}

void ZqSocketCleanup() {
  if (g_started) g_started = 0;
}

bool ZqSocketStarted() { return g_started != 0; }

uint32_t ZqReflectBits(uint32_t value, int n) {
  if (n <= 0) return 0;
  if (n > 32) n = 32;
  uint32_t out = 0;
  for (int i = 0; i < n; ++i) {
    if (value & (1u << i)) out |= 1u << (n - 1 - i);
  }
  return out;
}

uint32_t ZqCrc32(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ g_crcTable[(crc ^ p[i]) & 0xFFu];
  return crc ^ 0xFFFFFFFFu;
}

int CheckNetblockCrc(const uint8_t* netblock) {
  const uint32_t stored = GetLe32(netblock);
  const uint32_t computed = NetblockCrc(netblock);
  if (stored == computed) return 1;
  LOGF_ERROR("check error. block crc=%d, computer crc=%d!!!", static_cast<int32_t>(stored),
             static_cast<int32_t>(computed));
  return 0;
}

int SetNetblockCrc(uint8_t* netblock) {
  PutLe32(netblock, NetblockCrc(netblock));
  return 1;
}

int ZqNetErrno() { return -plat::SockLastError(); }

int ZqPoll(ZqPollFd* pfd) {
  if (pfd->fd == ZQ_INVALID_SOCKET) return 0;
  bool readable = false;
  bool writable = false;
  bool except = false;
  const int n = plat::SockPollOne(pfd->fd, (pfd->events & ZQ_POLLIN) != 0, (pfd->events & ZQ_POLLOUT) != 0,
                                  (pfd->events & ZQ_POLLERR) != 0, kZqPollSliceMs, &readable, &writable, &except);
  if (n < 0) return n;
  pfd->revents = 0;
  if (readable) pfd->revents |= ZQ_POLLIN;
  if (writable) pfd->revents |= ZQ_POLLOUT;
  if (except) pfd->revents |= ZQ_POLLERR;
  return n;
}

int single_RecvFromInterruptible(ZQSOCKET s, uint8_t* buf, plat::Ipv4Addr* from, int* fromLen,
                                 ZqInterruptFn interrupt, void* arg) {
  constexpr int kSocketError = -5;
  ZqPollFd pfd{s, ZQ_POLLIN, 0};
  for (;;) {
    if (interrupt != nullptr && interrupt(arg)) return 0;
    const int ready = ZqPoll(&pfd);
    if (ready == 0) continue;
    if (ready < 0) {
      if (ZqNetErrno() == -EINTR) continue;
      return kSocketError;
    }
    if (!(pfd.revents & ZQ_POLLIN)) continue;
    const int n = plat::SockRecvFrom(s, buf, kZqRecvBufferBytes, from);
    if (n >= 0) {
      if (fromLen != nullptr) *fromLen = 16;
      return n;
    }
    const int err = ZqNetErrno();
    if (err == -EAGAIN || err == -EINTR) continue;
    return kSocketError;
  }
}

const char* single_GetExportIP(const char* remote) {
  thread_local char t_text[16];
  uint32_t target = 0;
  if (remote != nullptr) {
    LOGF_DEBUG("Get Export IP address with remote ipaddr:%s!", remote);
    if (!plat::ParseIpv4(remote, &target)) {
      LOGF_ERROR("Get Export IP address failed!");
      return nullptr;
    }
  } else {
    const char* url = single_ForUrlGetIp();
    if (url == nullptr || !plat::ParseIpv4(url, &target)) return nullptr;
  }

  const ZQSOCKET s = plat::SockCreate(plat::SockType::kUdp);
  if (s == ZQ_INVALID_SOCKET) {
    LOGF_ERROR("Get Export IP address failed!");
    return nullptr;
  }
  plat::Ipv4Addr to;
  to.ip = target;
  to.port = kExportProbePort;
  plat::Ipv4Addr local;
  bool ok = plat::SockConnect(s, to) == 0;
  if (!ok) {
    LOGF_ERROR("Get Export IP address failed!");
  } else if (plat::SockGetName(s, &local) != 0) {
    LOGF_ERROR("Get Export IP address failed! getsockname error:%d", plat::SockLastError());
    ok = false;
  }
  plat::SockShutdownBoth(s);
  plat::SockClose(s);
  if (!ok) return nullptr;
  return plat::FormatIpv4(local.ip, t_text);
}

const char* single_ForUrlGetIp() {
  uint32_t ip = 0;
  if (!plat::ResolveIpv4(kPublicHostName, &ip)) {
    LOGF_ERROR("single_ForUrlGetIp failed for url:%s!", kPublicHostName);
    return nullptr;
  }
  return plat::FormatIpv4(ip, g_exportIpText);
}
