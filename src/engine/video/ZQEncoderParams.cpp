/*
 * Turns a quality index into the encoder parameter record: FillExternParams clamps the index and
 * copies that index's preset name from the given table, while SetDefaultExternParams sets fixed
 * values.
 */
#include "engine/video/ZQEncoderParams.h"

#include <cstdio>

const char* const kX264Presets[kEncoderQualityCount + 1] = {
    "ultrafast", "superfast", "veryfast", "faster",  "fast", "medium",
    "slow",      "slower",    "veryslow", "placebo", nullptr};

// The index ends repeat here, so 0 to 2 and 8 to 9 give the same preset.
const char* const kQsvPresets[kEncoderQualityCount + 1] = {
    "veryfast", "veryfast", "veryfast", "faster",   "fast", "medium",
    "slow",     "slower",   "veryslow", "veryslow", nullptr};

const char* const kNvencPresets[kEncoderQualityCount + 1] = {
    "veryfast", "veryfast", "veryfast", "faster",   "fast", "medium",
    "slow",     "slower",   "veryslow", "veryslow", nullptr};

void FillExternParams(ExternParams* params, const char* const* presets, int quality) {
  if (quality < 0) quality = 0;
  // Keeps presets[quality] among the ten names: 12 becomes 9, -3 becomes 0.
  if (quality >= kEncoderQualityCount) quality = kEncoderQualityCount - 1;
  params->nLevel = kEncoderLevel;
  params->nHighProfile = (quality >= kEncoderHighProfileFrom) ? 1 : 0;
  params->nVbv = 1;
  // A longer name is cut to 63 bytes plus the NUL.
  snprintf(params->szPreset, sizeof(params->szPreset), "%s", presets[quality]);
}

void SetDefaultExternParams(ExternParams* params) {
  params->nLevel = kEncoderLevel;
  params->nHighProfile = 1;
  params->nVbv = 1;
  snprintf(params->szPreset, sizeof(params->szPreset), "%s", "slow");
}
