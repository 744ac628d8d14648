#include "app/capture/AudioStateTimers.h"

#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <vector>

#include "app/UiTestApp_test_helper.h"
#include "app/capture/MediaFeedRules.h"
#include "engine/audio/CoreAudioCapture.h"

namespace {

// A panel with just the two controls the timers drive.
class AudioStateOnPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_DISPLAY();
    m_root = new QWidget();
    m_pm.Init(m_root);
    m_pm.AddControl(new QPushButton(m_root), ui::ControlKind::Button, "btnMicStatus");
    ui::CUiControl* bar = m_pm.AddControl(new QProgressBar(m_root), ui::ControlKind::Progress, "proMic");
    bar->SetMinValue(0);
    bar->SetMaxValue(100);
  }
  void TearDown() override { delete m_root; }

  void Feed(int16_t value) {
    std::vector<uint8_t> c(4096);
    for (size_t i = 0; i < c.size(); i += 2) {
      c[i] = static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xFF);
      c[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
    }
    CallBack_AudioCollect(c.data(), 4096, &m_audio);
  }
  QString Tip() { return m_pm.FindControl("btnMicStatus")->ToolTip(); }
  int Bar() { return m_pm.FindControl("proMic")->Value(); }

  QWidget* m_root = nullptr;
  ui::CUiPaintManager m_pm;
  CAudioCollect m_audio;
};

TEST_F(AudioStateOnPanel, TheMicrophoneShowsSoundSeenSinceTheLastTickOnly) {
  Feed(3000);
  EXPECT_TRUE(OnAudioStateTimer(kMicIconTimerId, m_pm, m_audio));
  EXPECT_EQ(Tip(), QString::fromUtf8("音频采集正常"));
  OnAudioStateTimer(kMicIconTimerId, m_pm, m_audio);
  EXPECT_EQ(Tip(), QString::fromUtf8("音频未采集"));
}

TEST_F(AudioStateOnPanel, WithAudioDisabledTheMeterShowsZeroAndTheMicrophoneDisabled) {
  Feed(3000);
  OnAudioStateTimer(kLevelMeterTimerId, m_pm, m_audio);
  EXPECT_EQ(Bar(), 69);
  m_audio.SetAudioEnabled(false);
  Feed(3000);
  OnAudioStateTimer(kLevelMeterTimerId, m_pm, m_audio);
  OnAudioStateTimer(kMicIconTimerId, m_pm, m_audio);
  EXPECT_EQ(Bar(), 0);
  EXPECT_EQ(Tip(), QString::fromUtf8("已禁用音频采集"));
  EXPECT_FALSE(OnAudioStateTimer(1, m_pm, m_audio));
}

TEST_F(AudioStateOnPanel, BothTimersRunAtTheirPeriods) {
  ui::CUiTimerSet timers([&](int id) { OnAudioStateTimer(id, m_pm, m_audio); });
  StartAudioStateTimers(timers);
  EXPECT_EQ(timers.PeriodOf(kMicIconTimerId), 1000);
  EXPECT_EQ(timers.PeriodOf(kLevelMeterTimerId), 200);
  StopAudioStateTimers(timers);
  EXPECT_FALSE(timers.IsRunning(kMicIconTimerId));
  EXPECT_FALSE(timers.IsRunning(kLevelMeterTimerId));
}

}  // namespace
