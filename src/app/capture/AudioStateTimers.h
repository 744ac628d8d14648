// The two user-interface timers that show the audio state on the main
// panel: MicIconTimer (every second) sets the microphone button's picture
// and tooltip from whether sound was seen since the last tick, and
// LevelMeterTimer (every 200 ms) shows the last level on the bar "proMic".
// Both run on the user-interface thread.
#pragma once

#include "app/capture/AudioCollect.h"
#include "app/ui/UiControl.h"
#include "app/ui/UiTimers.h"

// Starts both timers on `timers` (numbers kMicIconTimerId, kLevelMeterTimerId).
void StartAudioStateTimers(ui::CUiTimerSet& timers);
void StopAudioStateTimers(ui::CUiTimerSet& timers);

// One tick of each timer. Controls the skin lacks are skipped.
void MicIconTimer(ui::CUiPaintManager& pm, CAudioCollect& audio);
void LevelMeterTimer(ui::CUiPaintManager& pm, const CAudioCollect& audio);

// Runs the tick of timer `id` when it is one of the two; false otherwise.
bool OnAudioStateTimer(int id, ui::CUiPaintManager& pm, CAudioCollect& audio);
