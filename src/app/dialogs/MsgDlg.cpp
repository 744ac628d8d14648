/*
 * Implements the message box. SetContent stores the text, the title and the normalised type.
 * DoModal runs OnInitDialog, which places the widgets, shows the buttons that MsgDlg_ButtonsFor
 * picks for the type and dresses them from kFaces, and then runs exec(). Each button ends the
 * modal loop with done(1) or done(2), and DoModal maps any other exec result to Cancel. ShowMsgDlg
 * wraps a box that lives on the stack for one call.
 */
#include "app/dialogs/MsgDlg.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

#include "app/panel/MainDuiTable.h"
#include "app/ui/UiFrame.h"
#include "app/ui/UiResources.h"

namespace {

// Button faces by picture number: the text and the style class.
struct Face {
  int id;
  const char* text;
  const char* skin;
};
// 174 and 177 share the same text but differ in style class. Each id appears once, so ApplyFace
// stops at the first match.
const Face kFaces[] = {
    {174, "确定", "primary"}, {177, "确定", "primary"}, {173, "取消", "plain"},
    {176, "确定", "warning"}, {175, "取消", "plain"},
};

const char* const kStyle =
    "QLabel#msgText { color: #1F2D3D; font-size: 13px; }"
    "QPushButton { border: none; border-radius: 4px; font-size: 12px; }"
    "QPushButton[skin=\"primary\"] { color: #FFFFFF; background: qlineargradient(x1:0, y1:0, "
    "x2:0, y2:1, stop:0 #3C9AD0, stop:1 #2679AC); }"
    "QPushButton[skin=\"primary\"]:hover { background: #3592C8; }"
    "QPushButton[skin=\"warning\"] { color: #FFFFFF; background: qlineargradient(x1:0, y1:0, "
    "x2:0, y2:1, stop:0 #F59A4C, stop:1 #DB7426); }"
    "QPushButton[skin=\"warning\"]:hover { background: #EB8838; }"
    "QPushButton[skin=\"plain\"] { color: #3A4A5E; background: #FFFFFF; border: 1px solid #C6D2E1; }"
    "QPushButton[skin=\"plain\"]:hover { background: #F0F5FB; }"
    "QPushButton#msgClose { background: transparent; }"
    "QPushButton#msgClose:hover { background: rgba(255, 255, 255, 0.25); }";

constexpr int kBandHeight = 42;

// This is a linear search. An id with no entry, such as the 0 that MsgDlg_ButtonsFor gives a
// hidden button, leaves the text and the style unchanged.
void ApplyFace(QPushButton* button, int faceId) {
  for (const Face& f : kFaces) {
    if (f.id == faceId) {
      button->setText(QString::fromUtf8(f.text));
      // The "skin" property is what the QPushButton[skin="..."] selectors in kStyle match on.
      button->setProperty("skin", QLatin1String(f.skin));
      // The style sheet matches the property only after a new polish.
      button->style()->unpolish(button);
      button->style()->polish(button);
      return;
    }
  }
}

}  // namespace

CMsgDlg::CMsgDlg(QWidget* parent) : QDialog(parent) {
  ui::InitResources();
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setModal(true);
  setStyleSheet(QLatin1String(kStyle));
  m_btnClose = new QPushButton(this);
  m_btnClose->setObjectName(QStringLiteral("msgClose"));
  m_btnOk = new QPushButton(this);
  m_btnSingle = new QPushButton(this);
  m_btnCancel = new QPushButton(this);
  // With no focus and autoDefault off, none of these buttons becomes a default button that Enter
  // would press.
  for (QPushButton* b : {m_btnClose, m_btnOk, m_btnSingle, m_btnCancel}) {
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
  }
  m_text = new QLabel(this);
  m_text->setObjectName(QStringLiteral("msgText"));
  m_text->setAlignment(Qt::AlignCenter);
  m_text->setWordWrap(true);
  connect(m_btnClose, &QPushButton::clicked, this, [this]() { OnCloseButton(); });
  connect(m_btnSingle, &QPushButton::clicked, this, [this]() { OnSingleButton(); });
  connect(m_btnOk, &QPushButton::clicked, this, [this]() { done(kMsgResultOk); });
  connect(m_btnCancel, &QPushButton::clicked, this, [this]() { done(kMsgResultCancel); });
  m_frame = new ui::CUiFrame(this, [](const QRect& w, const QPoint& p) {
    return Dialog_InTitleZone(UiRect{w.left(), w.top(), w.right() + 1, w.bottom() + 1}, p.x(),
                              p.y());
  });
}

CMsgDlg::~CMsgDlg() = default;

void CMsgDlg::SetContent(const QString& text, const QString& title, int type) {
  m_strText = text;
  m_strTitle = title;
  // The type is normalised on entry, so Type() reports only 0..2; a type of 7 is stored as 0.
  m_nType = MsgDlg_NormaliseType(type);
  setWindowTitle(title);
}

QPushButton* CMsgDlg::Button(int controlId) const {
  switch (controlId) {
    case kMsgIdOk:
      return m_btnOk;
    case kMsgIdCancel:
      return m_btnCancel;
    case kMsgIdSingle:
      return m_btnSingle;
    case kMsgIdClose:
      return m_btnClose;
    default:
      return nullptr;
  }
}

void CMsgDlg::OnInitDialog() {
  setFixedSize(kMsgWidth, kMsgHeight);
  m_btnClose->setGeometry(kMsgCloseX, kMsgCloseY, kMsgCloseSize, kMsgCloseSize);
  m_btnClose->setIcon(ui::ResourceIcon(kMsgCloseFace));
  m_btnClose->setIconSize(QSize(kMsgCloseSize, kMsgCloseSize));
  // The label reaches 10 pixels above and below the nominal text rectangle (y 55, height 50),
  // which gives wrapped lines room.
  m_text->setGeometry(kMsgTextX, kMsgTextY - 10, kMsgTextW, kMsgTextH + 20);
  m_text->setText(m_strText);
  m_btnOk->setGeometry(kMsgOkX, kMsgButtonY, kMsgButtonW, kMsgButtonH);
  m_btnCancel->setGeometry(kMsgCancelX, kMsgButtonY, kMsgButtonW, kMsgButtonH);
  m_btnSingle->setGeometry(kMsgSingleX, kMsgButtonY, kMsgButtonW, kMsgButtonH);
  // For example, type 1 hides the single button and shows OK with face 177 (确定, primary) and
  // Cancel with face 173 (取消, plain).
  const MsgDlgButtons buttons = MsgDlg_ButtonsFor(m_nType);
  m_btnSingle->setVisible(buttons.single);
  m_btnOk->setVisible(buttons.okCancel);
  m_btnCancel->setVisible(buttons.okCancel);
  if (buttons.single) ApplyFace(m_btnSingle, buttons.singleFace);
  if (buttons.okCancel) {
    ApplyFace(m_btnOk, buttons.okFace);
    ApplyFace(m_btnCancel, buttons.cancelFace);
  }
  m_frame->ApplyMask();
  m_frame->Centre();
}

void CMsgDlg::OnCloseButton() { done(kMsgResultCancel); }

void CMsgDlg::OnSingleButton() { done(kMsgResultOk); }

int CMsgDlg::DoModal() {
  OnInitDialog();
  const int result = exec();
  // exec() can also return other values, such as 0 after reject(); every value except 1 becomes
  // kMsgResultCancel (2).
  return result == kMsgResultOk ? kMsgResultOk : kMsgResultCancel;
}

void CMsgDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0xFF, 0xFF, 0xFF));
  // The gradient runs horizontally across the full width, and only the top kBandHeight (42) pixels
  // are filled with it.
  QLinearGradient band(0, 0, width(), 0);
  band.setColorAt(0, QColor(49, 144, 192));
  band.setColorAt(1, QColor(43, 127, 208));
  p.fillRect(0, 0, width(), kBandHeight, band);
  p.drawPixmap(0, 0, ui::ResourcePixmap(kMsgCornerPicture));
  p.setPen(QColor(0xD5, 0xDE, 0xE8));
  // A 1-pixel pen draws a rectangle one pixel wider and taller than its QRect, so the -1
  // adjustment keeps the outline inside the widget.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

int ShowMsgDlg(const char* text, const char* title, int type) {
  CMsgDlg dlg;
  // Null pointers become empty strings before conversion.
  dlg.SetContent(QString::fromUtf8(text ? text : ""), QString::fromUtf8(title ? title : ""),
                 type);
  return dlg.DoModal();
}

void ShowTopmostWithoutActivating(QWidget* window) {
  if (window == nullptr) return;
  // setWindowFlag on a shown window hides it, so the geometry is read first, set again and
  // followed by show().
  const QRect geometry = window->geometry();
  window->setAttribute(Qt::WA_ShowWithoutActivating);
  window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  window->setGeometry(geometry);
  window->show();
}
