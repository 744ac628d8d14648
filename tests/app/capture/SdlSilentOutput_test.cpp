#include "app/capture/SdlSilentOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/LogCapture_test_helper.h"
#include "platform/PrivateSoundServer_test_helper.h"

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

constexpr const char* kNoDeviceLine = "The sound server has no playback device, the silent SDL output is not opened";

// SDL's PulseAudio back end crashes while it starts on a server that has no
// playback device: there the output stays closed, with a warning, unless SDL
// is told to use other back ends only.
TEST(SdlSilentOutput, StaysClosedWithAWarningOnASoundServerWithoutPlaybackDevices) {
  if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "pulseaudio is not installed";
  PrivateSoundServer bare;
  ASSERT_TRUE(bare.Started());
  PrivateSoundServer withSink({"module-null-sink sink_name=zqtest_sdl"});
  ASSERT_TRUE(withSink.Started());
  struct Row {
    const char* name;
    const PrivateSoundServer* server;
    const char* driver;  // SDL_AUDIODRIVER, null: unset
    int opened;
  };
  const Row rows[] = {
      {"no sink, SDL's own choice of back end", &bare, nullptr, 0},
      {"no sink, PulseAudio's back end named", &bare, "pulseaudio", 0},
      {"no sink, another back end named", &bare, "dummy", 1},
      {"a null sink, SDL's own choice of back end", &withSink, nullptr, 1},
  };
  LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSoundServerAddress address(row.server->Address());
    if (row.driver != nullptr) {
      setenv("SDL_AUDIODRIVER", row.driver, 1);
    } else {
      unsetenv("SDL_AUDIODRIVER");
    }
    log.Settle();
    const int warnedBefore = log.Count(kNoDeviceLine);
    EXPECT_EQ(OpenSdlSilentOutput(nullptr), row.opened);
    CloseSdlSilentOutput();
    log.Settle();
    EXPECT_EQ(log.Count(kNoDeviceLine) - warnedBefore, row.opened == 0 ? 1 : 0);
  }
  unsetenv("SDL_AUDIODRIVER");
}

// A sound server that takes the connection but never answers (stopped or
// hung) would hold SDL's start for half a minute and its open after that:
// the output stays closed, with a warning, once the question to the server
// has ended at its bound. The open runs on a thread of the test's own,
// waited for with a bound: a hanging open fails the test instead of holding
// it.
TEST(SdlSilentOutput, StaysClosedWithAWarningOnASoundServerThatDoesNotAnswer) {
  if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "pulseaudio is not installed";
  PrivateSoundServer stopped({"module-null-sink sink_name=zqtest_sdl_stopped"});
  ASSERT_TRUE(stopped.Started());
  ScopedSoundServerAddress address(stopped.Address());
  unsetenv("SDL_AUDIODRIVER");
  LogCapture log;
  stopped.Pause(true);
  std::packaged_task<int()> open([] { return OpenSdlSilentOutput(nullptr); });
  std::future<int> opened = open.get_future();
  std::thread opener(std::move(open));
  if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    stopped.Pause(false);
    opener.detach();
    FAIL() << "opening the silent output beside a server that does not answer has not returned";
  }
  opener.join();
  stopped.Pause(false);
  EXPECT_EQ(opened.get(), 0);
  CloseSdlSilentOutput();
  EXPECT_EQ(log.WaitFor("The sound server does not answer, the silent SDL output is not opened"), 1);
}

}  // namespace
