/*
 * Checks how LogManager reads INI-style config text into one LoggerConfig entry per section and
 * then applies those entries to its logger table. Parsing is tested through the static
 * readConfigText, trimChars and splitKeyValue. Applying goes through loadConfigText,
 * loadConfigFile and reloadConfig on a subclass that exposes the protected table, id counter and
 * checksum. Section [debug] becomes logger 0, other sections get ids in the byte order of their
 * keys, and a text whose byte sum is unchanged is skipped. Warnings go to stdout, which tests
 * capture and search.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../ZQTestDir_test_helper.h"
#include "base/zqlog/LogManager.h"

namespace {

// A manager whose logger table the tests can read. It never starts, so every
// setting applies at once.
class ConfigManager : public LogManager {
 public:
  using LogManager::m_configChecksum;
  using LogManager::m_lastId;
  using LogManager::m_loggers;
};

std::string captureStdout() {
  // Flushes C stdio first so printf output reaches the capture before gtest stops it.
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// A missing key fails the check but still returns a default entry, so the caller's field checks
// never read end().
const LoggerConfig& entryOf(const LoggerConfigMap& entries, const std::string& key) {
  static const LoggerConfig kMissing;
  const auto it = entries.find(key);
  EXPECT_NE(it, entries.end()) << "no entry " << key;
  return it == entries.end() ? kMissing : it->second;
}

TEST(LogConfigParseTest, SectionsAndKeysReadAsTheTableSays) {
  struct Row {
    const char* name;
    std::string text;
    const char* key;        // entry to look at
    int level;
    bool display;
    uint32_t limitsize;
    const char* path;
    const char* nameOfLogger;
  };
  // Level words ignore case: trace and all give 0, debug 1, info 2, warn 3, error 4, alarm 5 and
  // fatal 6. Defaults are level 1, display true, limitsize 100, path "./log/" and a name equal to
  // the key. Any case of debug gives the key "Debug". Display turns false only for 0 or false, and
  // a later display line can turn it back on.
  const Row rows[] = {
      {"byte-order mark before [debug]", "\xEF\xBB\xBF[debug]\r\nlevel=error\r\n", "Debug", 4, true, 100,
       "./log/", "Debug"},
      {"capital key, blanks around equals", "[DEBUG]\nLEVEL = Warning\n", "Debug", 3, true, 100, "./log/",
       "Debug"},
      {"trace", "[a]\nlevel=trace\n", "a", 0, true, 100, "./log/", "a"},
      {"all", "[a]\nlevel=ALL\n", "a", 0, true, 100, "./log/", "a"},
      {"info", "[a]\nlevel=info\n", "a", 2, true, 100, "./log/", "a"},
      {"warn", "[a]\nlevel=warn\n", "a", 3, true, 100, "./log/", "a"},
      {"alarm", "[a]\nlevel=alarm\n", "a", 5, true, 100, "./log/", "a"},
      {"fatal", "[a]\nlevel=Fatal\n", "a", 6, true, 100, "./log/", "a"},
      {"unknown word keeps the level", "[a]\nlevel=error\nlevel=loud\n", "a", 4, true, 100, "./log/", "a"},
      {"a number is not a level word", "[a]\nlevel=4\n", "a", 1, true, 100, "./log/", "a"},
      {"display 0", "[a]\ndisplay=0\n", "a", 1, false, 100, "./log/", "a"},
      {"display FALSE", "[a]\ndisplay=FALSE\n", "a", 1, false, 100, "./log/", "a"},
      {"display false", "[a]\ndisplay = false\n", "a", 1, false, 100, "./log/", "a"},
      {"display no", "[a]\ndisplay=no\n", "a", 1, true, 100, "./log/", "a"},
      {"display empty", "[a]\ndisplay=0\ndisplay=\n", "a", 1, true, 100, "./log/", "a"},
      {"limitsize leading digits", "[a]\nlimitsize=12MB\n", "a", 1, true, 12, "./log/", "a"},
      {"limitsize without digits", "[a]\nlimitsize=big\n", "a", 1, true, 0, "./log/", "a"},
      {"path and name keep their case", "[a]\nPath = ./Logs/Here\nNAME=MyName\n", "a", 1, true, 100,
       "./Logs/Here", "MyName"},
      {"comments and key-less lines", "[a]\n# level=error\n=error\n  \nlevel\n", "a", 1, true, 100,
       "./log/", "a"},
      {"unknown keys are ignored", "[a]\ncolour=red\nlevel=info\n", "a", 2, true, 100, "./log/", "a"},
      {"section key keeps its case", "[Net]\n[net]\nlevel=info\n", "net", 2, true, 100, "./log/", "net"},
      {"header trimmed of brackets and blanks", "[ [x] ]\r\nlevel=info", "x", 2, true, 100, "./log/", "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoggerConfigMap entries;
    // readConfigText returns true for every row, even with unknown words, stray lines or duplicate
    // headers.
    EXPECT_TRUE(LogManager::readConfigText(row.text, entries));
    const LoggerConfig& e = entryOf(entries, row.key);
    EXPECT_EQ(e.key, row.key);
    EXPECT_EQ(e.level, row.level);
    EXPECT_EQ(e.display, row.display);
    EXPECT_EQ(e.limitsize, row.limitsize);
    EXPECT_EQ(e.path, row.path);
    EXPECT_EQ(e.name, row.nameOfLogger);
    EXPECT_TRUE(e.enable);
  }
}

TEST(LogConfigParseTest, FlagsAndReserveReachTheEntry) {
  LoggerConfigMap entries;
  LogManager::readConfigText("[a]\noutfile=0\nmonthdir=1\nfileline=false\nenable=0\nreserve=86400\n", entries);
  const LoggerConfig& e = entryOf(entries, "a");
  EXPECT_FALSE(e.outfile);
  EXPECT_TRUE(e.monthdir);
  EXPECT_FALSE(e.fileline);
  EXPECT_FALSE(e.enable);
  EXPECT_EQ(e.reserve, 86400);
}

TEST(LogConfigParseTest, ADuplicateSectionWarnsAndKeepsTheFirstEntryCurrent) {
  ::testing::internal::CaptureStdout();
  LoggerConfigMap entries;
  LogManager::readConfigText("[a]\r\nlevel=error\r\n[b]\r\n[a]\r\nname=second\r\n", entries);
  const std::string out = captureStdout();
  EXPECT_NE(out.find("zqlog configure warning: duplicate logger key:[a] at line: 7 \r\n"), std::string::npos)
      << out;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entryOf(entries, "a").level, 4);
  EXPECT_EQ(entryOf(entries, "a").name, "second");
}

TEST(LogConfigParseTest, AKeyBeforeAnySectionWarnsWithAnEmptyLoggerName) {
  ::testing::internal::CaptureStdout();
  LoggerConfigMap entries;
  // The key before any section is reported and dropped, so x keeps the default level.
  LogManager::readConfigText("level = info\n[x]\n", entries);
  const std::string out = captureStdout();
  EXPECT_NE(out.find("zqlog configure warning: not found current logger name:[] at line:1, key=level, "
                     "value=info \r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(entryOf(entries, "x").level, LOG_DEBUG);
}

TEST(LogConfigParseTest, TrimAndSplitFollowTheirRules) {
  // With no character set, trimming removes the byte-order mark, blanks, tabs, CR and LF from both
  // ends. With "[]" it removes those brackets as well as blanks but keeps inner blanks.
  EXPECT_EQ(LogManager::trimChars("\xEF\xBB\xBF \t[debug]\r\n", nullptr), "[debug]");
  EXPECT_EQ(LogManager::trimChars(" [ a b ] ", "[]"), "a b");
  EXPECT_EQ(LogManager::trimChars("\r\n\t ", nullptr), "");
  // Only the first separator splits. With no separator the whole text is the key and the value is
  // empty.
  EXPECT_EQ(LogManager::splitKeyValue("a=b=c", '='), std::make_pair(std::string("a"), std::string("b=c")));
  EXPECT_EQ(LogManager::splitKeyValue("plain", '='), std::make_pair(std::string("plain"), std::string()));
}

class LogConfigApplyTest : public ::testing::Test {
 protected:
  ConfigManager m_manager;
  ZQTestDir m_dir;
};

TEST_F(LogConfigApplyTest, ATextSetsLoggerZeroAndCreatesALoggerPerSection) {
  EXPECT_TRUE(m_manager.loadConfigText(
      "\xEF\xBB\xBF[debug]\r\nLEVEL = Warning\r\npath=./cfg\r\nname=Main\r\ndisplay=0\r\n"
      "[Net]\r\nlimitsize=0\r\nmonthdir=1\r\n[Config]\r\nIsSendAudio=1\r\n"));
  // Logger 0 takes the [debug] section, and the path gains a trailing slash: "./cfg" becomes
  // "./cfg/".
  const LoggerSettings& zero = m_manager.m_loggers[0];
  EXPECT_EQ(zero.level.load(), LOG_WARN);
  EXPECT_EQ(zero.path, "./cfg/");
  EXPECT_EQ(zero.name, "Main");
  EXPECT_FALSE(zero.display);
  // Byte order: "Config" < "Net".
  EXPECT_EQ(m_manager.lookupLogger("Config"), 1);
  EXPECT_EQ(m_manager.lookupLogger("Net"), 2);
  const LoggerSettings& net = m_manager.m_loggers[2];
  EXPECT_TRUE(net.enable.load());
  EXPECT_EQ(net.name, "Net");
  EXPECT_EQ(net.limitsize, 0xFFFFFFFFu);  // 0 means no limit
  EXPECT_TRUE(net.monthdir);
  // Three loggers: debug, Config and Net. Config's unknown key IsSendAudio is ignored, but the
  // section still gets a logger.
  EXPECT_EQ(m_manager.activeLoggerCount(), 3);
}

// Ids 1 to 19 fit beside logger 0, so s20, the twentieth section, is refused with the message
// below and m_lastId stops at 19.
TEST_F(LogConfigApplyTest, TwentySectionsBesidesDebugLeaveTheLastOneOut) {
  std::string text = "[debug]\n";
  for (int i = 1; i <= 20; ++i) {
    char header[16];
    std::snprintf(header, sizeof header, "[s%02d]\n", i);
    text += header;
  }
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(m_manager.loadConfigText(text.c_str()));
  const std::string out = captureStdout();
  for (int i = 1; i <= 19; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "s%02d", i);
    EXPECT_EQ(m_manager.lookupLogger(key), i) << key;
  }
  EXPECT_EQ(m_manager.lookupLogger("s20"), -1);
  EXPECT_NE(out.find("zqlog: CreateLogger can not create|writeover, because loggerid need < LOGGER_MAX! \r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(m_manager.m_lastId.load(), 19);
}

TEST_F(LogConfigApplyTest, ATextWithAnUnchangedByteSumAppliesNothing) {
  // The empty text sums to 0, which matches the starting checksum, so it counts as unchanged and
  // still returns true.
  EXPECT_TRUE(m_manager.loadConfigText(""));  // sum 0: nothing to do
  EXPECT_EQ(m_manager.m_lastId.load(), 0);

  ASSERT_TRUE(m_manager.loadConfigText("[debug]\nlevel=error\n"));
  EXPECT_EQ(m_manager.m_loggers[0].level.load(), LOG_ERROR);
  m_manager.setMinLevel(0, LOG_INFO);
  // The same bytes rearranged: applied, it would set the default level.
  EXPECT_TRUE(m_manager.loadConfigText("[debug]\nlevel=rorre\n"));
  EXPECT_EQ(m_manager.m_loggers[0].level.load(), LOG_INFO);
}

TEST_F(LogConfigApplyTest, ASectionWithoutKeysGetsTheDefaultsBackAtEveryChange) {
  ASSERT_TRUE(m_manager.loadConfigText("[net]\npath=./x/\nenable=0\nlevel=fatal\nfileline=0\n"));
  const int id = m_manager.lookupLogger("net");
  ASSERT_EQ(id, 1);
  EXPECT_FALSE(m_manager.m_loggers[id].enable.load());
  EXPECT_EQ(m_manager.m_loggers[id].path, "./x/");
  // This text's byte sum differs from the first, so it is applied, and the section's settings are
  // rebuilt from the defaults instead of keeping the old values.
  ASSERT_TRUE(m_manager.loadConfigText("[net]\n"));
  EXPECT_TRUE(m_manager.m_loggers[id].enable.load());
  EXPECT_EQ(m_manager.m_loggers[id].path, "./log/");
  EXPECT_EQ(m_manager.m_loggers[id].level.load(), LOG_DEBUG);
  EXPECT_TRUE(m_manager.m_loggers[id].fileline.load());
}

TEST_F(LogConfigApplyTest, AReloadChangesOnlyLoggersThatExist) {
  EXPECT_FALSE(m_manager.reloadConfig());  // no file configured
  const std::string path = m_dir.file("app.ini");
  ZQTestDir::write(path, "[debug]\r\nlevel=warn\r\n[a]\r\n");
  ASSERT_TRUE(m_manager.loadConfigFile(path.c_str()));
  EXPECT_EQ(m_manager.lookupLogger("a"), 1);
  EXPECT_EQ(m_manager.m_loggers[0].level.load(), LOG_WARN);

  EXPECT_TRUE(m_manager.reloadConfig());  // same text: nothing to do
  ZQTestDir::write(path, "[debug]\r\nlevel=error\r\n[a]\r\nlevel=info\r\n[b]\r\n");
  // A reload changes loggers that already exist but creates none, so b gets no id and m_lastId
  // stays 1.
  EXPECT_TRUE(m_manager.reloadConfig());
  EXPECT_EQ(m_manager.m_loggers[0].level.load(), LOG_ERROR);
  EXPECT_EQ(m_manager.m_loggers[1].level.load(), LOG_INFO);
  EXPECT_EQ(m_manager.lookupLogger("b"), -1);
  EXPECT_EQ(m_manager.m_lastId.load(), 1);
}

TEST_F(LogConfigApplyTest, OnlyTheFirstConfigFileIsTakenAndAMissingOneIsTriedAgain) {
  const std::string path = m_dir.file("late.ini");
  ::testing::internal::CaptureStdout();
  // The file does not exist yet, so the load fails and logs an error. The path is still kept, so a
  // later reload reads it once it has been written.
  EXPECT_FALSE(m_manager.loadConfigFile(path.c_str()));
  // A second file name is refused because one is already kept, and this writes the "too many
  // calls" error.
  EXPECT_FALSE(m_manager.loadConfigFile(m_dir.file("other.ini").c_str()));
  EXPECT_FALSE(m_manager.reloadConfig());
  const std::string out = captureStdout();
  EXPECT_NE(out.find(" !!! !!! zqlog load config file error. filename=" + path + "  !!! !!! \r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" !!! !!! zqlog configure error: too many calls to Config. the old config file=" + path +
                     ",  the new config file=" + m_dir.file("other.ini") + " !!! !!! \r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" !!! !!! !!! !!!\r\n"), std::string::npos);

  ZQTestDir::write(path, "[debug]\nlevel=alarm\n");
  EXPECT_TRUE(m_manager.reloadConfig());
  EXPECT_EQ(m_manager.m_loggers[0].level.load(), LOG_ALARM);
}

TEST_F(LogConfigApplyTest, CreateLoggerTrimsItsKeyAndReturnsTheExistingId) {
  EXPECT_EQ(m_manager.CreateLogger(nullptr), -1);
  EXPECT_EQ(m_manager.CreateLogger("Debug"), 0);
  // The key is trimmed like a config header before it is stored: the byte-order mark, blanks, CR
  // and LF are removed, leaving "net".
  EXPECT_EQ(m_manager.CreateLogger("\xEF\xBB\xBF net \r\n"), 1);
  EXPECT_EQ(m_manager.CreateLogger("net"), 1);
  EXPECT_EQ(m_manager.lookupLogger(" net"), -1);  // lookups are exact
  EXPECT_EQ(m_manager.m_loggers[1].name, "net");
  EXPECT_TRUE(m_manager.setReloadInterval(10));
}

}  // namespace
