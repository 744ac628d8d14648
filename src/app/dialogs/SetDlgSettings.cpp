#include "app/dialogs/SetDlgSettings.h"

#include <cstdlib>

#include "base/ZQIniFile.h"
#include "base/zqlog/ZQLog.h"

const char* const kBandwidthChoices[kBandwidthChoiceCount] = {"128", "256", "384",
                                                               "512", "768", "1024"};
const char* const kFrameRateChoices[kFrameRateChoiceCount] = {"3", "5", "10", "15",
                                                               "20", "25", "30"};
const char* const kSoundSourceDesktop = "桌面声音源";
const char* const kSaveOkText = "保存成功!";
const char* const kSaveFailText = "保存失败!";
const char* const kRefuseEditText = "连接状态，无法修改参数！";
const char* const kCaptionModify = "点击修改";
const char* const kCaptionSave = "保存";

namespace {

const char* const kSection = "Config";
constexpr int kValueBytes = 256;

// The leading decimal number of a text, as the ini reader reads integers.
int LeadingNumber(const char* text) { return std::atoi(text); }

int IndexOfValue(const char* const* choices, int count, int value) {
  for (int i = 0; i < count; ++i) {
    if (std::atoi(choices[i]) == value) return i;
  }
  return 0;
}

// The value of `key` in [Config]; false when the key is missing. An empty
// value is a value: the start-up reads it as 0.
bool ReadValue(CZQIniFile* ini, const char* key, std::string* value) {
  // The integer reader gives its default only for a missing key.
  if (ZQGetProfileInt(ini, kSection, key, 0) != ZQGetProfileInt(ini, kSection, key, 1)) {
    return false;
  }
  char buffer[kValueBytes] = {0};
  ZQGetProfileString(ini, kSection, key, buffer, kValueBytes);
  *value = buffer;
  return true;
}

}  // namespace

int Config_EffectiveBitrate(int kbps) {
  return (kbps < kBitrateMin || kbps > kBitrateMax) ? kBitrateDefault : kbps;
}

int Config_EffectiveFrameRate(int fps) {
  return (fps < kFrameRateMin || fps > kFrameRateMax) ? kFrameRateDefault : fps;
}

int SetDlg_BandwidthIndexFor(const char* value) {
  if (value == nullptr) return 0;
  return IndexOfValue(kBandwidthChoices, kBandwidthChoiceCount,
                      Config_EffectiveBitrate(LeadingNumber(value)));
}

int SetDlg_FrameRateIndexFor(const char* value) {
  if (value == nullptr) return 0;
  return IndexOfValue(kFrameRateChoices, kFrameRateChoiceCount,
                      Config_EffectiveFrameRate(LeadingNumber(value)));
}

SetDlgSelection SetDlg_LoadSelection(const char* iniPath) {
  SetDlgSelection sel;
  CZQIniFile ini;
  if (ini.Load(iniPath) != 0) {  // missing or unreadable: nothing to show
    LOGF_INFO("settings: cannot read %s, showing the first choices", iniPath ? iniPath : "");
    return sel;
  }
  // AudioInputDev is read for completeness; there is one sound source only.
  (void)ZQGetProfileInt(&ini, kSection, "AudioInputDev", -1);
  std::string value;
  sel.bandwidth = SetDlg_BandwidthIndexFor(
      ReadValue(&ini, "VideoBitrate", &value) ? value.c_str() : nullptr);
  sel.frameRate = SetDlg_FrameRateIndexFor(
      ReadValue(&ini, "ViceFrameRate", &value) ? value.c_str() : nullptr);
  sel.soundSource = 0;
  return sel;
}

int SetDlg_Save(const char* iniPath, const std::string& bandwidth, int soundSource,
                const std::string& frameRate) {
  CZQIniFile ini;
  // A missing file is created. One that exists but cannot be read is not
  // replaced by one holding only these three keys: Load leaves the object
  // unbound then.
  if (ini.Load(iniPath) != 0 && ini.fileName.empty()) {
    LOGF_ERROR("settings: cannot read %s, not saved", iniPath ? iniPath : "");
    return 0;
  }
  ZQWriteProfileString(&ini, kSection, "VideoBitrate", bandwidth.c_str());
  ZQWriteProfileInt(&ini, kSection, "AudioInputDev", soundSource - 1);
  ZQWriteProfileString(&ini, kSection, "ViceFrameRate", frameRate.c_str());
  if (ini.Save() != 0) {
    LOGF_ERROR("settings: cannot write %s", iniPath);
    return 0;
  }
  return 1;
}

ModifyStep SetDlg_ModifyStep(const std::string& caption, const int* callState) {
  if (caption == kCaptionModify) {
    if (callState != nullptr && *callState > 0) return ModifyStep::Refuse;
    return ModifyStep::StartEdit;
  }
  if (caption == kCaptionSave) return ModifyStep::Save;
  return ModifyStep::Nothing;
}

bool SetDlg_LimitEditText(std::string* text) {
  if (std::atoi(text->c_str()) > kFrameRateMax) {
    *text = "30";
    return true;
  }
  return false;
}
