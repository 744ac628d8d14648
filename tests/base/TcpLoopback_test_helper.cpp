/*
 * Test helpers for socket code. TcpLoopback builds a connected client/server pair on loopback with
 * the layer's own listen, connect and accept, and closes whatever is still open when it goes.
 * ShortSends swaps the platform's send for ShortSend, which applies one shared plan held in
 * `g_short`. It can send in small pieces, fail once a byte budget is spent, or fail with EINTR
 * every n-th call, and it counts calls, short sends and bytes sent for the test to read back.
 */
#include "base/TcpLoopback_test_helper.h"

#include <gtest/gtest.h>

#include "base/ZQSocketTcp.h"

namespace {
constexpr int kConnectTimeoutMs = 5000;
}  // namespace

TcpLoopback::TcpLoopback() {
  // Port 0 lets the system choose a free port; the port actually bound is read back below.
  listener = single_listen(0);
  EXPECT_NE(listener, -1);
  plat::Ipv4Addr local;
  EXPECT_EQ(plat::SockGetName(listener, &local), 0);
  port = local.port;
  client = single_connect("127.0.0.1", port, kConnectTimeoutMs, nullptr, nullptr);
  EXPECT_NE(client, -1);
  // single_accept returns 1 on success and fills `server` and `peerAddr`.
  EXPECT_EQ(single_accept(listener, &server, &peerAddr), 1);
}

TcpLoopback::~TcpLoopback() {
  if (client != ZQ_INVALID_SOCKET) single_close(client);
  if (server != ZQ_INVALID_SOCKET) single_close(server);
  if (listener != ZQ_INVALID_SOCKET) single_close(listener);
}

void TcpLoopback::SendRaw(const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(single_send_all(client, static_cast<int>(bytes.size()), bytes.data()), 1);
}

void TcpLoopback::CloseClient() {
  single_close(client);
  // Marking the client invalid keeps the destructor from closing it a second time.
  client = ZQ_INVALID_SOCKET;
}

std::vector<uint8_t> TcpLoopback::ReceiveUntilClosed() {
  std::vector<uint8_t> all;
  uint8_t piece[4096];
  for (;;) {
    const int r = plat::SockRecv(server, piece, sizeof piece);
    // 0 is the end of the stream; a negative value is an error or the receive time-out, and either
    // ends the read.
    if (r <= 0) break;
    all.insert(all.end(), piece, piece + r);
  }
  return all;
}

namespace {

// The running ShortSends' plan and counts (one instance at a time).
struct ShortSendState {
  ShortSends::Plan plan;
  int calls = 0;
  int shortCalls = 0;
  int sent = 0;
  bool active = false;
};
// State is global because the replacement is passed as a plain function pointer with no context.
ShortSendState g_short;

int ShortSend(plat::SockHandle s, const void* buf, int len) {
  ShortSendState& st = g_short;
  ++st.calls;
  // The interrupt check comes first, and interrupted calls still count toward `calls`.
  if (st.plan.interruptEvery > 0 && st.calls % st.plan.interruptEvery == 0) {
    plat::SockSetLastError(EINTR);
    return -1;
  }
  int want = len < st.plan.piece ? len : st.plan.piece;
  if (st.plan.failAfter >= 0) {
    const int left = st.plan.failAfter - st.sent;
    if (left <= 0) {
      plat::SockSetLastError(st.plan.error);
      return -1;
    }
    // Example: piece 4, failAfter 10, sent 8 → want 4, left 2 → want 2. The next call has left 0
    // and fails with `plan.error`.
    if (want > left) want = left;
  }
  const int r = plat::SockSendSystem(s, buf, want);
  if (r > 0) st.sent += r;
  // A call is short when the system sent fewer bytes than the caller asked for.
  if (r >= 0 && r < len) ++st.shortCalls;
  return r;
}

}  // namespace

ShortSends::ShortSends(const Plan& plan) {
  EXPECT_FALSE(g_short.active) << "one ShortSends at a time";
  // Counts restart for each instance.
  g_short = ShortSendState{};
  g_short.plan = plan;
  g_short.active = true;
  plat::SockReplaceSend(&ShortSend);
}

ShortSends::~ShortSends() {
  plat::SockReplaceSend(nullptr);
  g_short.active = false;
}

int ShortSends::ShortCalls() const { return g_short.shortCalls; }
int ShortSends::SentBytes() const { return g_short.sent; }
