// The controller's media port over a real engine sending toward loopback,
// and the controller on it from connect to teardown.
#include "app/OrvellDlgMedia.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/OrvellDlg.h"
#include "app/OrvellDlgFakes_test_helper.h"
#include "base/ZQTestDir_test_helper.h"
#include "platform/PlatFs.h"

namespace {

constexpr uint16_t kNowherePort = 5000;  // nothing listens there; UDP sends to it are fine

// Each test builds its own engine and hands it to COrvellDlgMedia through the unique_ptr, because
// DeleteEngine below leaves the port without one.
std::unique_ptr<CTerminal> SmallEngine() { return std::make_unique<CTerminal>(320, 240, 15, 150, 1, 0); }

TEST(OrvellDlgMedia, OpensRecordsClosesAndDeletesTheEngineClearingTheProcessPointerFirst) {
  ZQTestDir dir;
  // Constructing the port also publishes the engine in g_pEngine, which the next check compares
  // against.
  COrvellDlgMedia media(SmallEngine(), 15);
  ASSERT_NE(media.Engine(), nullptr);
  EXPECT_EQ(g_pEngine, media.Engine());
  EXPECT_EQ(media.GetExportIP("127.0.0.1"), "127.0.0.1");
  // Text that is not an address gives an empty string, not an error.
  EXPECT_EQ(media.GetExportIP("not an address"), "");

  EngineConnectParams p;
  p.remoteIp = "127.0.0.1";
  p.localIp = "127.0.0.1";
  p.port = kNowherePort;
  p.fecMethod = 1;
  p.fecRatio = 30;
  p.fecGroup = 28;
  // EngineCreate returns 1 on success; UDP needs no listener on the far side, so opening toward
  // loopback on kNowherePort succeeds.
  EXPECT_EQ(media.EngineCreate(p), 1);
  EXPECT_EQ(media.Engine()->IsClosed(), 0);
  const std::string path = dir.file("up.ts");
  EXPECT_EQ(media.EngineStartCapUpStream(path), 1);
  // The file must exist as soon as the upstream recording starts, before any packet has been sent.
  EXPECT_TRUE(plat::PathExists(path.c_str()));
  media.EngineStopCapUpStream();
  media.EngineClose();
  EXPECT_EQ(media.Engine()->IsClosed(), 1);

  EXPECT_TRUE(media.HasCaptureModule());
  EXPECT_FALSE(media.DesktopCaptureRunning());
  // DeleteEngine must clear the process-wide g_pEngine as well as the port's own pointer, so no
  // other code reaches a freed engine.
  media.DeleteEngine();
  EXPECT_EQ(g_pEngine, nullptr);
  EXPECT_EQ(media.Engine(), nullptr);
  EXPECT_EQ(media.EngineCreate(p), 0);  // nothing left to open
  // With no engine left, EngineClose must do nothing rather than fail.
  media.EngineClose();
  media.DeleteCaptureModule();
  EXPECT_FALSE(media.HasCaptureModule());
}

TEST(OrvellDlgMedia, TheControllerConnectsRecordsAndTearsDownARealEngine) {
  // The zone is fixed so the recording name checked below depends only on the clock value given to
  // the controller.
  ZQScopedTimeZone zone("UTC");
  ZQTestDir dir;
  CallList calls;
  FakeView view(calls);
  view.address = "127.0.0.1:5000";
  COrvellDlgMedia media(SmallEngine(), 15);
  OrvellSettings s = TestSettings();
  s.captureUpStream = 1;
  s.recordDir = dir.path() + "/";
  COrvellDlg dlg(view, media, s, []() -> int64_t { return 1719835200; });  // 2024-07-01 12:00:00 UTC

  dlg.OnMainDuiCommand(kActConnect);
  // Here the connect body runs on a real thread; joining it first means the progress tick sees the
  // finished Create.
  dlg.JoinConnectThread();
  dlg.OnTimer(kOrvellConnectProgressTimer);
  EXPECT_EQ(dlg.CallState(), kCallConnected);
  EXPECT_EQ(dlg.LocalIp(), "127.0.0.1");
  EXPECT_EQ(media.Engine()->IsClosed(), 0);
  EXPECT_EQ(media.Engine()->IsUpRecording(), 1);
  EXPECT_TRUE(plat::PathExists((s.recordDir + "2024-07-01_12-00-00.ts").c_str()));

  dlg.OnMainDuiCommand(kActDisconnect);
  EXPECT_EQ(dlg.CallState(), kCallIdle);
  EXPECT_EQ(media.Engine()->IsClosed(), 1);
  EXPECT_EQ(media.Engine()->IsUpRecording(), 0);

  // OnDestroy must delete both the engine and the capture module through the port.
  dlg.OnDestroy();
  EXPECT_EQ(g_pEngine, nullptr);
  EXPECT_EQ(media.Engine(), nullptr);
  EXPECT_FALSE(media.HasCaptureModule());
}

}  // namespace
