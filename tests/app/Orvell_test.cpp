/*
 * Tests the application's start-up steps: how LoadUiLanguage reads the language key from
 * configure.ini and which locale it sets, where configure.ini is looked for, the screen-capture
 * input check and its log lines, and OrvellApp_InitInstance with OrvellApp_ExitInstance. The app
 * tests point an OrvellAppSetup at a temporary directory and replace the log start with a
 * recorder. Each run can then see which ini the log was started with, which locale was in force
 * when the dialog callback ran, and whether the single-instance lock was taken and then released.
 * The fixture puts back the working directory and the default locale after each app test.
 */
#include "app/Orvell.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <filesystem>
#include <string>
#include <vector>

#include "app/SingleInstance.h"
#include "base/LogCapture_test_helper.h"
#include "base/ZQPath.h"
#include "base/ZQTestDir_test_helper.h"
#include "base/zqlog/LogFacilityGuard_test_helper.h"
#include "base/zqlog/ZQLogStart.h"

namespace {

// Puts the default locale back after a test that changes it.
class LocaleGuard {
 public:
  // QLocale() with no arguments gives the current default, so this saves the locale in force when
  // the guard is built.
  LocaleGuard() : m_old(QLocale()) {}
  ~LocaleGuard() { QLocale::setDefault(m_old); }

 private:
  QLocale m_old;
};

// German is made the default first, so a row that sets nothing leaves de_DE and can be told apart
// from a value that was already in force. The rows show that the value is matched case by case and
// blanks and tabs around key and value are dropped. Only the first key in [Settings] counts, so
// French followed by English sets nothing.
TEST(OrvellLanguage, OnlyTheExactNamesChangeTheLocale) {
  struct Row {
    const char* name;
    const char* content;  // null: no file
    const char* set;      // what LoadUiLanguage reports, "" for nothing
  };
  const Row rows[] = {
      {"Chinese", "[Settings]\r\nlanguage=Chinese\r\n", "zh_CN"},
      {"English", "[Settings]\r\nlanguage=English\r\n", "en_US"},
      {"english in lower case", "[Settings]\r\nlanguage=english\r\n", ""},
      {"CHINESE in upper case", "[Settings]\r\nlanguage=CHINESE\r\n", ""},
      {"blank at the line end, not part of the value", "[Settings]\r\nlanguage=English \r\n", "en_US"},
      {"blanks around the equals sign", "[Settings]\r\nlanguage = Chinese\r\n", "zh_CN"},
      {"blanks and tabs around key and value", "[Settings]\r\n\t language \t=\t English \t\r\n", "en_US"},
      {"blank before the value only", "[Settings]\r\nlanguage= Chinese\r\n", "zh_CN"},
      {"blanks around a lower-case value", "[Settings]\r\nlanguage = english\r\n", ""},
      {"first of two keys wins", "[Settings]\r\nlanguage = French\r\nlanguage=English\r\n", ""},
      {"other language", "[Settings]\r\nlanguage=French\r\n", ""},
      {"empty value", "[Settings]\r\nlanguage=\r\n", ""},
      {"other section", "[Config]\r\nlanguage=English\r\n", ""},
      {"no file", nullptr, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The guard is built before setDefault, so each row restores the locale from before the test,
    // not the German one.
    LocaleGuard guard;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Each row gets a fresh directory, so a file from an earlier row cannot be present for the "no
    // file" row.
    ZQTestDir dir;
    const std::string path = dir.file("configure.ini");
    if (row.content != nullptr) ZQTestDir::write(path, row.content);
    EXPECT_EQ(LoadUiLanguage(path.c_str()), row.set);
    // An empty row.set means the German default must be left as it was.
    EXPECT_EQ(QLocale().name().toStdString(), row.set[0] != '\0' ? row.set : "de_DE");
  }
}

TEST(OrvellPaths, ConfigureIniLiesBesideTheExecutable) {
  char dir[kZQModulePathBytes];
  ZQ_GetModuleDir(dir);
  // The directory string is joined straight to the file name, so it is expected to end with its
  // separator.
  EXPECT_EQ(Orvell_ConfigureIniPath(), std::string(dir) + "configure.ini");
}

TEST(OrvellCamera, TheCheckNamesTheInputAndTellsWhetherItExists) {
  LogCapture log;
  // With no argument the check covers x11grab, as the log line below shows; it returns 1 when the
  // input exists and 0 when it does not.
  EXPECT_EQ(RegisterScreenCaptureDll(), 1);
  EXPECT_EQ(RegisterScreenCaptureDll("zq-no-such-input"), 0);
  log.Settle();
  EXPECT_EQ(log.Count("[LOG_INFO] Registry Dll:x11grab success!"), 1);
  EXPECT_EQ(log.FinalCount("[LOG_ERROR] Registry Dll:zq-no-such-input failed! file not exist!"), 1);
}

class OrvellAppTest : public ::testing::Test {
 protected:
  // configure.ini asks for English, so a start that reads it must switch the locale to en_US.
  // s_logStarts is static and outlives each test, so it is cleared here.
  void SetUp() override {
    m_cwd = std::filesystem::current_path();
    ZQTestDir::write(m_dir.file("configure.ini"), "[Settings]\r\nlanguage=English\r\n");
    // These pointers refer into the member strings, which are not changed after construction, so
    // they stay valid for the whole test.
    m_paths.runtimeDir = m_runtime.c_str();
    m_paths.configureIni = m_configure.c_str();
    m_paths.moduleIni = m_moduleIni.c_str();
    m_paths.startLog = &RecordLogStart;
    s_logStarts.clear();
  }

  // Stands in for CZQLog::Start: the facility binds one file per process.
  static int RecordLogStart(const char* iniPath) {
    s_logStarts.push_back(iniPath);
    return 1;
  }
  // RecordLogStart is static and cannot reach fixture members, so the starts it records go into
  // this static vector.
  static std::vector<std::string> s_logStarts;
  void TearDown() override { std::filesystem::current_path(m_cwd); }

  ZQTestDir m_dir;
  // Members are initialised in declaration order, so m_dir exists before these strings read its
  // paths.
  std::string m_runtime = m_dir.path();
  std::string m_configure = m_dir.file("configure.ini");
  std::string m_moduleIni = m_dir.file("orvell.ini");
  OrvellAppSetup m_paths;
  std::filesystem::path m_cwd;
  LocaleGuard m_locale;
};

std::vector<std::string> OrvellAppTest::s_logStarts;

TEST_F(OrvellAppTest, TheDialogRunsOnceEverythingBeforeItStands) {
  LogFacilityGuard logGuard;
  // Marks the log as not started, so InitInstance must call startLog; compare
  // AStartedLogIsNotStartedAgain.
  CZQLog::ResetStarted();
  COrvellApp app;
  int runs = 0;
  std::vector<std::string> logStarts;
  std::string locale;
  int nested = -1;
  int nestedRuns = 0;
  // The callback stands in for the dialog. It copies the recorded log starts and the locale at the
  // moment it runs, which proves both were done before it.
  const int result = OrvellApp_InitInstance(
      &app,
      [&] {
        ++runs;
        logStarts = s_logStarts;
        locale = QLocale().name().toStdString();
        // A second start while this one runs is refused before its dialog.
        COrvellApp second;
        // A start made while the first instance holds the single-instance lock returns 0, never
        // runs its callback and leaves its handle at -1.
        nested = OrvellApp_InitInstance(&second, [&] { ++nestedRuns; }, m_paths);
        EXPECT_EQ(second.m_hAppEvent, -1);
      },
      m_paths);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(logStarts, std::vector<std::string>{m_moduleIni});
  EXPECT_EQ(locale, "en_US");
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(nestedRuns, 0);
  EXPECT_GE(app.m_hAppEvent, 0);

  // After exit the handle is -1, and a fresh registration under kOrvellTitle in the same runtime
  // directory succeeds, so the lock was released.
  EXPECT_EQ(OrvellApp_ExitInstance(&app), 0);
  EXPECT_EQ(app.m_hAppEvent, -1);
  int again = -1;
  EXPECT_EQ(RegClassAndSingleInstanceCtrl(kOrvellTitle, &again, m_runtime.c_str()), 1);
  CloseSingleInstance(&again);
}

TEST_F(OrvellAppTest, ARefusedStartLogsItAndRunsNothing) {
  int holder = -1;
  // Takes the lock first, so the app's own start is refused.
  ASSERT_EQ(RegClassAndSingleInstanceCtrl(kOrvellTitle, &holder, m_runtime.c_str()), 1);
  LogCapture log;
  COrvellApp app;
  int runs = 0;
  EXPECT_EQ(OrvellApp_InitInstance(&app, [&] { ++runs; }, m_paths), 0);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(log.FinalCount("InitInstance RegClassAndSingleInstanceCtrl fail!!!"), 1);
  CloseSingleInstance(&holder);
}

TEST_F(OrvellAppTest, AStartedLogIsNotStartedAgain) {
  LogFacilityGuard logGuard;
  // The log is already started, so InitInstance must not call startLog and s_logStarts must stay
  // empty.
  CZQLog::Start(nullptr);  // started by someone before
  COrvellApp app;
  int runs = 0;
  OrvellApp_InitInstance(&app, [&] { ++runs; }, m_paths);
  OrvellApp_ExitInstance(&app);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(s_logStarts.empty());
}

}  // namespace
