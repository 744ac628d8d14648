#include "app/capture/SdlSilentOutput.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <vector>

namespace {

TEST(SdlSilentOutput, TheCallbackFillsTheWholeBufferWithZeros) {
  for (int length : {1, 4096, 4095}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> buffer(static_cast<size_t>(length) + 8, 0xAA);
    SdlAudioCallback(nullptr, buffer.data(), length);
    for (int i = 0; i < length; ++i) ASSERT_EQ(buffer[static_cast<size_t>(i)], 0) << i;
    for (size_t i = static_cast<size_t>(length); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAA) << i;
  }
  SdlAudioCallback(nullptr, nullptr, 16);
}

TEST(SdlSilentOutput, OpensOnADeviceAndClosesAgainRepeatedly) {
  // SDL's dummy driver needs no sound server or sound card.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(OpenSdlSilentOutput(nullptr), 1);
    CloseSdlSilentOutput();
  }
  CloseSdlSilentOutput();
}

// The program ends on SIGINT and SIGTERM like any other: SDL must not catch
// them and turn them into events nobody reads.
TEST(SdlSilentOutput, LeavesTheTerminationSignalsToTheProgram) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(OpenSdlSilentOutput(nullptr), 1);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    struct sigaction now {};
    ASSERT_EQ(0, sigaction(sig, nullptr, &now));
    EXPECT_EQ(SIG_DFL, now.sa_handler);
  }
  CloseSdlSilentOutput();
}

TEST(SdlSilentOutput, AnUnknownDriverIsOnlyAFailureNotACrash) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  EXPECT_EQ(OpenSdlSilentOutput(nullptr), 0);
  CloseSdlSilentOutput();
  unsetenv("SDL_AUDIODRIVER");
}

}  // namespace
