// The parameter record every H.264 encoder's Open takes, and the preset
// names by quality index (0 fastest .. 9 slowest).
#pragma once

constexpr int kEncoderPresetBytes = 64;     // preset text, NUL included
constexpr int kEncoderLevel = 40;           // H.264 level 4.0
constexpr int kEncoderHighProfileFrom = 5;  // quality index from which the high profile is used
constexpr int kEncoderQualityCount = 10;

struct ExternParams {
  int nLevel;        // always kEncoderLevel
  int nHighProfile;  // 1: high profile, 0: baseline
  int nVbv;          // 1: rate control with a VBV buffer
  char szPreset[kEncoderPresetBytes];
};

// Each table has kEncoderQualityCount names and a closing null entry.
extern const char* const kX264Presets[kEncoderQualityCount + 1];
extern const char* const kQsvPresets[kEncoderQualityCount + 1];
extern const char* const kNvencPresets[kEncoderQualityCount + 1];

// Fills `params` for quality index `quality` from `presets`: level 40, high
// profile from index 5, VBV on. An index outside 0..9 is clamped.
void FillExternParams(ExternParams* params, const char* const* presets, int quality);

// What an encoder holds before its first Open: level 40, high profile, VBV
// on, preset "slow".
void SetDefaultExternParams(ExternParams* params);
