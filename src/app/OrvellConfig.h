// The [Config] section of the executable-named ini file as the main dialog
// reads it once at initialisation: the picture size, bit rate and frame rate
// the engine is built with, the encoder's quality and hardware switches, the
// transport's FEC and NACK settings and the recording switch.
//
// Every value out of its range is replaced (see OrvellConfig_Read) and never
// written back. Besides the limits the program has always applied, an odd
// picture width or height is rounded down to the even number below it: the
// encoders work on 4:2:0 pictures, whose two sides must be even.
#pragma once

#include <cstdint>
#include <string>

class CZQIniFile;

constexpr const char* kConfigSection = "Config";

// Limits and defaults of the keys.
constexpr int kTransWidthMin = 176, kTransWidthMax = 1920, kTransWidthDefault = 320;
constexpr int kTransHeightMin = 144, kTransHeightMax = 1080, kTransHeightDefault = 240;
constexpr int kQualityLevelMin = 0, kQualityLevelMax = 7, kQualityLevelDefault = 1;
constexpr int kFecRatioMin = 10, kFecRatioMax = 100, kFecRatioDefault = 30;
constexpr int kFecGroupMin = 8, kFecGroupMax = 76, kFecGroupDefault = 28;

// FEC methods handed to CMediaEngine::Create.
constexpr int kFecMethodFollowLoss = 0;  // redundancy follows the loss the peer reports
constexpr int kFecMethodFixed = 1;       // fixed redundancy; 0 % switches FEC off

struct OrvellConfig {
  int nVideoWidth = kTransWidthDefault;    // engine width, even, 176..1920
  int nVideoHeight = kTransHeightDefault;  // engine height, even, 144..1080
  int nBitrate = 150;                      // engine bit rate in kbit/s, 50..8000
  int nFrameRate = 30;                     // 1..30
  int nQualityLevel = kQualityLevelDefault;  // 0..7
  int bHwEnable = 1;                       // 1 when hardware encoding is allowed
  int nFecMethod = kFecMethodFixed;        // kFecMethodFollowLoss or kFecMethodFixed
  int nFecRatio = kFecRatioDefault;        // percent; 0 with the fixed method: FEC off
  int nFecGroup = kFecGroupDefault;        // 8..76
  int nNackValue = 0;                      // FecEnableNack as read (logged)
  uint8_t bNackEnable = 0;                 // NACK switch
  int bCaptureUpStream = 0;                // 1 when the sent streams are recorded
  std::string szRecordDir;                 // "<executable dir>/ts/" when recording, else empty
};

// Reads [Config] from `ini` (an empty object gives every default: 320 x 240,
// 150 kbit/s, 30 frames/s, quality 1, hardware allowed, fixed FEC at 30 %
// in groups of 28, NACK off, no recording). Logs at INFO
// "VideoTransWidth:%d in ini file is invalid, use default:%d!!!!!\n" and
// the same for VideoTransHeight, VideoBitrate and (naming "VideoFramerate")
// ViceFrameRate when a value is out of range, and a line when an odd side
// is rounded down. With recording on, the record folder is `moduleDir`
// (with its trailing separator; null: the executable's folder) followed by
// "ts/", and is created. Logs the two summary lines
// "Bitrate:%d  WxH:%dx%d  FrameRate:%d!" and
// "FixFec:%d  RedunRatio:%d  Group:%d NackEnable:%d HWenable:%d  EncodeLevel:%d!".
OrvellConfig OrvellConfig_Read(CZQIniFile* ini, const char* moduleDir = nullptr);

// Loads the ini file at `iniPath` into a fresh object and reads it as above;
// a missing or unreadable file gives every default.
OrvellConfig OrvellConfig_Load(const char* iniPath, const char* moduleDir = nullptr);

// The audio toggle: writes "%d" of `sendAudio` as [Config] IsSendAudio of
// the executable-named ini file. The program never reads it back.
void OrvellConfig_SaveSendAudio(int sendAudio);
