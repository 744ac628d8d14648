/*
 * Tests OrvellConfig_Load and OrvellConfig_Read. They read the [Config] keys of an ini file into
 * an OrvellConfig, replace or clamp values out of range, log what they did and create a record
 * folder when recording is on. A table of one- or two-key bodies compares all eleven numeric
 * fields with kDefaults plus the row's changes. It also checks through LogCapture that the
 * expected log line appears once. Single tests cover a missing file, the two summary lines and
 * where the record folder goes.
 */
#include "app/OrvellConfig.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/LogCapture_test_helper.h"
#include "base/ZQIniFile.h"
#include "base/ZQPath.h"
#include "base/ZQTestDir_test_helper.h"

namespace {

using Fields = std::map<std::string, int>;

// A map lets one EXPECT_EQ compare every field while a failure still names the field that differs;
// bools turn into 0 or 1.
Fields FieldsOf(const OrvellConfig& c) {
  return {{"width", c.nVideoWidth},      {"height", c.nVideoHeight},
          {"bitrate", c.nBitrate},       {"fps", c.nFrameRate},
          {"quality", c.nQualityLevel},  {"hw", c.bHwEnable},
          {"method", c.nFecMethod},      {"ratio", c.nFecRatio},
          {"group", c.nFecGroup},        {"nack", c.bNackEnable},
          {"record", c.bCaptureUpStream}};
}

// What the program runs with when the file says nothing.
const Fields kDefaults = {{"width", 320}, {"height", 240}, {"bitrate", 150}, {"fps", 30},
                          {"quality", 1}, {"hw", 1},       {"method", 1},    {"ratio", 30},
                          {"group", 28},  {"nack", 0},     {"record", 0}};

struct ConfigRow {
  const char* name;
  const char* lines;   // body of [Config]
  Fields changed;      // fields that differ from the defaults
  // When null, no line containing "in ini file is" may be logged at all.
  const char* logged;  // a line that must be logged; null: no "in ini file" line
};

class OrvellConfigTable : public ::testing::TestWithParam<ConfigRow> {};

void PrintTo(const ConfigRow& row, std::ostream* os) { *os << row.name; }

TEST_P(OrvellConfigTable, AppliesTheLimitsOfEveryKeyAndNothingElse) {
  const ConfigRow& row = GetParam();
  ZQTestDir dir;
  const std::string path = dir.file("orvell.ini");
  ZQTestDir::write(path, std::string("[Config]\r\n") + row.lines);
  LogCapture log;
  // The module folder ends with "/" and points into the test directory, so any record folder is
  // made there.
  const OrvellConfig cfg = OrvellConfig_Load(path.c_str(), (dir.path() + "/").c_str());
  Fields expected = kDefaults;
  for (const auto& [field, value] : row.changed) expected[field] = value;
  EXPECT_EQ(FieldsOf(cfg), expected);
  if (row.logged != nullptr) {
    EXPECT_EQ(log.FinalCount(row.logged), 1);
  } else {
    EXPECT_EQ(log.FinalCount("in ini file is"), 0);
  }
}

// Limits the rows trace: width 176..1920 and height 144..1080, otherwise the default plus an
// "invalid" line. An odd size is rounded down with an "odd" line: 1279 becomes 1278. Bitrate is
// 50..8000 and the frame rate 1..30, logged as VideoFramerate. Quality is clamped silently to
// 0..7. A ratio of 5 becomes 10, and above 100 or negative it becomes 100. A ratio of 0 sets the
// method to 0 and keeps 30. FecEnable=0 sets the ratio to 0. The group rises from 4 to 8, and 100
// or a negative value gives 76.
const ConfigRow kRows[] = {
    {"NoKeys", "", {}, nullptr},
    {"WidthAboveTheLimit", "VideoTransWidth=1921\r\n", {},
     "VideoTransWidth:1921 in ini file is invalid, use default:320!!!!!"},
    {"WidthAtTheLimit", "VideoTransWidth=1920\r\n", {{"width", 1920}}, nullptr},
    {"WidthBelowTheLimit", "VideoTransWidth=175\r\n", {},
     "VideoTransWidth:175 in ini file is invalid, use default:320!!!!!"},
    {"WidthAtTheLowLimit", "VideoTransWidth=176\r\n", {{"width", 176}}, nullptr},
    {"OddWidthRoundedDown", "VideoTransWidth=1279\r\n", {{"width", 1278}},
     "VideoTransWidth:1279 in ini file is odd, use:1278!!!!!"},
    {"HeightAboveTheLimit", "VideoTransHeight=1081\r\n", {},
     "VideoTransHeight:1081 in ini file is invalid, use default:240!!!!!"},
    {"HeightBelowTheLimit", "VideoTransHeight=143\r\n", {},
     "VideoTransHeight:143 in ini file is invalid, use default:240!!!!!"},
    {"HeightAtTheLimits", "VideoTransHeight=1080\r\n", {{"height", 1080}}, nullptr},
    {"OddHeightRoundedDown", "VideoTransHeight=145\r\n", {{"height", 144}},
     "VideoTransHeight:145 in ini file is odd, use:144!!!!!"},
    {"BitrateAboveTheLimit", "VideoBitrate=8001\r\n", {},
     "VideoBitrate:8001 in ini file is invalid, use default:150!!!!!"},
    {"BitrateBelowTheLimit", "VideoBitrate=49\r\n", {},
     "VideoBitrate:49 in ini file is invalid, use default:150!!!!!"},
    {"BitrateAtTheLimit", "VideoBitrate=8000\r\n", {{"bitrate", 8000}}, nullptr},
    {"FrameRateZeroNamesVideoFramerate", "ViceFrameRate=0\r\n", {},
     "VideoFramerate:0 in ini file is invalid, use default:30!!!!!"},
    {"FrameRateAboveTheLimit", "ViceFrameRate=31\r\n", {},
     "VideoFramerate:31 in ini file is invalid, use default:30!!!!!"},
    {"FrameRateOne", "ViceFrameRate=1\r\n", {{"fps", 1}}, nullptr},
    {"QualityAboveSevenWithoutALine", "EncodeQualityLevel0to7=9\r\n", {{"quality", 7}}, nullptr},
    {"QualityBelowZeroWithoutALine", "EncodeQualityLevel0to7=-3\r\n", {{"quality", 0}}, nullptr},
    {"QualityInRange", "EncodeQualityLevel0to7=6\r\n", {{"quality", 6}}, nullptr},
    {"HardwareOff", "HWEnable=0\r\n", {{"hw", 0}}, nullptr},
    {"HardwareAnyNonZero", "HWEnable=5\r\n", {}, nullptr},
    {"RatioFiveBecomesTen", "FecRedunRatio=5\r\n", {{"ratio", 10}}, nullptr},
    {"RatioZeroFollowsTheLoss", "FecRedunRatio=0\r\n", {{"method", 0}}, nullptr},
    {"Ratio150BecomesHundred", "FecRedunRatio=150\r\n", {{"ratio", 100}}, nullptr},
    {"NegativeRatioBecomesHundred", "FecRedunRatio=-1\r\n", {{"ratio", 100}}, nullptr},
    {"RatioInRange", "FecRedunRatio=55\r\n", {{"ratio", 55}}, nullptr},
    {"FecOffWhateverTheRatio", "FecRedunRatio=0\r\nFecEnable=0\r\n", {{"ratio", 0}}, nullptr},
    {"FecOffWithARatio", "FecRedunRatio=80\r\nFecEnable=0\r\n", {{"ratio", 0}}, nullptr},
    {"GroupFourBecomesEight", "FecGroupSize=4\r\n", {{"group", 8}}, nullptr},
    {"Group100Becomes76", "FecGroupSize=100\r\n", {{"group", 76}}, nullptr},
    {"NegativeGroupBecomes76", "FecGroupSize=-1\r\n", {{"group", 76}}, nullptr},
    {"GroupInRange", "FecGroupSize=40\r\n", {{"group", 40}}, nullptr},
    {"NackOn", "FecEnableNack=3\r\n", {{"nack", 1}},
     "FixFec:1  RedunRatio:30  Group:28 NackEnable:3 HWenable:1  EncodeLevel:1!"},
    {"RecordingOn", "CaptureUpStream=2\r\n", {{"record", 1}}, nullptr},
};

// Row names become test names, so each must be unique and made of identifier characters.
INSTANTIATE_TEST_SUITE_P(Rows, OrvellConfigTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ConfigRow>& info) {
                           return std::string(info.param.name);
                         });

// With no file every field keeps its default, no record folder is set or created, and the summary
// line still shows the defaults.
TEST(OrvellConfig, AMissingFileGivesEveryDefaultAndBothSummaryLines) {
  ZQTestDir dir;
  LogCapture log;
  const OrvellConfig cfg = OrvellConfig_Load(dir.file("absent.ini").c_str());
  EXPECT_EQ(FieldsOf(cfg), kDefaults);
  EXPECT_TRUE(cfg.szRecordDir.empty());
  EXPECT_EQ(log.FinalCount("[LOG_INFO] Bitrate:150  WxH:320x240  FrameRate:30!"), 1);
  EXPECT_FALSE(ZQ_IsDirectory(dir.file("ts").c_str()));
}

TEST(OrvellConfig, TheSummaryNamesTheValuesInUse) {
  ZQTestDir dir;
  const std::string path = dir.file("orvell.ini");
  // Traced through the limits: ratio 0 gives FixFec 0 with the ratio kept at 30, group 4 becomes 8
  // and quality 12 becomes 7.
  ZQTestDir::write(path,
                   "[Config]\r\nVideoTransWidth=1280\r\nVideoTransHeight=720\r\nVideoBitrate=2000\r\n"
                   "ViceFrameRate=15\r\nFecRedunRatio=0\r\nFecGroupSize=4\r\nHWEnable=0\r\n"
                   "EncodeQualityLevel0to7=12\r\n");
  LogCapture log;
  OrvellConfig_Load(path.c_str());
  log.Settle();
  EXPECT_EQ(log.Count("Bitrate:2000  WxH:1280x720  FrameRate:15!"), 1);
  EXPECT_EQ(log.FinalCount("FixFec:0  RedunRatio:30  Group:8 NackEnable:0 HWenable:0  EncodeLevel:7!"),
            1);
}

TEST(OrvellConfig, RecordingBuildsAndCreatesTheRecordFolderBesideTheExecutable) {
  ZQTestDir dir;
  const std::string path = dir.file("orvell.ini");
  ZQTestDir::write(path, "[Config]\r\nCaptureUpStream=1\r\n");
  const std::string moduleDir = dir.path() + "/";
  // Recording sets the record folder to the module folder plus "ts/" and creates it.
  const OrvellConfig cfg = OrvellConfig_Load(path.c_str(), moduleDir.c_str());
  EXPECT_EQ(cfg.szRecordDir, moduleDir + "ts/");
  EXPECT_TRUE(ZQ_IsDirectory(dir.file("ts").c_str()));

  // Without a folder given, the executable's own.
  CZQIniFile ini;
  ZQWriteProfileInt(&ini, kConfigSection, "CaptureUpStream", 1);
  char exeDir[kZQModulePathBytes];
  ZQ_GetModuleDir(exeDir);
  EXPECT_EQ(OrvellConfig_Read(&ini).szRecordDir, std::string(exeDir) + "ts/");
  std::filesystem::remove(std::string(exeDir) + "ts");
}

}  // namespace
