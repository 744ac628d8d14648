/*
 * Checks the owner interface's defaults: an owner overriding only the two receive callbacks
 * refuses frame-drop intervals with 0 and can still take a key-frame request. Transport parameters
 * start at a 300 ms jitter buffer, FEC method 0, 30 percent redundancy and groups of 22.
 */
#include "transport/av/ZQTermCmdIFace.h"

#include <gtest/gtest.h>

namespace {

// An owner that implements only what it must.
class BareOwner : public CZQTermCmdIFace {
 public:
  void OnVideoPacketRecv(int, const uint8_t*, int, int, VideoPacketInfo) override {}
  void OnAudioPacketRecv(int, const uint8_t*, int, int, AudioPacketInfo) override {}
};

TEST(TermCmdIFace, AnOwnerWithoutAFrameDropOverrideAppliesNoInterval) {
  BareOwner owner;
  CZQTermCmdIFace* iface = &owner;
  // The base SetFrameDropInterval answers 0, and OnRemoteIdrRequest can be called without an
  // override.
  EXPECT_EQ(0, iface->SetFrameDropInterval(10));
  iface->OnRemoteIdrRequest();
}

TEST(TermCmdIFace, TransportParametersStartWithTheTerminalDefaults) {
  const TransParams p;
  EXPECT_EQ(300, p.jitterBufferMs);
  EXPECT_EQ(0, p.fecMethod);
  EXPECT_EQ(30, p.redundancyPercent);
  EXPECT_EQ(22, p.fecGroupSize);
}

}  // namespace
