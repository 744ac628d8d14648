// The controller with its connect thread on real threads: attempts that
// follow each other quickly, a teardown while a thread is inside the
// engine, and the flags and texts the thread shares with the
// user-interface thread (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/OrvellDlg.h"
#include "app/OrvellDlgFakes_test_helper.h"
#include "platform/PlatProc_test_helper.h"

namespace {

using Calls = std::vector<std::string>;

bool IsEngineCall(const std::string& c) {
  return c.rfind("GetExportIP", 0) == 0 || c.rfind("Create", 0) == 0 || c == "Close" || c == "DeleteEngine" ||
         c == "StartCapUpStream" || c == "StopCapUpStream";
}

Calls EngineCalls(const Calls& all) {
  Calls out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), IsEngineCall);
  return out;
}

// The controller with the default launcher: every attempt on a thread of
// its own.
class OrvellDlgThreadsTest : public ::testing::Test {
 protected:
  OrvellDlgThreadsTest() : view(calls), media(calls) {
    dlg = std::make_unique<COrvellDlg>(view, media, TestSettings());
  }

  void Poll(int times) {
    for (int i = 0; i < times && view.IsRunning(kOrvellConnectProgressTimer); ++i) {
      dlg->OnTimer(kOrvellConnectProgressTimer);
    }
  }

  CallList calls;
  FakeView view;
  FakeMedia media;
  std::unique_ptr<COrvellDlg> dlg;

  // Connects with a first Create that waits on `gate` (later ones succeed at
  // once) and polls until the controller gives that attempt up.
  void GiveUpOnABlockedCreate(Gate& gate, std::atomic<int>& creates) {
    media.onCreate = [&](const EngineConnectParams&) {
      if (++creates == 1) gate.Wait();
      return 1;
    };
    dlg->OnMainDuiCommand(kActConnect);
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
    Poll(kOrvellConnectGiveUpTicks + 1);
  }

  // Connects with a Create that waits on `gate`, and waits until the
  // connect thread is inside it.
  void ConnectIntoABlockedCreate(Gate& gate) {
    media.onCreate = [&](const EngineConnectParams&) {
      gate.Wait();
      return 1;
    };
    dlg->OnMainDuiCommand(kActConnect);
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
  }
};

TEST_F(OrvellDlgThreadsTest, ANewAttemptWaitsForTheGivenUpOneAndNeverUsesTheEngineBesideIt) {
  Gate firstCreate;
  std::atomic<int> creates{0};
  GiveUpOnABlockedCreate(firstCreate, creates);
  ASSERT_EQ(dlg->CallState(), kCallIdle);

  dlg->OnMainDuiCommand(kActConnect);  // the user tries again at once
  // A second thread that did not wait would be inside the engine now.
  EXPECT_FALSE(WaitUntil([&] { return creates.load() == 2; }, 1));
  firstCreate.Open();
  dlg->JoinConnectThread();
  Poll(1);

  EXPECT_EQ(dlg->CallState(), kCallConnected);
  EXPECT_EQ(media.maxInsideEngine.load(), 1);
  const std::string create = "Create 192.168.1.10 192.168.1.2 5000 1 30 28 1";
  EXPECT_EQ(EngineCalls(calls.Take()),
            (Calls{"GetExportIP 192.168.1.10", create, "Close", "GetExportIP 192.168.1.10", create}));
}

TEST_F(OrvellDlgThreadsTest, TeardownWaitsForAThreadInsideCreateBeforeDeletingTheEngine) {
  Gate create;
  ASSERT_NO_FATAL_FAILURE(ConnectIntoABlockedCreate(create));
  std::atomic<bool> tornDown{false};
  std::thread ui([&] {
    dlg->OnDestroy();
    tornDown.store(true);
  });
  EXPECT_FALSE(WaitUntil([&] { return tornDown.load(); }, 1));
  create.Open();
  ui.join();

  EXPECT_FALSE(media.deletedWhileInUse.load());
  EXPECT_FALSE(dlg->Connected());
  const Calls engine = EngineCalls(calls.Take());
  EXPECT_EQ(engine, (Calls{"GetExportIP 192.168.1.10", "Create 192.168.1.10 192.168.1.2 5000 1 30 28 1", "Close",
                           "DeleteEngine"}));
}

TEST_F(OrvellDlgThreadsTest, AHangUpWhileTheThreadIsInsideCreateClosesWhatItOpensAndLeavesThePanelIdle) {
  Gate create;
  ASSERT_NO_FATAL_FAILURE(ConnectIntoABlockedCreate(create));
  dlg->OnMainDuiCommand(kActDisconnect);
  create.Open();
  dlg->JoinConnectThread();
  Poll(kOrvellConnectGiveUpTicks + 1);  // a timer left running would publish the thread's result

  EXPECT_FALSE(dlg->Connected());
  EXPECT_EQ(dlg->CallState(), kCallIdle);
  EXPECT_FALSE(view.IsRunning(kOrvellConnectProgressTimer));
  const Calls all = calls.Take();
  // The hang-up's own close, then the thread's close of the engine it opened.
  EXPECT_EQ(EngineCalls(all), (Calls{"GetExportIP 192.168.1.10", "Create 192.168.1.10 192.168.1.2 5000 1 30 28 1",
                                     "Close", "Close"}));
  const auto panel = std::find_if(all.rbegin(), all.rend(), [](const std::string& c) { return c.rfind("Panel ", 0) == 0; });
  ASSERT_NE(panel, all.rend());
  EXPECT_EQ(*panel, "Panel Hangup");
  for (const std::string& c : all) {
    EXPECT_NE(c, "InitCamera");
    EXPECT_NE(c.rfind("Box ", 0), 0u) << c;
  }
}

TEST_F(OrvellDlgThreadsTest, TheThreadsResultReachesThePollWhileItPolls) {
  struct Row {
    const char* name;
    int create;
    int state;
    const char* lastCall;
  };
  const Row rows[] = {
      {"success", 1, kCallConnected, "InitCamera"},
      {"failure", 0, kCallIdle, "Box 连接远端失败, 原因见日志"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    dlg = std::make_unique<COrvellDlg>(view, media, TestSettings());
    media.createResult = r.create;
    dlg->OnMainDuiCommand(kActConnect);
    // The polls run beside the thread; a success may be seen at any of them.
    Poll(kOrvellConnectGiveUpTicks);
    dlg->JoinConnectThread();
    Poll(1);
    EXPECT_EQ(dlg->CallState(), r.state);
    const Calls all = calls.Take();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), r.lastCall);
    EXPECT_EQ(dlg->LocalIp(), "192.168.1.2");
    dlg->OnDestroy();
    calls.Take();
  }
}

TEST_F(OrvellDlgThreadsTest, AGiveUpBesideAFailingThreadShowsOneWholeText) {
  std::atomic<bool> createReturning{false};
  media.onCreate = [&](const EngineConnectParams&) {
    createReturning.store(true);
    return 0;
  };
  dlg->OnMainDuiCommand(kActConnect);
  ASSERT_TRUE(WaitUntil([&] { return createReturning.load(); }));
  // The thread writes its error text now, while the give-up reads it.
  Poll(kOrvellConnectGiveUpTicks + 1);
  const Calls all = calls.Take();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.back() == "Box 连接远端失败, 原因见日志" || all.back() == "Box 呼叫失败，错误码:0") << all.back();
  EXPECT_EQ(dlg->CallState(), kCallIdle);
  dlg->JoinConnectThread();
}

TEST_F(OrvellDlgThreadsTest, AConnectThreadThatCannotStartFailsTheAttemptAndKeepsTheOneBeforeIt) {
  int launches = 0;
  dlg = std::make_unique<COrvellDlg>(view, media, TestSettings(), nullptr, [&](std::function<void()> body) {
    if (++launches == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  Gate firstCreate;
  std::atomic<int> creates{0};
  GiveUpOnABlockedCreate(firstCreate, creates);
  calls.Take();

  // The system has no thread to give: the attempt ends at once, the given-up
  // one still inside the engine is kept to be waited for.
  dlg->OnMainDuiCommand(kActConnect);
  EXPECT_EQ(dlg->CallState(), kCallIdle);
  EXPECT_EQ(calls.Take(), (Calls{"Box 连接远端失败, 原因见日志"}));
  EXPECT_FALSE(view.IsRunning(kOrvellConnectProgressTimer));

  firstCreate.Open();
  dlg->OnMainDuiCommand(kActConnect);  // the next attempt waits for that one, then connects
  dlg->JoinConnectThread();
  Poll(1);
  EXPECT_EQ(dlg->CallState(), kCallConnected);
  EXPECT_EQ(media.maxInsideEngine.load(), 1);
  EXPECT_EQ(creates.load(), 2);
}

}  // namespace
