#include "app/SingleInstance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/ChildProcess_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "base/ZQPath.h"
#include "base/ZQTestDir_test_helper.h"
#include "platform/PlatFs.h"
#include "platform/PlatProc_test_helper.h"

namespace {

const char* const kHolderDirVar = "ZQ_TEST_LOCK_HOLDER_DIR";
const char* const kHolderTitle = "OrvellTest";

// Run by the tests below in a child process of their own (the test binary
// started again on this test only): takes the lock, reports the result in
// the file "ready" and lives until it is killed.
TEST(SingleInstanceHolder, HoldsTheLockUntilKilled) {
  const char* dir = std::getenv(kHolderDirVar);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the single-instance tests";
  int appEvent = -1;
  const int result = RegClassAndSingleInstanceCtrl(kHolderTitle, &appEvent, dir);
  ZQTestDir::write(std::string(dir) + "/ready", std::to_string(result));
  std::this_thread::sleep_for(std::chrono::seconds(120));  // the parent kills it sooner
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { m_cwd = std::filesystem::current_path(); }
  // The control moves the process to the executable's folder.
  void TearDown() override { std::filesystem::current_path(m_cwd); }

  // Starts the test binary as a holder of the lock in the test's folder and
  // waits for its report; its result goes to *result.
  void StartHolder(std::unique_ptr<ChildProcess>* child, std::string* result) {
    *child = std::make_unique<ChildProcess>(
        plat::ExecutablePath(),
        std::vector<std::string>{"--gtest_filter=SingleInstanceHolder.HoldsTheLockUntilKilled"},
        std::vector<std::string>{std::string(kHolderDirVar) + "=" + m_dir.path()});
    ASSERT_GT((*child)->pid(), 0);
    const std::string ready = m_dir.file("ready");
    ASSERT_TRUE(WaitUntil([&] { return !ZQTestDir::read(ready).empty(); }, 30, 5));
    *result = ZQTestDir::read(ready);
  }

  ZQTestDir m_dir;
  std::filesystem::path m_cwd;
};

TEST_F(SingleInstanceTest, ALiveHolderRefusesASecondStartAndIsNotHarmed) {
  std::unique_ptr<ChildProcess> holder;
  std::string result;
  StartHolder(&holder, &result);
  ASSERT_EQ(result, "1");

  LogCapture log;
  int appEvent = 123;
  EXPECT_EQ(RegClassAndSingleInstanceCtrl(kHolderTitle, &appEvent, m_dir.path().c_str()), 0);
  EXPECT_EQ(appEvent, -1);
  EXPECT_TRUE(holder->Alive());
  const std::string path = SingleInstanceLockPath(m_dir.path().c_str(), kHolderTitle);
  log.Settle();
  EXPECT_EQ(log.Count("CreateEvent " + path + " ERROR_ALREADY_EXISTS."), 1);
  EXPECT_EQ(log.FinalCount("Singleton failed, m_hAppEvent = -1, running instance pid = " +
                           std::to_string(holder->pid())),
            1);
  // Still refused: the first refusal took nothing away from the holder.
  EXPECT_EQ(RegClassAndSingleInstanceCtrl(kHolderTitle, &appEvent, m_dir.path().c_str()), 0);
  EXPECT_TRUE(holder->Alive());
}

TEST_F(SingleInstanceTest, AKilledHoldersLockIsFreeAgain) {
  std::unique_ptr<ChildProcess> holder;
  std::string result;
  StartHolder(&holder, &result);
  ASSERT_EQ(result, "1");
  holder->Kill();

  int appEvent = -1;
  EXPECT_EQ(RegClassAndSingleInstanceCtrl(kHolderTitle, &appEvent, m_dir.path().c_str()), 1);
  EXPECT_GE(appEvent, 0);
  CloseSingleInstance(&appEvent);
  EXPECT_EQ(appEvent, -1);
}

TEST_F(SingleInstanceTest, TheInstanceThatRunsMovesToTheExecutablesFolderAndReleasesAtClose) {
  int first = -1;
  int second = -1;
  ASSERT_EQ(RegClassAndSingleInstanceCtrl("Own", &first, m_dir.path().c_str()), 1);
  char exeDir[kZQModulePathBytes];
  ZQ_GetModuleDir(exeDir);
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(exeDir).parent_path());
  // Another open of the same file is another taker, even in this process.
  EXPECT_EQ(RegClassAndSingleInstanceCtrl("Own", &second, m_dir.path().c_str()), 0);
  // Another title is another program.
  EXPECT_EQ(RegClassAndSingleInstanceCtrl("Other", &second, m_dir.path().c_str()), 1);
  CloseSingleInstance(&second);
  CloseSingleInstance(&first);
  EXPECT_EQ(RegClassAndSingleInstanceCtrl("Own", &first, m_dir.path().c_str()), 1);
  CloseSingleInstance(&first);
}

TEST_F(SingleInstanceTest, AMachineThatCannotLockStillStartsTheProgram) {
  LogCapture log;
  int appEvent = -1;
  const std::string missing = m_dir.file("no/such/dir");
  EXPECT_EQ(RegClassAndSingleInstanceCtrl("Own", &appEvent, missing.c_str()), 1);
  EXPECT_EQ(appEvent, -1);
  EXPECT_EQ(log.FinalCount("[LOG_ERROR] CreateEvent " + missing + "/Kestrany_Own.lock failed, error:2!"), 1);
}

TEST(SingleInstance, TheLockFileIsNamedAfterTheTitle) {
  EXPECT_EQ(SingleInstanceLockPath("/run/user/5", "Orvell"), "/run/user/5/Kestrany_Orvell.lock");
  EXPECT_EQ(SingleInstanceLockPath("/d", "a/b"), "/d/Kestrany_a_b.lock");
}

TEST(SingleInstance, FindsAnotherProcessByItsExecutableNameIgnoringCase) {
  ZQTestDir dir;
  const std::string exe = dir.file("ZqSleeper");
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  ChildProcess child(exe, {"60"});
  ASSERT_GT(child.pid(), 0);
  // The child is ours once it has replaced the spawned image.
  ASSERT_TRUE(WaitUntil([&] { return FindProcessIdByExeName("zqSLEEPER") != 0; }, 30, 5));
  EXPECT_EQ(FindProcessIdByExeName("zqSLEEPER"), static_cast<uint32_t>(child.pid()));
  EXPECT_EQ(FindProcessIdByExeName("ZqSleepe"), 0u);
  child.Kill();
  EXPECT_EQ(FindProcessIdByExeName("ZqSleeper"), 0u);
}

TEST(SingleInstance, NeverFindsItself) {
  const std::string exe = plat::ExecutablePath();
  const std::string name = exe.substr(exe.rfind('/') + 1);
  // Other copies of the test binary may run beside this one; never this one.
  EXPECT_NE(FindProcessIdByExeName(name.c_str()), plat::ProcessId());
  EXPECT_EQ(FindProcessIdByExeName(""), 0u);
  EXPECT_EQ(FindProcessIdByExeName(nullptr), 0u);
}

}  // namespace
