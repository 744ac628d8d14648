#include "transport/av/ZQTerminal.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/PlatProc_test_helper.h"

namespace {

class QuietOwner : public CZQTermCmdIFace {
 public:
  void OnVideoPacketRecv(int, const uint8_t*, int, int, VideoPacketInfo) override {}
  void OnAudioPacketRecv(int, const uint8_t*, int, int, AudioPacketInfo) override {}
};

// The encode and capture threads keep sending while the connection goes
// offline and online again: a send either reaches an open transport or is
// dropped, never a closing one.
TEST(TerminalThreads, SendsRacingOfflineAndOnlineNeverReachAClosingTransport) {
  QuietOwner owner;
  CZQTerminal term(&owner);
  term.IFace_SetTransParams(1, 20, 16, 0);
  ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", 40500));
  const std::vector<uint8_t> frame(2500, 0x11);
  LoopThread video([&](uint32_t) { term.IFace_SendVideoData(frame.data(), static_cast<uint32_t>(frame.size())); });
  LoopThread audio([&](uint32_t) { term.IFace_SendAudioData(frame.data(), 300); });
  for (int round = 0; round < 5; ++round) {
    {
      CZQMutex lock(term.OnlineLock());
      term.IFace_OfflineUser();
    }
    EXPECT_EQ(0, term.IsOnline());
    ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", 40500));
  }
  video.Stop();
  audio.Stop();
  // The destructor goes offline with the threads gone.
}

}  // namespace
