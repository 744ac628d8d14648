#include "base/zqlog/ZQLogStart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../ZQTestDir_test_helper.h"
#include "base/zqlog/LogFacilityGuard_test_helper.h"
#include "base/zqlog/ZQLog.h"

namespace {

// Uses the process's own manager: the one test here that starts it from a
// configuration file; the guard puts the facility back as it was. The
// manager takes one configuration file per process, so the test runs once
// per process.
TEST(ZQLogStartTest, StartWithAnIniFileWritesTheConfiguredLogFile) {
  ZQTestDir dir;
  const std::string logDir = dir.file("logs");
  const std::string ini = dir.file("prog.ini");
  ZQTestDir::write(ini, "[debug]\r\npath=" + logDir + "\r\nname=StartCheck\r\nlevel=info\r\ndisplay=0\r\n"
                        "[Config]\r\nIsSendAudio=1\r\n");
  LogFacilityGuard guard;
  ILogManager* manager = logManagerInstance();
  manager->stopLogging();  // in case it runs already
  manager->setLoggerEnabled(0, true);
  CZQLog::ResetStarted();

  EXPECT_EQ(CZQLog::Start(ini.c_str()), 1);
  EXPECT_EQ(CZQLog::IsStarted(), 1);
  EXPECT_NE(manager->lookupLogger("Config"), -1);
  LOGF_DEBUG("below the configured level");
  LOGF_INFO("configured line %d", 7);
  EXPECT_TRUE(manager->stopLogging());

  std::string content;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    const std::string name = entry.path().filename().string();
    if (name.find("_StartCheck_") == std::string::npos || entry.path().extension() != ".log") continue;
    ++files;
    content += ZQTestDir::read(entry.path().string());
  }
  EXPECT_EQ(files, 1);
  EXPECT_NE(content.find("[LOG_INFO] configured line 7"), std::string::npos) << content;
  EXPECT_EQ(content.find("below the configured level"), std::string::npos) << content;

  EXPECT_EQ(CZQLog::Start(nullptr), 1);  // no file: starts with what is set
  EXPECT_TRUE(manager->stopLogging());
}

}  // namespace
