/*
 * Carries the capture object's atomic state to the panel. StartAudioStateTimers arms both ids, and
 * the owner passes each tick's id to OnAudioStateTimer, which calls the matching painter. Each
 * painter looks up its control by name on every tick and reads CAudioCollect.
 */
#include "app/capture/AudioStateTimers.h"

#include <QString>

#include "app/capture/MediaFeedRules.h"

void StartAudioStateTimers(ui::CUiTimerSet& timers) {
  timers.SetTimer(kMicIconTimerId, kMicIconTimerPeriodMs);
  timers.SetTimer(kLevelMeterTimerId, kLevelMeterTimerPeriodMs);
}

void StopAudioStateTimers(ui::CUiTimerSet& timers) {
  timers.KillTimer(kMicIconTimerId);
  timers.KillTimer(kLevelMeterTimerId);
}

void MicIconTimer(ui::CUiPaintManager& pm, CAudioCollect& audio) {
  const bool enabled = audio.AudioEnabled();
  // The seen flag is cleared on every tick while enabled, so the next tick
  // shows only what arrived in between.
  const bool seen = enabled && audio.TestAndClearAudioSeen();
  // Disabled wins over seen: MicIcon_View picks mic_disabled.png whenever enabled is false.
  const MicIconView view = MicIcon_View(enabled, seen);
  ui::CUiControl* button = pm.FindControl("btnMicStatus");
  if (button == nullptr) return;
  button->SetNormalImage(QString::fromUtf8(view.image));
  button->SetToolTip(QString::fromUtf8(view.tooltip));
}

void LevelMeterTimer(ui::CUiPaintManager& pm, const CAudioCollect& audio) {
  ui::CUiControl* bar = pm.FindControl("proMic");
  if (bar == nullptr) return;
  // While audio is disabled the bar shows 0, even though AudioLevel still holds the last value.
  bar->SetValue(LevelMeter_Value(audio.AudioEnabled(), audio.AudioLevel()));
}

bool OnAudioStateTimer(int id, ui::CUiPaintManager& pm, CAudioCollect& audio) {
  if (id == kMicIconTimerId) {
    MicIconTimer(pm, audio);
    return true;
  }
  if (id == kLevelMeterTimerId) {
    LevelMeterTimer(pm, audio);
    return true;
  }
  // False lets the caller hand any other id to its own handlers.
  return false;
}
