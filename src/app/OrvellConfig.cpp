// Reading of [Config]. The order of the reads and the texts of the lines
// are those the program has always had; the FEC ratio and group are
// compared as unsigned, so a negative value counts as too large.
#include "app/OrvellConfig.h"

#include <cstdint>

#include "app/dialogs/SetDlgSettings.h"
#include "base/ZQIniFile.h"
#include "base/ZQPath.h"
#include "base/zqlog/ZQLog.h"

namespace {

int ReadInt(CZQIniFile* ini, const char* key, int def) {
  return ZQGetProfileInt(ini, kConfigSection, key, def);
}

// A side of the picture: the default when outside [min, max], else even.
int ReadSide(CZQIniFile* ini, const char* key, int min, int max, int def) {
  const int value = ReadInt(ini, key, def);
  if (value < min || value > max) {
    LOGF_INFO("%s:%d in ini file is invalid, use default:%d!!!!!\n", key, value, def);
    return def;
  }
  if (value % 2 != 0) {
    // The encoders' 4:2:0 pictures have even sides; min and max are even,
    // so the value stays in range.
    LOGF_INFO("%s:%d in ini file is odd, use:%d!!!!!\n", key, value, value - 1);
    return value - 1;
  }
  return value;
}

}  // namespace

OrvellConfig OrvellConfig_Read(CZQIniFile* ini, const char* moduleDir) {
  OrvellConfig cfg;
  cfg.nVideoWidth = ReadSide(ini, "VideoTransWidth", kTransWidthMin, kTransWidthMax,
                             kTransWidthDefault);
  cfg.nVideoHeight = ReadSide(ini, "VideoTransHeight", kTransHeightMin, kTransHeightMax,
                              kTransHeightDefault);

  const int bitrate = ReadInt(ini, "VideoBitrate", kBitrateDefault);
  cfg.nBitrate = Config_EffectiveBitrate(bitrate);
  if (cfg.nBitrate != bitrate) {
    LOGF_INFO("VideoBitrate:%d in ini file is invalid, use default:%d!!!!!\n", bitrate,
              kBitrateDefault);
  }
  const int frameRate = ReadInt(ini, "ViceFrameRate", kFrameRateDefault);
  cfg.nFrameRate = Config_EffectiveFrameRate(frameRate);
  if (cfg.nFrameRate != frameRate) {
    LOGF_INFO("VideoFramerate:%d in ini file is invalid, use default:%d!!!!!\n", frameRate,
              kFrameRateDefault);
  }

  int quality = ReadInt(ini, "EncodeQualityLevel0to7", kQualityLevelDefault);
  if (quality < kQualityLevelMin) quality = kQualityLevelMin;
  if (quality > kQualityLevelMax) quality = kQualityLevelMax;
  cfg.nQualityLevel = quality;

  cfg.bHwEnable = ReadInt(ini, "HWEnable", 1) != 0 ? 1 : 0;

  const int ratio = ReadInt(ini, "FecRedunRatio", kFecRatioDefault);
  if (ratio == 0) {
    cfg.nFecMethod = kFecMethodFollowLoss;
    cfg.nFecRatio = kFecRatioDefault;
  } else {
    cfg.nFecMethod = kFecMethodFixed;
    const uint32_t u = static_cast<uint32_t>(ratio);
    cfg.nFecRatio = u < kFecRatioMin ? kFecRatioMin : u > kFecRatioMax ? kFecRatioMax : ratio;
  }
  if (ReadInt(ini, "FecEnable", 1) == 0) {
    cfg.nFecMethod = kFecMethodFixed;
    cfg.nFecRatio = 0;
  }

  const uint32_t group = static_cast<uint32_t>(ReadInt(ini, "FecGroupSize", kFecGroupDefault));
  cfg.nFecGroup = group > kFecGroupMax   ? kFecGroupMax
                  : group < kFecGroupMin ? kFecGroupMin
                                         : static_cast<int>(group);

  cfg.nNackValue = ReadInt(ini, "FecEnableNack", 0);
  cfg.bNackEnable = cfg.nNackValue != 0 ? 1 : 0;

  cfg.bCaptureUpStream = ReadInt(ini, "CaptureUpStream", 0) != 0 ? 1 : 0;
  if (cfg.bCaptureUpStream) {
    char dir[kZQModulePathBytes] = {0};
    cfg.szRecordDir = moduleDir != nullptr ? moduleDir : ZQ_GetModuleDir(dir);
    cfg.szRecordDir += "ts/";
    ZQ_CreateDir(cfg.szRecordDir.c_str());
  }

  LOGF_INFO("Bitrate:%d  WxH:%dx%d  FrameRate:%d!", cfg.nBitrate, cfg.nVideoWidth,
            cfg.nVideoHeight, cfg.nFrameRate);
  LOGF_INFO("FixFec:%d  RedunRatio:%d  Group:%d NackEnable:%d HWenable:%d  EncodeLevel:%d!",
            cfg.nFecMethod, cfg.nFecRatio, cfg.nFecGroup, cfg.nNackValue, cfg.bHwEnable,
            cfg.nQualityLevel);
  return cfg;
}

OrvellConfig OrvellConfig_Load(const char* iniPath, const char* moduleDir) {
  CZQIniFile ini;
  ini.Load(iniPath);  // a missing or unreadable file leaves it empty
  return OrvellConfig_Read(&ini, moduleDir);
}

void OrvellConfig_SaveSendAudio(int sendAudio) { ZQWriteModuleIniInt(sendAudio); }
