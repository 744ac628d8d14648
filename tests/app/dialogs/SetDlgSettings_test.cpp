/*
 * Tests the settings logic without any window. SetDlg_LoadSelection maps the Config section of an
 * ini file to combo indexes, SetDlg_Save writes three keys back, and small helpers decide what the
 * modify button does, cap the hidden frame-rate text and apply the start-up limits. ConfigValue
 * re-reads a saved file through the same ini class the program uses. Each case writes its own file
 * in a fresh ZQTestDir, so no case sees another's file.
 */
#include "app/dialogs/SetDlgSettings.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ZQIniFile.h"
#include "base/ZQTestDir_test_helper.h"

namespace {

// The buffer starts zeroed, so anything the lookup leaves unwritten comes back as an empty string.
std::string ConfigValue(const std::string& path, const char* key) {
  CZQIniFile ini;
  ini.Load(path.c_str());
  char buffer[256] = {0};
  ZQGetProfileString(&ini, "Config", key, buffer, sizeof buffer);
  return buffer;
}

TEST(SetDlgSettings, SelectionFollowsTheFileAndTheStartUpLimits) {
  struct Row {
    const char* name;
    const char* content;  // null: no file
    int bandwidth;
    int frameRate;
  };
  // Expected values are positions in the dialog's lists, not the numbers themselves: 512 is index
  // 3 and 30 frames/s is index 6, while any value that maps to no listed entry, such as 150 or 12,
  // gives index 0.
  const Row rows[] = {
      {"no file", nullptr, 0, 0},
      {"no keys", "[Config]\r\n", 0, 0},
      {"listed values", "[Config]\r\nVideoBitrate=512\r\nViceFrameRate=30\r\n", 3, 6},
      {"last choices", "[Config]\r\nVideoBitrate=1024\r\nViceFrameRate=3\r\n", 5, 0},
      {"in range but not listed", "[Config]\r\nVideoBitrate=150\r\nViceFrameRate=12\r\n", 0, 0},
      // Outside the accepted ranges the program runs at 150 kbit/s (not
      // listed) and 30 frames/s; the dialog shows what it runs at.
      {"frame rate above 30", "[Config]\r\nViceFrameRate=45\r\n", 0, 6},
      {"frame rate 0", "[Config]\r\nViceFrameRate=0\r\n", 0, 6},
      {"negative frame rate", "[Config]\r\nViceFrameRate=-5\r\n", 0, 6},
      {"frame rate not a number", "[Config]\r\nViceFrameRate=fast\r\n", 0, 6},
      // A key without a value reads as 0 at start-up, like any text without
      // a number; only a missing key shows the first choice.
      {"frame rate empty", "[Config]\r\nViceFrameRate=\r\n", 0, 6},
      {"bit rate empty", "[Config]\r\nVideoBitrate=\r\nViceFrameRate=20\r\n", 0, 4},
      {"bit rate above 8000", "[Config]\r\nVideoBitrate=9000\r\n", 0, 0},
      {"other section only", "[History]\r\nVideoBitrate=768\r\n", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZQTestDir dir;
    const std::string path = dir.file("orvell.ini");
    if (row.content != nullptr) ZQTestDir::write(path, row.content);
    const SetDlgSelection sel = SetDlg_LoadSelection(path.c_str());
    EXPECT_EQ(sel.bandwidth, row.bandwidth);
    EXPECT_EQ(sel.frameRate, row.frameRate);
    // The sound source starts at the first entry in every row, whatever the file holds.
    EXPECT_EQ(sel.soundSource, 0);
  }
}

TEST(SetDlgSettings, SavingWritesTheThreeKeysAndKeepsTheRest) {
  ZQTestDir dir;
  const std::string path = dir.file("orvell.ini");
  ZQTestDir::write(path, "[Config]\r\nVideoTransWidth=640\r\n[History]\r\nCount=1\r\nHis_1=10.0.0.1:5000\r\n");
  // Returns 1 on success; sound index 0 is written as AudioInputDev -1, as the checks below show.
  ASSERT_EQ(SetDlg_Save(path.c_str(), "768", 0, "25"), 1);
  EXPECT_EQ(ConfigValue(path, "VideoBitrate"), "768");
  EXPECT_EQ(ConfigValue(path, "ViceFrameRate"), "25");
  EXPECT_EQ(ConfigValue(path, "AudioInputDev"), "-1");
  // Keys and sections the dialog does not own must survive the rewrite, including the whole
  // History section.
  EXPECT_EQ(ConfigValue(path, "VideoTransWidth"), "640");
  EXPECT_NE(ZQTestDir::read(path).find("His_1=10.0.0.1:5000"), std::string::npos);
}

TEST(SetDlgSettings, SavingCreatesAMissingFile) {
  ZQTestDir dir;
  const std::string path = dir.file("new.ini");
  ASSERT_EQ(SetDlg_Save(path.c_str(), "128", 0, "3"), 1);
  EXPECT_EQ(ConfigValue(path, "VideoBitrate"), "128");
  // 128 and 3 are the first entries of their lists, so a file written from them loads as index 0
  // for both.
  const SetDlgSelection sel = SetDlg_LoadSelection(path.c_str());
  EXPECT_EQ(sel.bandwidth, 0);
  EXPECT_EQ(sel.frameRate, 0);
}

TEST(SetDlgSettings, AFailedSaveIsReportedAsAFailure) {
  ZQTestDir dir;
  // The folder does not exist: the file cannot be written.
  EXPECT_EQ(SetDlg_Save(dir.file("missing/orvell.ini").c_str(), "256", 0, "10"), 0);
  // A path that names a folder cannot be read and is left alone.
  EXPECT_EQ(SetDlg_Save(dir.path().c_str(), "256", 0, "10"), 0);
}

TEST(SetDlgSettings, TheModifyButtonIsRefusedWhileConnectedOrConnecting) {
  struct Row {
    const char* caption;
    int state;
    bool nullState;
    ModifyStep step;
  };
  // Only the caption and the state decide the step. The edit caption starts an edit when the state
  // is 0 or no state pointer is given, and is refused in states 1 to 3. The save caption saves in
  // any state, and any other caption does nothing.
  const Row rows[] = {
      {"点击修改", 0, false, ModifyStep::StartEdit}, {"点击修改", 1, false, ModifyStep::Refuse},
      {"点击修改", 2, false, ModifyStep::Refuse},    {"点击修改", 3, false, ModifyStep::Refuse},
      {"点击修改", 0, true, ModifyStep::StartEdit},  {"保存", 3, false, ModifyStep::Save},
      {"保存", 0, false, ModifyStep::Save},         {"Modify", 0, false, ModifyStep::Nothing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.caption) + " " + std::to_string(row.state));
    EXPECT_EQ(SetDlg_ModifyStep(row.caption, row.nullState ? nullptr : &row.state), row.step);
  }
}

TEST(SetDlgSettings, TheHiddenFrameRateEditStopsAtThirty) {
  struct Row {
    const char* in;
    const char* out;
    bool changed;
  };
  // Only a number above 30 is rewritten and reported as a change; empty and non-numeric text pass
  // through untouched.
  const Row rows[] = {{"31", "30", true}, {"300", "30", true}, {"30", "30", false},
                      {"5", "5", false},  {"", "", false},      {"abc", "abc", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    std::string text = row.in;
    EXPECT_EQ(SetDlg_LimitEditText(&text), row.changed);
    EXPECT_EQ(text, row.out);
  }
}

TEST(SetDlgSettings, StartUpLimits) {
  // The probes sit at the range ends: bit rates 50 and 8000 pass while 49 and 8001 become 150, and
  // frame rate 1 passes while 0 and 31 become 30.
  EXPECT_EQ(Config_EffectiveBitrate(49), 150);
  EXPECT_EQ(Config_EffectiveBitrate(50), 50);
  EXPECT_EQ(Config_EffectiveBitrate(8000), 8000);
  EXPECT_EQ(Config_EffectiveBitrate(8001), 150);
  EXPECT_EQ(Config_EffectiveFrameRate(0), 30);
  EXPECT_EQ(Config_EffectiveFrameRate(1), 1);
  EXPECT_EQ(Config_EffectiveFrameRate(31), 30);
}

}  // namespace
