/*
 * Builds the about dialog. The constructor creates the close button, the logo, the name, the
 * subtitle, the product line and the version line, and wires the close button to reject(). DoModal
 * runs OnInitDialog before exec(); OnInitDialog fixes the size, places the widgets, loads their
 * pictures and then lets the frame apply its mask and centre the box. Dragging is left to
 * CUiFrame, which asks AboutDlg_InDragZone whether a point may start a drag. paintEvent draws the
 * background under all the child widgets.
 */
#include "app/dialogs/AboutDlg.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "app/panel/MainDuiTable.h"
#include "app/ui/UiFrame.h"
#include "app/ui/UiResources.h"

const char* const kAboutVersionText = "版本号：v1, 0, 1, 0";
const char* const kAboutProductText = "把桌面画面和电脑声音实时共享到会议终端";

namespace {

constexpr int kWidth = 492;
constexpr int kHeight = 312;

const char* const kStyle =
    "QLabel#name { color: #FFFFFF; font-size: 24px; font-weight: 600; }"
    "QLabel#sub { color: #8FB8E8; font-size: 12px; }"
    "QLabel#static { color: rgb(134, 134, 134); font-size: 13px; }"
    "QPushButton { border: none; border-radius: 3px; background: transparent; }"
    "QPushButton:hover { background: rgba(255, 255, 255, 0.18); }";

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  ui::InitResources();
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setModal(true);
  setWindowTitle(QStringLiteral("关于"));
  setStyleSheet(QLatin1String(kStyle));
  m_btnClose = new QPushButton(this);
  m_btnClose->setAutoDefault(false);
  m_btnClose->setCursor(Qt::PointingHandCursor);
  m_logo = new QLabel(this);
  m_name = new QLabel(QString::fromUtf8(kProgramTitle), this);
  m_name->setObjectName(QStringLiteral("name"));
  auto* sub = new QLabel(QStringLiteral("Screen & Sound Sharing"), this);
  sub->setObjectName(QStringLiteral("sub"));
  // Unlike the other labels, the subtitle gets its place here rather than in OnInitDialog.
  sub->setGeometry(184, 140, 260, 20);
  m_product = new QLabel(QString::fromUtf8(kAboutProductText), this);
  m_product->setObjectName(QStringLiteral("static"));
  m_version = new QLabel(QString::fromUtf8(kAboutVersionText), this);
  m_version->setObjectName(QStringLiteral("static"));
  // The close button only rejects, so exec() and DoModal return QDialog::Rejected (0).
  connect(m_btnClose, &QPushButton::clicked, this, [this]() { reject(); });
  // QRect::right() is left + width - 1, so the +1 gives an exclusive edge; a box at left 0, width
  // 492 passes right 492.
  m_frame = new ui::CUiFrame(this, [](const QRect& w, const QPoint& p) {
    return AboutDlg_InDragZone(UiRect{w.left(), w.top(), w.right() + 1, w.bottom() + 1}, p.x(),
                               p.y());
  });
}

CAboutDlg::~CAboutDlg() = default;

int CAboutDlg::DoModal() {
  // The size, the places and the pictures are set before exec() shows the box.
  OnInitDialog();
  return exec();
}

void CAboutDlg::OnInitDialog() {
  // The size is fixed before ApplyMask and Centre run, which come at the end of this method.
  setFixedSize(kWidth, kHeight);
  m_btnClose->setIcon(ui::ResourceIcon(164));
  m_btnClose->setIconSize(QSize(18, 18));
  m_btnClose->setGeometry(462, 10, 18, 18);
  m_logo->setGeometry(100, 96, 64, 64);
  m_logo->setPixmap(ui::ResourcePixmap(167));
  m_name->setGeometry(184, 100, 280, 36);
  m_product->setGeometry(100, 220, 290, 30);
  m_version->setGeometry(100, 255, 290, 30);
  m_frame->ApplyMask();
  m_frame->Centre();
}

void CAboutDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(40, 40, 40));
  // The resource picture is drawn at the top-left over the dark fill; the fill shows wherever the
  // picture does not reach.
  p.drawPixmap(0, 0, ui::ResourcePixmap(170));
}
