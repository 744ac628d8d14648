/*
 * Drives COrvellDlg through a fake view and fake media that both append to one CallList, so each
 * test reads back the exact ordered calls that a step made. The fixture keeps connect thread
 * bodies in pending instead of starting threads, and fixes the clock at kNoon. A test therefore
 * decides whether the attempt runs before, between or after the progress polls. Parameter tables
 * cover address parsing and the give-up boxes; other tests loop over rows and rebuild the
 * controller with Make for each. The sections follow a call's life: address, polling, sending,
 * watchdog, teardown, then the remaining actions and the recording file names.
 */
#include "app/OrvellDlg.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/OrvellDlgFakes_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "base/ZQTestDir_test_helper.h"

namespace {

using Calls = std::vector<std::string>;

constexpr int64_t kNoon = 1719835200;  // 2024-07-01 12:00:00 UTC

// The controller over the two fakes. The connect thread is "launched" by
// keeping its body; RunConnectThread() runs it on the test's thread, so a
// test chooses whether the attempt ends before, between or after the polls.
class OrvellDlgTest : public ::testing::Test {
 public:
  // Every test starts from a controller built on the test settings, idle and with an empty call
  // list.
  OrvellDlgTest() : view(calls), media(calls) { Make(TestSettings()); }

  // The old controller is destroyed before pending and the call list are cleared. Its teardown
  // calls and any stale connect bodies therefore never leak into the next row.
  void Make(const OrvellSettings& settings) {
    dlg.reset();
    pending.clear();
    calls.Take();
    dlg = std::make_unique<COrvellDlg>(
        view, media, settings, [this]() { return now; },
        [this](std::function<void()> body) {
          // The body is kept instead of run; the returned thread is empty, so nothing needs
          // joining.
          pending.push_back(std::move(body));
          return std::thread();
        });
  }

  void RunConnectThread() {
    // Swapping first empties pending before the bodies run, so anything they queue waits for the
    // next call.
    std::vector<std::function<void()>> bodies;
    bodies.swap(pending);
    for (auto& body : bodies) body();
  }

  // Ticks of a timer, delivered while it runs, as the window does.
  void Tick(int id, int times = 1) {
    for (int i = 0; i < times; ++i) {
      // Skipping ticks of a stopped timer matters: once a poll kills its own timer, further Poll
      // calls deliver nothing.
      if (view.IsRunning(id)) dlg->OnTimer(id);
    }
  }
  void Poll(int times) { Tick(kOrvellConnectProgressTimer, times); }

  // Idle to Connected in one step; the call list is emptied.
  void Connect() {
    dlg->OnMainDuiCommand(kActConnect);
    RunConnectThread();
    Poll(1);
    ASSERT_EQ(dlg->CallState(), kCallConnected);
    // Emptying the list lets each test compare only the calls of its own step.
    calls.Take();
  }

  void ConnectAndSend(bool camera) {
    Connect();
    media.cameraGotPacket = camera;
    dlg->OnMainDuiCommand(kActStartSending);
    ASSERT_EQ(dlg->CallState(), kCallSending);
    calls.Take();
  }

  CallList calls;
  FakeView view;
  FakeMedia media;
  int64_t now = kNoon;
  std::vector<std::function<void()>> pending;
  std::unique_ptr<COrvellDlg> dlg;
};

// ---- The address -------------------------------------------------------------------------------

struct AddressCase {
  const char* name;
  std::string text;
  bool accepted;
  const char* ip;
  int port;
};

class OrvellDlgAddressTest : public OrvellDlgTest, public ::testing::WithParamInterface<AddressCase> {};

// Rejected text only shows the bad-address box and launches no thread. Accepted text locks the
// panel, starts the poll and saves the untrimmed text to history. The thread then asks for the
// export IP and passes the answer to Create as the local address.
TEST_P(OrvellDlgAddressTest, OnlyADottedQuadWithABasePortStartsAnAttempt) {
  const AddressCase& c = GetParam();
  view.address = c.text;
  dlg->OnMainDuiCommand(kActConnect);
  if (!c.accepted) {
    EXPECT_EQ(calls.Take(), Calls{std::string("Box ") + kOrvellBadAddressText});
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(dlg->CallState(), kCallIdle);
    return;
  }
  EXPECT_EQ(calls.Take(), (Calls{"Panel Connecting", "SetTimer 346 100", "SaveCallHistory " + c.text}));
  EXPECT_EQ(dlg->CallState(), kCallConnecting);
  EXPECT_EQ(dlg->RemoteIp(), c.ip);
  EXPECT_EQ(dlg->RemotePort(), c.port);
  RunConnectThread();
  EXPECT_EQ(calls.Take(), (Calls{std::string("GetExportIP ") + c.ip,
                                 std::string("Create ") + c.ip + " 192.168.1.2 " + std::to_string(c.port) +
                                     " 1 30 28 1"}));
  EXPECT_EQ(dlg->LocalIp(), "192.168.1.2");
}

// The largest port accepted is 65532; 0 and anything above 65532 are refused. So are host names,
// text inside or after the address, and the unspecified, broadcast and multicast addresses.
// HundredCharacters is 94 digits plus ":5000x", 100 characters in all.
INSTANTIATE_TEST_SUITE_P(
    Table, OrvellDlgAddressTest,
    ::testing::Values(AddressCase{"Valid", "192.168.1.10:5000", true, "192.168.1.10", 5000},
                      AddressCase{"SpacesAround", "  10.0.0.1:6000 \t", true, "10.0.0.1", 6000},
                      AddressCase{"HighestBasePort", "10.0.0.1:65532", true, "10.0.0.1", 65532},
                      AddressCase{"Empty", "", false, "", 0},
                      AddressCase{"OnlySpaces", "   ", false, "", 0},
                      AddressCase{"NoPort", "10.0.0.1", false, "", 0},
                      AddressCase{"ColonWithoutPort", "10.0.0.1:", false, "", 0},
                      AddressCase{"NoHost", ":5000", false, "", 0},
                      AddressCase{"PortZero", "10.0.0.1:0", false, "", 0},
                      AddressCase{"Port65533", "10.0.0.1:65533", false, "", 0},
                      AddressCase{"Port70000", "10.0.0.1:70000", false, "", 0},
                      AddressCase{"TrailingJunk", "10.0.0.1:5000abc", false, "", 0},
                      AddressCase{"HostName", "example.com:5000", false, "", 0},
                      AddressCase{"HundredCharacters", std::string(94, '1') + ":5000x", false, "", 0},
                      AddressCase{"SpaceInside", "10.0.0.1 :5000", false, "", 0},
                      AddressCase{"Unspecified", "0.0.0.0:5000", false, "", 0},
                      AddressCase{"LimitedBroadcast", "255.255.255.255:5000", false, "", 0},
                      AddressCase{"Multicast", "239.1.2.3:5000", false, "", 0}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

// ---- Polling -------------------------------------------------------------------------------------

struct GiveUpCase {
  const char* name;
  bool threadEnds;  // the connect thread ends (with a failed Create) before the polls
  const char* box;
};

class OrvellDlgGiveUpTest : public OrvellDlgTest, public ::testing::WithParamInterface<GiveUpCase> {};

// Whether Create has already failed or is still running, nothing happens for
// kOrvellConnectGiveUpTicks polls. The next poll gives up, kills the poll timer and shows a box
// whose text tells the two cases apart.
TEST_P(OrvellDlgGiveUpTest, TheBoxComesAtThe251stPollAndNotBefore) {
  const GiveUpCase& c = GetParam();
  media.createResult = 0;
  dlg->OnMainDuiCommand(kActConnect);
  if (c.threadEnds) RunConnectThread();
  calls.Take();
  Poll(kOrvellConnectGiveUpTicks);
  EXPECT_EQ(calls.Take(), Calls{});
  EXPECT_EQ(dlg->CallState(), kCallConnecting);
  Poll(1);
  EXPECT_EQ(calls.Take(), (Calls{"Panel GiveUp", "KillTimer 346", std::string("Box ") + c.box}));
  EXPECT_EQ(dlg->CallState(), kCallIdle);
  EXPECT_FALSE(dlg->Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OrvellDlgGiveUpTest,
    ::testing::Values(GiveUpCase{"EngineCreateFailed", true, "连接远端失败, 原因见日志"},
                      GiveUpCase{"StillInsideCreate", false, "呼叫失败，错误码:0"}),
    [](const ::testing::TestParamInfo<GiveUpCase>& info) { return std::string(info.param.name); });

// Poll(3) shows that the first successful poll kills its own timer: Tick skips the other two, so
// each expected call appears once. A failed sound open adds a box, but the camera is still
// initialised after it.
TEST_F(OrvellDlgTest, SuccessStopsThePollStartsTheWatchdogAndOpensSoundAndCamera) {
  struct Row {
    const char* name;
    int audioOpen;
    Calls expected;
  };
  const Row rows[] = {
      {"sound opens", 1,
       {"KillTimer 346", "SetTimer 347 3000", "Panel Connected", "OpenAudioCollect", "InitCamera"}},
      {"sound fails", 0,
       {"KillTimer 346", "SetTimer 347 3000", "Panel Connected", "OpenAudioCollect",
        std::string("Box ") + kOrvellSpeakerFailedText, "InitCamera"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Make(TestSettings());
    media.audioOpenResult = r.audioOpen;
    dlg->OnMainDuiCommand(kActConnect);
    RunConnectThread();
    calls.Take();
    Poll(3);  // the first poll succeeds and kills the timer
    EXPECT_EQ(calls.Take(), r.expected);
    EXPECT_EQ(dlg->CallState(), kCallConnected);
    EXPECT_TRUE(dlg->Connected());
  }
}

// When Create succeeds only after the give-up, the late attempt must close the engine it opened
// instead of coming up. With recording on, the recording is also stopped before that Close.
TEST_F(OrvellDlgTest, AnAttemptThatSucceedsAfterTheGiveUpClosesTheEngineItOpened) {
  const Calls giveUp = {"Panel GiveUp", "KillTimer 346", "Box 呼叫失败，错误码:0"};
  struct Row {
    const char* name;
    int recording;
    bool giveUpWhileRecordingStarts;
    Calls expected;
  };
  ZQTestDir dir;
  const Row rows[] = {
      {"after Create", 0, false,
       {"GetExportIP 192.168.1.10", "Create 192.168.1.10 192.168.1.2 5000 1 30 28 1", "Close"}},
      {"while the recording starts", 1, true,
       {"GetExportIP 192.168.1.10", "Create 192.168.1.10 192.168.1.2 5000 1 30 28 1", "Panel GiveUp",
        "KillTimer 346", "Box 呼叫失败，错误码:0", "StartCapUpStream", "StopCapUpStream", "Close"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OrvellSettings s = TestSettings();
    s.captureUpStream = r.recording;
    s.recordDir = dir.path() + "/";
    Make(s);
    dlg->OnMainDuiCommand(kActConnect);
    if (r.giveUpWhileRecordingStarts) {
      // The hook runs the polls from inside StartCapUpStream, so the give-up lands between Create
      // and the recording's start.
      media.onStartCap = [this]() { Poll(kOrvellConnectGiveUpTicks + 1); };
    } else {
      Poll(kOrvellConnectGiveUpTicks + 1);
    }
    calls.Take();
    RunConnectThread();  // Create succeeds now
    media.onStartCap = nullptr;
    EXPECT_EQ(calls.Take(), r.expected);
    EXPECT_FALSE(dlg->Connected());
    EXPECT_EQ(dlg->CallState(), kCallIdle);
    EXPECT_FALSE(view.IsRunning(kOrvellConnectProgressTimer));
    EXPECT_FALSE(view.IsRunning(kOrvellLinkWatchdogTimer));
  }
}

// The abandoned first attempt's late failure must leave CallError empty and must not disturb the
// second attempt, which then connects on its first poll.
TEST_F(OrvellDlgTest, AGivenUpAttemptsFailureLeavesTheNextAttemptAlone) {
  media.createResult = 0;
  dlg->OnMainDuiCommand(kActConnect);
  Poll(kOrvellConnectGiveUpTicks + 1);
  dlg->OnMainDuiCommand(kActConnect);
  ASSERT_EQ(pending.size(), 2u);
  pending[0]();  // the given-up attempt fails now
  EXPECT_EQ(dlg->CallError(), "");
  media.createResult = 1;
  pending[1]();
  pending.clear();
  calls.Take();
  Poll(1);
  EXPECT_EQ(dlg->CallState(), kCallConnected);
  EXPECT_EQ(calls.Take(),
            (Calls{"KillTimer 346", "SetTimer 347 3000", "Panel Connected", "OpenAudioCollect", "InitCamera"}));
}

// ---- Sending -----------------------------------------------------------------------------------

TEST_F(OrvellDlgTest, StartingToSendChoosesTheCameraWhenItDeliversElseTheDesktopWithItsBox) {
  struct Row {
    const char* name;
    bool camera;
    Calls expected;
  };
  // The camera is used when it has delivered a packet; otherwise desktop capture starts, and its
  // box shows before the sending layout. In both rows the mark is cleared first and sound sending
  // is switched on last.
  const Row rows[] = {
      {"camera", true, {"ClearMarkWanted", "StartCameraForward", "Panel Sending", "HideMain", "AudioSending 1"}},
      {"desktop", false,
       {"ClearMarkWanted", "StartDesktopCapture 15", std::string("Box ") + kOrvellGdiCaptureText, "Panel Sending",
        "HideMain", "AudioSending 1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Make(TestSettings());
    Connect();
    media.cameraGotPacket = r.camera;
    dlg->OnMainDuiCommand(kActStartSending);
    EXPECT_EQ(calls.Take(), r.expected);
    EXPECT_EQ(dlg->CallState(), kCallSending);
    EXPECT_TRUE(dlg->Sending());
  }
}

// Without a connection the start is refused with a box and no media call.
TEST_F(OrvellDlgTest, StartingToSendWithoutAConnectionIsRefusedWithItsBox) {
  dlg->OnMainDuiCommand(kActStartSending);
  EXPECT_EQ(calls.Take(), Calls{std::string("Box ") + kOrvellSendFailedText});
  EXPECT_EQ(dlg->CallState(), kCallIdle);
  EXPECT_FALSE(dlg->Sending());
}

TEST_F(OrvellDlgTest, StoppingToSendStopsTheSourceThatRuns) {
  struct Row {
    const char* name;
    bool camera;
    Calls expected;
  };
  // Sound sending is switched off first; the desktop row also stops desktop capture before the
  // camera forward.
  const Row rows[] = {
      {"camera", true, {"AudioSending 0", "StopCameraForward", "Panel SendStop"}},
      {"desktop", false, {"AudioSending 0", "StopDesktopCapture", "StopCameraForward", "Panel SendStop"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Make(TestSettings());
    ConnectAndSend(r.camera);
    dlg->OnMainDuiCommand(kActStopSending);
    EXPECT_EQ(calls.Take(), r.expected);
    EXPECT_EQ(dlg->CallState(), kCallConnected);
    EXPECT_FALSE(dlg->Sending());
  }
}

// The thrown failure is caught and logged once. The steps after it, the panel change included, are
// skipped, so the state stays Sending.
TEST_F(OrvellDlgTest, AFailureWhileStoppingIsLoggedAndEndsTheAction) {
  LogCapture log;
  ConnectAndSend(true);
  media.throwOnStopCameraForward = true;
  dlg->OnMainDuiCommand(kActStopSending);
  EXPECT_EQ(calls.Take(), (Calls{"AudioSending 0", "StopCameraForward"}));
  EXPECT_EQ(dlg->CallState(), kCallSending);
  EXPECT_EQ(log.FinalCount("OnStopSendViceVideo failed"), 1);
}

// Disconnecting while sending runs the whole stop-sending sequence first. The controller then
// kills the watchdog, closes the engine and returns the panel and window to idle.
TEST_F(OrvellDlgTest, DisconnectStopsSendingFirstThenHangsUpAndReturnsToFullSize) {
  struct Row {
    const char* name;
    bool sending;
    Calls expected;
  };
  const Row rows[] = {
      {"while sending", true,
       {"AudioSending 0", "StopDesktopCapture", "StopCameraForward", "Panel SendStop", "KillTimer 347", "Close",
        "Panel Hangup", "CloseAudioCollect", "CloseCamera", "FullSize"}},
      {"connected", false,
       {"KillTimer 347", "Close", "Panel Hangup", "CloseAudioCollect", "CloseCamera", "FullSize"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Make(TestSettings());
    if (r.sending) {
      ConnectAndSend(false);
    } else {
      Connect();
    }
    dlg->OnMainDuiCommand(kActDisconnect);
    EXPECT_EQ(calls.Take(), r.expected);
    EXPECT_EQ(dlg->CallState(), kCallIdle);
    EXPECT_FALSE(dlg->Connected());
    EXPECT_FALSE(dlg->Sending());
  }
}

// With recording on, the recording is stopped after the watchdog is killed and before Close.
TEST_F(OrvellDlgTest, HangUpStopsTheRecordingBeforeClosingWhenRecording) {
  ZQTestDir dir;
  OrvellSettings s = TestSettings();
  s.captureUpStream = 1;
  s.recordDir = dir.path() + "/";
  Make(s);
  Connect();
  dlg->OnMainDuiCommand(kActDisconnect);
  EXPECT_EQ(calls.Take(), (Calls{"KillTimer 347", "StopCapUpStream", "Close", "Panel Hangup", "CloseAudioCollect",
                                 "CloseCamera", "FullSize"}));
}

// ---- The watchdog ----------------------------------------------------------------------------------

TEST_F(OrvellDlgTest, TheWatchdogLeavesAConnectionThatIsUpAlone) {
  // Watchdog ticks on a live connection make no call at all.
  Connect();
  Tick(kOrvellLinkWatchdogTimer, 3);
  EXPECT_EQ(calls.Take(), Calls{});
  EXPECT_EQ(dlg->CallState(), kCallConnected);
}

TEST_F(OrvellDlgTest, TheWatchdogTearsDownALostConnectionAndShowsTheErrorText) {
  LogCapture log;
  ConnectAndSend(false);
  // A second attempt on top of the connection closes it and fails: the
  // flag is cleared under the running watchdog.
  media.createResult = 0;
  dlg->OnUserCallRemote();
  RunConnectThread();
  calls.Take();
  // One watchdog tick stops sending in a different order from a user stop, with sound switched off
  // last. It kills both timers before closing, and ends with the connect-failed box.
  Tick(kOrvellLinkWatchdogTimer);
  // The hang-up also ends the second attempt: its poll stops.
  EXPECT_EQ(calls.Take(),
            (Calls{"StopDesktopCapture", "StopCameraForward", "Panel SendStop", "AudioSending 0", "KillTimer 347",
                   "KillTimer 346", "Close", "Panel Hangup", "CloseAudioCollect", "CloseCamera",
                   std::string("Box ") + kOrvellConnectFailedText}));
  EXPECT_EQ(dlg->CallState(), kCallIdle);
  EXPECT_FALSE(dlg->Sending());
  // The hang-up is logged exactly once.
  EXPECT_EQ(log.FinalCount("==被动下会=="), 1);
}

// ---- Teardown --------------------------------------------------------------------------------

TEST_F(OrvellDlgTest, TeardownUndoesEachStateInItsOrder) {
  // Every teardown begins by killing two timers and closing sound and camera. It ends by deleting
  // the engine, capture module and ball, pausing and quitting SDL and removing the tray icon; only
  // the middle depends on the state reached.
  const Calls head = {"KillTimer 345", "KillTimer 349", "CloseAudioCollect", "CloseCamera"};
  const Calls tail = {"DeleteEngine", "DeleteCaptureModule", "DeleteFloatBall", "SdlPauseAudio", "SdlQuit",
                      "RemoveTrayIcon"};
  struct Row {
    const char* name;
    std::function<void(OrvellDlgTest*)> reach;
    Calls middle;
  };
  // Connecting adds nothing to the middle, because its failed Create left no engine to close.
  // Sending adds the desktop capture stop after Close.
  const Row rows[] = {
      {"idle", [](OrvellDlgTest*) {}, {}},
      {"connecting",
       [](OrvellDlgTest* t) {
         t->media.createResult = 0;
         t->dlg->OnMainDuiCommand(kActConnect);
         t->RunConnectThread();
         t->calls.Take();
       },
       {}},
      {"connected", [](OrvellDlgTest* t) { t->Connect(); }, {"Close"}},
      {"sending", [](OrvellDlgTest* t) { t->ConnectAndSend(false); }, {"Close", "StopDesktopCapture"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Make(TestSettings());
    // The fake outlives Make, and the connecting row sets createResult to 0, so it is reset before
    // each row.
    media.createResult = 1;
    r.reach(this);
    dlg->OnDestroy();
    Calls expected = head;
    expected.insert(expected.end(), r.middle.begin(), r.middle.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(calls.Take(), expected);
    EXPECT_FALSE(dlg->Connected());
  }
}

// A throw from CloseAudioCollect is logged once and the teardown carries on with the camera. The
// recording is stopped just before Close.
TEST_F(OrvellDlgTest, TeardownStopsTheRecordingAndGoesOnAfterAFailingSoundClose) {
  LogCapture log;
  ZQTestDir dir;
  OrvellSettings s = TestSettings();
  s.captureUpStream = 1;
  s.recordDir = dir.path() + "/";
  Make(s);
  Connect();
  media.throwOnCloseAudio = true;
  dlg->OnDestroy();
  EXPECT_EQ(calls.Take(), (Calls{"KillTimer 345", "KillTimer 349", "CloseAudioCollect", "CloseCamera",
                                 "StopCapUpStream", "Close", "DeleteEngine", "DeleteCaptureModule",
                                 "DeleteFloatBall", "SdlPauseAudio", "SdlQuit", "RemoveTrayIcon"}));
  EXPECT_EQ(log.FinalCount("CloseAudioCollect failed"), 1);
}

// ---- The other actions and timers ---------------------------------------------------------------

TEST_F(OrvellDlgTest, WindowActionsReachTheViewAndCodesAbove11AreIgnored) {
  struct Row {
    int action;
    Calls expected;
  };
  // Codes 0 to 3 and 8 to 10 reach a window action on the view. Codes 12, 13, 100 and -1 make no
  // call, and none of them changes the call state.
  const Row rows[] = {{0, {"HideMain"}},     {1, {"MinimiseMain"}}, {2, {"About"}},  {3, {"Settings"}},
                      {8, {"FullSize"}},     {9, {"Compact"}},      {10, {"ConfirmExit"}}, {12, {}},
                      {13, {}},              {100, {}},             {-1, {}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.action);
    dlg->OnMainDuiCommand(r.action);
    EXPECT_EQ(calls.Take(), r.expected);
    EXPECT_EQ(dlg->CallState(), kCallIdle);
  }
  // The settings dialog is handed the controller's own call state pointer.
  EXPECT_EQ(view.settingsCallState, dlg->CallStatePtr());
}

TEST_F(OrvellDlgTest, TheMicrophoneButtonTogglesSoundAndStoresIt) {
  // Sound starts enabled; each press flips the flag and reports it twice, as AudioEnabled and as
  // IsSendAudio.
  dlg->OnMainDuiCommand(kActToggleAudio);
  EXPECT_EQ(calls.Take(), (Calls{"AudioEnabled 0", "IsSendAudio 0"}));
  EXPECT_FALSE(dlg->AudioEnabled());
  dlg->OnMainDuiCommand(kActToggleAudio);
  EXPECT_EQ(calls.Take(), (Calls{"AudioEnabled 1", "IsSendAudio 1"}));
  EXPECT_TRUE(dlg->AudioEnabled());
}

TEST_F(OrvellDlgTest, TimersReachTheirStepsAndTheRepaintTimerIsOneShot) {
  dlg->InitPanelAndTimers();
  // Initialisation starts two periodic timers, with periods 1000 and 200.
  EXPECT_EQ(calls.Take(), (Calls{"Panel Init", "SetTimer 345 1000", "SetTimer 349 200"}));
  dlg->OnSysRestore();
  // A restore starts the repaint timer. Its first tick repaints and kills it, and a tick for an id
  // with no step makes no call.
  EXPECT_EQ(calls.Take(), Calls{"SetTimer 350 80"});
  struct Row {
    int id;
    Calls expected;
  };
  const Row rows[] = {{345, {"AudioState 345"}}, {349, {"AudioState 349"}}, {350, {"Repaint", "KillTimer 350"}},
                      {348, {}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    dlg->OnTimer(r.id);
    EXPECT_EQ(calls.Take(), r.expected);
  }
}

// ---- Recording files --------------------------------------------------------------------------

TEST_F(OrvellDlgTest, RecordingNamesFollowTheLocalSecondAndNeverRepeatWithinIt) {
  // With UTC fixed, the names depend only on the seconds value passed in.
  ZQScopedTimeZone zone("UTC");
  ZQTestDir dir;
  const std::string d = dir.path() + "/";
  EXPECT_EQ(dlg->NextRecordingPath(d, kNoon), d + "2024-07-01_12-00-00.ts");
  // A second request in the same second adds _1. Because a file named _2 already exists, the third
  // request skips it and gets _3.
  EXPECT_EQ(dlg->NextRecordingPath(d, kNoon), d + "2024-07-01_12-00-00_1.ts");
  ZQTestDir::write(d + "2024-07-01_12-00-00_2.ts", "x");
  EXPECT_EQ(dlg->NextRecordingPath(d, kNoon), d + "2024-07-01_12-00-00_3.ts");
  ZQTestDir::write(d + "2024-07-01_12-00-01.ts", "x");
  // An existing file with the plain name pushes even the first request for that second to _1.
  EXPECT_EQ(dlg->NextRecordingPath(d, kNoon + 1), d + "2024-07-01_12-00-01_1.ts");
  // kNoon + 3661 is one hour, one minute and one second later, so each of those fields moves up by
  // one.
  EXPECT_EQ(dlg->NextRecordingPath(d, kNoon + 3661), d + "2024-07-01_13-01-01.ts");
}

// Disconnecting and connecting again within one frozen second records into a second file instead
// of reusing the first name.
TEST_F(OrvellDlgTest, TwoConnectionsInOneSecondRecordIntoTwoFiles) {
  ZQScopedTimeZone zone("UTC");
  ZQTestDir dir;
  OrvellSettings s = TestSettings();
  s.captureUpStream = 1;
  s.recordDir = dir.path() + "/";
  Make(s);
  Connect();
  dlg->OnMainDuiCommand(kActDisconnect);
  Connect();
  ASSERT_EQ(media.recordPaths.size(), 2u);
  EXPECT_EQ(media.recordPaths[0], s.recordDir + "2024-07-01_12-00-00.ts");
  EXPECT_EQ(media.recordPaths[1], s.recordDir + "2024-07-01_12-00-00_1.ts");
}

TEST_F(OrvellDlgTest, ARecordingPathBeyondTheSystemLimitIsRefusedAndTheConnectionStillComesUp) {
  LogCapture log;
  OrvellSettings s = TestSettings();
  s.captureUpStream = 1;
  // A 5000-character directory name is longer than the system allows for a path, so no recording
  // path can be built.
  s.recordDir = "/tmp/" + std::string(5000, 'd') + "/";
  Make(s);
  EXPECT_EQ(dlg->NextRecordingPath(s.recordDir, kNoon), "");
  dlg->OnMainDuiCommand(kActConnect);
  RunConnectThread();
  Poll(1);
  EXPECT_EQ(dlg->CallState(), kCallConnected);
  EXPECT_TRUE(media.recordPaths.empty());
  // The two log lines come from the direct NextRecordingPath call and from the connect's attempt
  // to record.
  EXPECT_EQ(log.FinalCount("longer than the system allows"), 2);
}

}  // namespace
