/*
 * Implements the view port on the main frame and its panel. The frame is attached after
 * construction; until Attach runs, every call does nothing or answers empty. ApplyPanel drives the
 * panel's controls from a table with one row per PanelTransition. Timers, window state, dialogs,
 * the float ball and the tray icon go to the frame. The history and IsSendAudio calls go through
 * callbacks and are skipped while unset.
 */
#include "app/OrvellDlgView.h"

#include <QComboBox>
#include <cstdint>
#include <iterator>

#include "app/capture/AudioStateTimers.h"
#include "app/dialogs/AboutDlg.h"
#include "app/dialogs/MsgDlg.h"
#include "app/dialogs/SetDlg.h"
#include "app/panel/MainDlgFrame.h"
#include "app/panel/MainDui.h"
#include "app/ui/UiTimers.h"

namespace {

// What a panel transition does to a control; kKeep leaves it as it is.
enum : int8_t { kKeep = -1, kOff = 0, kOn = 1 };

// Each field holds kOn, kOff or kKeep, in the order the kPanelRows initialisers list them.
struct PanelRow {
  int8_t start, stop, search;  // shown
  int8_t expand;               // optExpand selected
  int8_t connectEnabled, connectShown, disconnectShown;
  int8_t addressEnabled;       // the address combo and editPass
};

// One row per PanelTransition, in its order (the table in OrvellDlgPorts.h).
constexpr PanelRow kPanelRows[] = {
    /* kPanelInit       */ {kOff, kOff, kOff, kKeep, kKeep, kKeep, kKeep, kKeep},
    /* kPanelConnecting */ {kKeep, kKeep, kKeep, kKeep, kOff, kKeep, kKeep, kOff},
    /* kPanelConnected  */ {kOn, kOff, kOff, kOn, kKeep, kOff, kOn, kKeep},
    /* kPanelGiveUp     */ {kOff, kOff, kOff, kOff, kOn, kOn, kOff, kOn},
    /* kPanelSending    */ {kOff, kOn, kOn, kKeep, kKeep, kKeep, kKeep, kKeep},
    /* kPanelSendStop   */ {kOn, kOff, kOff, kKeep, kKeep, kKeep, kKeep, kKeep},
    /* kPanelHangup     */ {kOff, kOff, kOff, kKeep, kOn, kOn, kOff, kOn},
};

// A skin may lack a control: the steps for it are skipped.
void Show(ui::CUiControl* c, int8_t visible) {
  if (c != nullptr && visible != kKeep) c->SetVisible(visible == kOn);
}
void Enable(ui::CUiControl* c, int8_t enabled) {
  if (c != nullptr && enabled != kKeep) c->SetEnabled(enabled == kOn);
}
void Select(ui::CUiControl* c, int8_t selected) {
  if (c != nullptr && selected != kKeep) c->Selected(selected == kOn);
}

}  // namespace

COrvellDlgView::COrvellDlgView(CAudioCollect& audio) : m_audio(audio) {}

void COrvellDlgView::Attach(CMainDlgFrame& frame) {
  m_frame = &frame;
  // The frame is the combo's Qt parent and deletes it with itself, which is why the destructor is
  // the default.
  m_combo = new QComboBox(&frame);
  m_combo->setObjectName(QStringLiteral("comboRemote"));
  m_combo->setEditable(true);
  m_combo->setGeometry(kAddressComboX, kAddressComboY, kAddressComboWidth, kAddressComboHeight);
  m_combo->show();
  // Raised so it stays above the frame's other children drawn in the same area.
  m_combo->raise();
}

COrvellDlgView::~COrvellDlgView() = default;

std::string COrvellDlgView::AddressText() {
  return m_combo != nullptr ? m_combo->currentText().toStdString() : std::string();
}

void COrvellDlgView::ApplyPanel(PanelTransition transition) {
  // No frame or an out-of-range transition leaves the panel as it is. For kPanelGiveUp (3): start,
  // stop and search are hidden, and optExpand is unselected. Connect is enabled and shown,
  // disconnect is hidden, and the combo and editPass are enabled.
  if (m_frame == nullptr || transition < 0 || transition >= static_cast<int>(std::size(kPanelRows))) return;
  const PanelRow& row = kPanelRows[transition];
  CMainDui& p = m_frame->Panel();
  Show(p.m_pBtnStart, row.start);
  Show(p.m_pBtnStop, row.stop);
  Show(p.m_pBtnSearch, row.search);
  Select(p.m_pOptExpand, row.expand);
  Enable(p.m_pBtnConnect, row.connectEnabled);
  Show(p.m_pBtnConnect, row.connectShown);
  Show(p.m_pBtnDisConnect, row.disconnectShown);
  // The combo is a Qt widget, not a panel control, so it is set directly. It needs no null check
  // because m_frame is set only by Attach, which also creates the combo.
  if (row.addressEnabled != kKeep) m_combo->setEnabled(row.addressEnabled == kOn);
  Enable(p.m_pEditPass, row.addressEnabled);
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
  // The timer id chooses between the microphone picture and the level bar, which are drawn from
  // the sound capture's state.
  if (m_frame != nullptr) OnAudioStateTimer(timerId, m_frame->Panel().PaintManager(), m_audio);
}

void COrvellDlgView::RunAboutDialog() {
  CAboutDlg dlg;
  dlg.DoModal();
}

void COrvellDlgView::RunSettingsDialog(const int* callState) {
  CSetDlg dlg;
  // The dialog gets the controller's state through a pointer, so it sees changes made while it is
  // open.
  dlg.m_pCallState = callState;
  dlg.DoModal();
}

void COrvellDlgView::ConfirmExit() {
  if (m_frame != nullptr) m_frame->OnTrayExit();
}

void COrvellDlgView::SaveCallHistory() {
  // Without a callback the typed address is not stored.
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
