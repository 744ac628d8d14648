#include "app/OrvellDlgView.h"

#include <QComboBox>

#include "app/capture/AudioStateTimers.h"
#include "app/dialogs/AboutDlg.h"
#include "app/dialogs/MsgDlg.h"
#include "app/dialogs/SetDlg.h"
#include "app/panel/MainDlgFrame.h"
#include "app/panel/MainDui.h"
#include "app/ui/UiTimers.h"

namespace {

// A skin may lack a control: the steps for it are skipped.
void Show(ui::CUiControl* c, bool visible) {
  if (c != nullptr) c->SetVisible(visible);
}
void Enable(ui::CUiControl* c, bool enabled) {
  if (c != nullptr) c->SetEnabled(enabled);
}
void Select(ui::CUiControl* c, bool selected) {
  if (c != nullptr) c->Selected(selected);
}

}  // namespace

COrvellDlgView::COrvellDlgView(CAudioCollect& audio) : m_audio(audio) {}

void COrvellDlgView::Attach(CMainDlgFrame& frame) {
  m_frame = &frame;
  m_combo = new QComboBox(&frame);
  m_combo->setObjectName(QStringLiteral("comboRemote"));
  m_combo->setEditable(true);
  m_combo->setGeometry(kAddressComboX, kAddressComboY, kAddressComboWidth, kAddressComboHeight);
  m_combo->show();
  m_combo->raise();
}

COrvellDlgView::~COrvellDlgView() = default;

std::string COrvellDlgView::AddressText() {
  return m_combo != nullptr ? m_combo->currentText().toStdString() : std::string();
}

void COrvellDlgView::ApplyPanel(PanelTransition transition) {
  if (m_frame == nullptr) return;
  CMainDui& p = m_frame->Panel();
  switch (transition) {
    case kPanelInit:
      Show(p.m_pBtnStart, false);
      Show(p.m_pBtnStop, false);
      Show(p.m_pBtnSearch, false);
      break;
    case kPanelConnecting:
      Enable(p.m_pBtnConnect, false);
      m_combo->setEnabled(false);
      Enable(p.m_pEditPass, false);
      break;
    case kPanelConnected:
      Show(p.m_pBtnStart, true);
      Show(p.m_pBtnStop, false);
      Show(p.m_pBtnSearch, false);
      Select(p.m_pOptExpand, true);
      Show(p.m_pBtnConnect, false);
      Show(p.m_pBtnDisConnect, true);
      break;
    case kPanelGiveUp:
      Show(p.m_pBtnStart, false);
      Show(p.m_pBtnStop, false);
      Show(p.m_pBtnSearch, false);
      Select(p.m_pOptExpand, false);
      Enable(p.m_pBtnConnect, true);
      Show(p.m_pBtnConnect, true);
      Show(p.m_pBtnDisConnect, false);
      m_combo->setEnabled(true);
      Enable(p.m_pEditPass, true);
      break;
    case kPanelSending:
      Show(p.m_pBtnStart, false);
      Show(p.m_pBtnStop, true);
      Show(p.m_pBtnSearch, true);
      break;
    case kPanelSendStop:
      Show(p.m_pBtnStart, true);
      Show(p.m_pBtnStop, false);
      Show(p.m_pBtnSearch, false);
      break;
    case kPanelHangup:
      Show(p.m_pBtnStart, false);
      Show(p.m_pBtnStop, false);
      Show(p.m_pBtnSearch, false);
      Enable(p.m_pBtnConnect, true);
      Show(p.m_pBtnConnect, true);
      Show(p.m_pBtnDisConnect, false);
      m_combo->setEnabled(true);
      Enable(p.m_pEditPass, true);
      break;
  }
}

void COrvellDlgView::ShowMsg(const std::string& text) { ShowMsgDlg(text.c_str(), "提示", 0); }

void COrvellDlgView::SetTimer(int id, int periodMs) {
  if (m_frame != nullptr) m_frame->Timers().SetTimer(id, periodMs);
}

void COrvellDlgView::KillTimer(int id) {
  if (m_frame != nullptr) m_frame->Timers().KillTimer(id);
}

void COrvellDlgView::HideMain() {
  if (m_frame != nullptr) m_frame->HideWindow();
}

void COrvellDlgView::MinimiseMain() {
  if (m_frame != nullptr) m_frame->MinimiseWindow();
}

void COrvellDlgView::SetCompact(bool compact) {
  if (m_frame != nullptr) m_frame->SetCompact(compact);
}

void COrvellDlgView::Repaint() {
  if (m_frame != nullptr) m_frame->update();
}

void COrvellDlgView::ShowAudioState(int timerId) {
  if (m_frame != nullptr) OnAudioStateTimer(timerId, m_frame->Panel().PaintManager(), m_audio);
}

void COrvellDlgView::RunAboutDialog() {
  CAboutDlg dlg;
  dlg.DoModal();
}

void COrvellDlgView::RunSettingsDialog(const int* callState) {
  CSetDlg dlg;
  dlg.m_pCallState = callState;
  dlg.DoModal();
}

void COrvellDlgView::ConfirmExit() {
  if (m_frame != nullptr) m_frame->OnTrayExit();
}

void COrvellDlgView::SaveCallHistory() {
  if (m_saveHistory) m_saveHistory();
}

void COrvellDlgView::StoreIsSendAudio(int value) {
  if (m_storeIsSendAudio) m_storeIsSendAudio(value);
}

void COrvellDlgView::DeleteFloatBall() {
  if (m_frame != nullptr) m_frame->DeleteFloatBall();
}

void COrvellDlgView::RemoveTrayIcon() {
  if (m_frame != nullptr) m_frame->RemoveTrayIcon();
}
