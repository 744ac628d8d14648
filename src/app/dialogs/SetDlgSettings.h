// The settings dialog's model: the choices it offers, how it reads them from
// and writes them to the [Config] section of the ini file, and the steps of
// its modify button. Plain functions over CZQIniFile, reachable without a
// display.
//
// Values the file holds outside the range the program accepts at start-up
// are read the way the start-up reads them (an invalid bit rate counts as
// 150, an invalid frame rate as 30), so the dialog shows what the program
// really uses; a value inside the range but not on the list shows the
// list's first entry.
#pragma once

#include <string>

constexpr int kBandwidthChoiceCount = 6;
extern const char* const kBandwidthChoices[kBandwidthChoiceCount];  // kbit/s
constexpr int kFrameRateChoiceCount = 7;
extern const char* const kFrameRateChoices[kFrameRateChoiceCount];
extern const char* const kSoundSourceDesktop;  // "桌面声音源", the only source

// Limits of [Config] as the start-up applies them.
constexpr int kBitrateMin = 50, kBitrateMax = 8000, kBitrateDefault = 150;
constexpr int kFrameRateMin = 1, kFrameRateMax = 30, kFrameRateDefault = 30;
int Config_EffectiveBitrate(int kbps);
int Config_EffectiveFrameRate(int fps);

struct SetDlgSelection {
  int bandwidth = 0;    // index into kBandwidthChoices
  int frameRate = 0;    // index into kFrameRateChoices
  int soundSource = 0;  // index into the sound-source list ("桌面声音源")
};

// Reads [Config] VideoBitrate and ViceFrameRate of the ini file at `iniPath`
// and picks the matching entries; a missing or unreadable file, or a missing
// key, picks the first entry.
SetDlgSelection SetDlg_LoadSelection(const char* iniPath);

// The index of the choice equal to the effective value of a key's `value`,
// or 0. `value` is read as the start-up reads it: its leading decimal
// number, 0 when there is none (an empty value included). A missing key
// (null) picks the first choice.
int SetDlg_BandwidthIndexFor(const char* value);
int SetDlg_FrameRateIndexFor(const char* value);

// Writes VideoBitrate, AudioInputDev (sound-source index - 1) and
// ViceFrameRate into [Config] of the ini file at `iniPath` and saves it.
// Returns 1 when the file now holds them, 0 when it could not be read or
// written (an unreadable file is left untouched).
int SetDlg_Save(const char* iniPath, const std::string& bandwidth, int soundSource,
                const std::string& frameRate);

// The box texts after saving.
extern const char* const kSaveOkText;     // "保存成功!"
extern const char* const kSaveFailText;   // "保存失败!"
extern const char* const kRefuseEditText; // "连接状态，无法修改参数！"

// The modify button's caption and what a press does.
extern const char* const kCaptionModify;  // "点击修改"
extern const char* const kCaptionSave;    // "保存"
enum class ModifyStep {
  Refuse,     // connected or connecting: box kRefuseEditText, nothing else
  StartEdit,  // enable the combos, disable the radios, caption "保存"
  Save,       // disable combos and radios, caption "点击修改", save
  Nothing,    // any other caption
};
// `callState` is null when nobody handed the dialog one; it then counts as
// idle.
ModifyStep SetDlg_ModifyStep(const std::string& caption, const int* callState);

// The hidden frame-rate edit: a value above 30 becomes "30"; otherwise the
// text is kept (returns false when unchanged).
bool SetDlg_LimitEditText(std::string* text);

// Timer of the dialog: the settings load 100 ms after it opens.
constexpr int kSetDlgLoadTimerId = 1;
constexpr int kSetDlgLoadDelayMs = 100;
