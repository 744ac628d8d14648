// The controller's view port over the main window (CMainDlgFrame) and its
// skinned panel: the panel's controls are shown, hidden, enabled and
// selected through their own operations; the remote-address combo is an
// editable QComboBox placed on the window at (71, 165), 350 wide.
//
// The call history and the stored audio switch belong to the start-up
// code: they reach the files through the two handlers set here (none set:
// nothing is stored).
#pragma once

#include <functional>
#include <string>

#include "app/OrvellDlgPorts.h"

class CAudioCollect;
class CMainDlgFrame;
class QComboBox;

constexpr int kAddressComboX = 71;
constexpr int kAddressComboY = 165;
constexpr int kAddressComboWidth = 350;
// A QComboBox is sized by its closed box (its list opens outside it): as
// high as the panel's other field.
constexpr int kAddressComboHeight = 30;

class COrvellDlgView : public IOrvellView {
 public:
  // `audio` feeds the microphone and level views. The view is made before
  // the window, which needs the controller that needs the view.
  explicit COrvellDlgView(CAudioCollect& audio);
  ~COrvellDlgView() override;
  COrvellDlgView(const COrvellDlgView&) = delete;
  COrvellDlgView& operator=(const COrvellDlgView&) = delete;

  // `frame` has been initialised (its panel exists): the combo is created
  // on it, shown and raised. Until then every call does nothing (the
  // address is empty).
  void Attach(CMainDlgFrame& frame);

  QComboBox* AddressCombo() const { return m_combo; }
  void SetSaveCallHistory(std::function<void()> fn) { m_saveHistory = std::move(fn); }
  void SetStoreIsSendAudio(std::function<void(int)> fn) { m_storeIsSendAudio = std::move(fn); }

  std::string AddressText() override;
  void ApplyPanel(PanelTransition transition) override;
  void ShowMsg(const std::string& text) override;
  void SetTimer(int id, int periodMs) override;
  void KillTimer(int id) override;
  void HideMain() override;
  void MinimiseMain() override;
  void SetCompact(bool compact) override;
  void Repaint() override;
  void ShowAudioState(int timerId) override;
  void RunAboutDialog() override;
  void RunSettingsDialog(const int* callState) override;
  void ConfirmExit() override;
  void SaveCallHistory() override;
  void StoreIsSendAudio(int value) override;
  void DeleteFloatBall() override;
  void RemoveTrayIcon() override;

 private:
  CMainDlgFrame* m_frame = nullptr;
  CAudioCollect& m_audio;
  QComboBox* m_combo = nullptr;  // owned by the frame's widget tree
  std::function<void()> m_saveHistory;
  std::function<void(int)> m_storeIsSendAudio;
};
