/*
 * Settings dialog with three combo boxes for bandwidth, frame rate and sound source. The combo
 * boxes stay disabled until the Modify button is pressed. DoModal runs OnInitDialog, which lays
 * out the box and starts a timer. The timer's first tick loads the saved choices from the module
 * ini path through SetDlg_LoadSelection. Each press of the Modify button goes through
 * SetDlg_ModifyStep, which, from the current caption and m_pCallState, refuses with a message,
 * enables editing, or disables editing and saves with SetDlg_Save, then reports the result in a
 * message box.
 */
#include "app/dialogs/SetDlg.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>

#include "app/panel/MainDuiTable.h"
#include "app/dialogs/MsgDlg.h"
#include "app/ui/UiFrame.h"
#include "app/ui/UiResources.h"
#include "app/ui/UiTimers.h"
#include "base/ZQPath.h"

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 290;
constexpr int kTitleHeight = 42;
const QColor kBody(126, 190, 216);
const QColor kStrip(49, 144, 192);

const char* const kStyle =
    "QLabel { color: #000000; font-size: 13px; }"
    "QLabel#title { color: #FFFFFF; font-size: 15px; font-weight: 600; }"
    "QComboBox { border: 1px solid #5AA3C9; border-radius: 4px; padding: 0 8px; background: "
    "#FFFFFF; color: #1F2D3D; font-size: 13px; }"
    "QComboBox:disabled { background: #E4F1F7; color: #4F6B7D; border-color: #9CCBE1; }"
    "QComboBox::drop-down { border: none; width: 22px; }"
    "QComboBox::down-arrow { image: url(:/orvell/skin/combo_arrow.svg); width: 10px; height: 10px; }"
    "QComboBox::down-arrow:disabled { image: none; }"
    "QPushButton#modify { color: #FFFFFF; font-size: 13px; border: none; border-radius: 5px; "
    "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #3A9BD0, stop:1 #2479AA); }"
    "QPushButton#modify:hover { background: #2F8CC2; }"
    "QPushButton#close { border: none; border-radius: 3px; background: transparent; }"
    "QPushButton#close:hover { background: rgba(255, 255, 255, 0.25); }";

QLabel* FieldLabel(const char* text, int y, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setGeometry(140, y, 80, 28);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

}  // namespace

CSetDlg::CSetDlg(QWidget* parent) : QDialog(parent) {
  ui::InitResources();
  // The path is fetched once, into a zero-filled buffer of kZQModuleIniPathBytes, and stored in
  // m_iniPath. LoadSettings and SaveSettings both read the stored path.
  char ini[kZQModuleIniPathBytes] = {0};
  m_iniPath = ZQ_GetModuleIniPath(ini);
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setModal(true);
  setWindowTitle(QStringLiteral("设置"));
  setStyleSheet(QLatin1String(kStyle));

  m_title = new QLabel(QStringLiteral("设置"), this);  // static 1022
  m_title->setObjectName(QStringLiteral("title"));
  m_title->setGeometry(44, 0, 120, kTitleHeight);
  m_btnClose = new QPushButton(this);  // 1008
  m_btnClose->setObjectName(QStringLiteral("close"));
  m_picture = new QLabel(this);  // 1017
  m_picture->setGeometry(26, 74, 96, 96);

  FieldLabel("带宽(kbps)：", 66, this);
  m_cboBandwidth = new QComboBox(this);  // 1011
  m_cboBandwidth->setGeometry(228, 66, 140, 28);
  FieldLabel("帧率(fps)：", 108, this);
  m_cboFrameRate = new QComboBox(this);  // 1012
  m_cboFrameRate->setGeometry(228, 108, 140, 28);
  FieldLabel("声音源：", 150, this);
  m_cboSound = new QComboBox(this);  // 1004
  m_cboSound->setGeometry(228, 150, 140, 28);
  // The combo boxes start disabled; only the StartEdit step enables them.
  for (QComboBox* c : {m_cboBandwidth, m_cboFrameRate, m_cboSound}) c->setEnabled(false);

  m_btnModify = new QPushButton(QString::fromUtf8(kCaptionModify), this);  // 1010
  m_btnModify->setObjectName(QStringLiteral("modify"));
  m_btnModify->setGeometry(150, 214, 100, 34);
  m_btnModify->setAutoDefault(false);
  m_btnModify->setCursor(Qt::PointingHandCursor);

  // The gatekeeper choice of the template: kept, unused, not shown.
  m_radio1020 = new QRadioButton(QStringLiteral("使用GK"), this);
  m_radio1021 = new QRadioButton(QStringLiteral("不使用GK"), this);
  m_radio1020->hide();
  m_radio1021->hide();
  // A hidden, disabled frame-rate edit of the template.
  m_editHidden = new QLineEdit(this);  // 1007
  m_editHidden->hide();
  m_editHidden->setEnabled(false);

  // Every timer id goes to OnTimer, which acts only on kSetDlgLoadTimerId.
  m_timers = new ui::CUiTimerSet([this](int id) { OnTimer(id); }, this);
  connect(m_btnClose, &QPushButton::clicked, this, [this]() { OnCloseButton(); });
  connect(m_btnModify, &QPushButton::clicked, this, [this]() { OnModifyClicked(); });
  connect(m_editHidden, &QLineEdit::textChanged, this, [this]() { OnHiddenEditChanged(); });
  m_frame = new ui::CUiFrame(this, [](const QRect& w, const QPoint& p) {
    return Dialog_InTitleZone(UiRect{w.left(), w.top(), w.right() + 1, w.bottom() + 1}, p.x(),
                              p.y());
  });
}

CSetDlg::~CSetDlg() = default;

int CSetDlg::DoModal() {
  OnInitDialog();
  return exec();
}

void CSetDlg::OnInitDialog() {
  setFixedSize(kWidth, kHeight);
  // The close button sits 30 pixels from the right edge: at x 370 for a width of 400.
  m_btnClose->setGeometry(kWidth - 30, 12, 18, 18);
  m_btnClose->setIcon(ui::ResourceIcon(171));
  m_btnClose->setIconSize(QSize(18, 18));
  m_frame->ApplyMask();
  m_frame->Centre();
  m_picture->setPixmap(ui::ResourcePixmap(168));
  m_radio1020->setChecked(true);
  m_radio1021->setChecked(false);
  // The timer can fire only once exec() runs its event loop, so the combo boxes are filled after
  // the box is shown, kSetDlgLoadDelayMs later.
  m_timers->SetTimer(kSetDlgLoadTimerId, kSetDlgLoadDelayMs);
}

void CSetDlg::OnTimer(int id) {
  if (id != kSetDlgLoadTimerId) return;
  // The timer is killed before loading, so the choices load once per OnInitDialog.
  m_timers->KillTimer(id);
  LoadSettings();
}

void CSetDlg::LoadSettings() {
  // The selection holds an index for each combo box, applied after the lists are refilled; clear()
  // first keeps a second load from duplicating the items.
  const SetDlgSelection sel = SetDlg_LoadSelection(m_iniPath.c_str());
  m_cboBandwidth->clear();
  for (const char* c : kBandwidthChoices) m_cboBandwidth->addItem(QString::fromUtf8(c));
  m_cboBandwidth->setCurrentIndex(sel.bandwidth);
  m_cboFrameRate->clear();
  for (const char* c : kFrameRateChoices) m_cboFrameRate->addItem(QString::fromUtf8(c));
  m_cboFrameRate->setCurrentIndex(sel.frameRate);
  m_cboSound->clear();
  // The sound list always has one entry, whatever the ini held.
  m_cboSound->addItem(QString::fromUtf8(kSoundSourceDesktop));
  m_cboSound->setCurrentIndex(sel.soundSource);
}

void CSetDlg::OnModifyClicked() {
  // The button's caption acts as the dialog's state: kCaptionModify leads to editing and
  // kCaptionSave to saving. Changing either caption string therefore changes which step
  // SetDlg_ModifyStep chooses.
  switch (SetDlg_ModifyStep(m_btnModify->text().toStdString(), m_pCallState)) {
    case ModifyStep::Refuse:
      ShowMsgDlg(kRefuseEditText, kMsgTitle, 0);
      return;
    case ModifyStep::StartEdit:
      for (QComboBox* c : {m_cboBandwidth, m_cboFrameRate, m_cboSound}) c->setEnabled(true);
      // The radio buttons are disabled in both the edit and the save step.
      m_radio1020->setEnabled(false);
      m_radio1021->setEnabled(false);
      m_btnModify->setText(QString::fromUtf8(kCaptionSave));
      return;
    case ModifyStep::Save:
      for (QComboBox* c : {m_cboBandwidth, m_cboFrameRate, m_cboSound}) c->setEnabled(false);
      m_radio1020->setEnabled(false);
      m_radio1021->setEnabled(false);
      m_btnModify->setText(QString::fromUtf8(kCaptionModify));
      SaveSettings();
      return;
    case ModifyStep::Nothing:
      return;
  }
}

void CSetDlg::SaveSettings() {
  // Bandwidth and frame rate are saved as the shown text, and the sound source as its list index.
  const int ok = SetDlg_Save(m_iniPath.c_str(), m_cboBandwidth->currentText().toStdString(),
                             m_cboSound->currentIndex(),
                             m_cboFrameRate->currentText().toStdString());
  // A nonzero result from SetDlg_Save shows kSaveOkText; zero shows kSaveFailText. Both go in a
  // one-button box.
  ShowMsgDlg(ok ? kSaveOkText : kSaveFailText, kMsgTitle, 0);
}

void CSetDlg::OnCloseButton() { reject(); }

void CSetDlg::OnHiddenEditChanged() {
  std::string text = m_editHidden->text().toStdString();
  // The text is written back only when SetDlg_LimitEditText reports a change. The setText fires
  // textChanged again, and that second pass finds nothing to change, so the calls stop.
  if (SetDlg_LimitEditText(&text)) m_editHidden->setText(QString::fromStdString(text));
}

void CSetDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int w = width();
  const int h = height();
  p.fillRect(rect(), kBody);
  // The title strip is kTitleHeight (42) pixels high, the left border 2 pixels wide, and the right
  // and bottom borders 3 pixels each.
  p.fillRect(0, 0, w, kTitleHeight, kStrip);  // title strip
  p.fillRect(0, 0, 2, h, kStrip);             // left border
  p.fillRect(w - 3, 0, 3, h, kStrip);         // right border
  p.fillRect(0, h - 3, w, 3, kStrip);         // bottom border
  // The resource picture sits at (12, 9) inside the title strip, to the left of the title label at
  // x 44.
  p.drawPixmap(12, 9, ui::ResourcePixmap(169));
}
