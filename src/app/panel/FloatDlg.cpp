/*
 * Drives the floating ball window. The constructor copies the default picture ids, OnCreate loads
 * one image per slot and places the window, and OnInitDialog builds the menu and starts the timer.
 * After that, each tick repaints through OnPaintBall. The controller's state is read through the
 * borrowed pointer on each tick, menu rewrite and command. Menu actions go to IMainDuiCommand, and
 * double clicks or outside closes run the showMain callback.
 */
#include "app/panel/FloatDlg.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <cstdlib>

#include "app/panel/MainDuiTable.h"
#include "app/dialogs/MsgDlg.h"
#include "app/ui/UiApp.h"
#include "app/ui/UiFrame.h"
#include "app/ui/UiMenu.h"
#include "app/ui/UiResources.h"
#include "app/ui/UiTimers.h"
#include "base/zqlog/ZQLog.h"

CFloatDlg::CFloatDlg(IMainDuiCommand* commands, std::function<void()> showMain)
    : ui::CUiLayeredWindow(nullptr, /*clickThrough=*/false, /*stayOnTop=*/true),
      m_commands(commands), m_showMain(std::move(showMain)),
      m_menu(std::make_unique<ui::CUiMenu>()) {
  ui::InitResources();
  // The ids are copied so that SetPictureId can override slots before OnCreate reads them.
  for (int i = 0; i < kBallImageCount; ++i) m_imageIds[static_cast<size_t>(i)] = kBallImageIds[i];
  setWindowTitle(QStringLiteral("悬浮球"));
  setCursor(Qt::PointingHandCursor);
  m_timers = new ui::CUiTimerSet(
      [this](int id) {
        if (id == kBallTimerId) OnPaintBall();
      },
      this);
  // The whole ball is its drag zone; Enter and Esc do nothing.
  m_frame = new ui::CUiFrame(this, [](const QRect&, const QPoint&) { return true; }, 0);
}

CFloatDlg::~CFloatDlg() = default;

void CFloatDlg::SetPictureId(int slot, int resourceId) {
  if (slot >= 0 && slot < kBallImageCount) m_imageIds[static_cast<size_t>(slot)] = resourceId;
}

void CFloatDlg::OnCreate() {
  if (!ui::LayeredWindowsAvailable()) {
    ShowMsgDlg("User32.dll ERROR!", kMsgTitle, 0);
    std::exit(0);
  }
  // The size is taken before the loop because LoadPngResource scales each picture to m_ballSize
  // once that size is non-empty.
  m_ballSize = ui::ResourceSize(kBallSizeImageId);
  for (int i = 0; i < kBallImageCount; ++i) {
    QImage image;
    const int id = m_imageIds[static_cast<size_t>(i)];
    // A missing picture leaves a null image in its slot, and ShowSlot draws a clear ball for it.
    if (LoadPngResource(id, &image) == 0) LOGF_INFO("ball picture %d missing", id);
    m_images[static_cast<size_t>(i)] = image;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
  const UiPoint at = FloatBall_Place(area.width(), area.height(), m_ballSize.width());
  // Place returns offsets within the screen. Adding the area's origin keeps the ball on the
  // primary screen when that screen is not at the desktop origin.
  setGeometry(area.x() + at.x, area.y() + at.y, m_ballSize.width(), m_ballSize.height());
}

int CFloatDlg::LoadPngResource(int id, QImage* out) const {
  const qreal dpr = devicePixelRatioF();
  const QSize size = m_ballSize.isEmpty() ? ui::ResourceSize(id) : m_ballSize;
  *out = ui::ResourceImage(id, size * dpr);
  if (out->isNull()) return 0;
  out->setDevicePixelRatio(dpr);
  return 1;
}

void CFloatDlg::OnInitDialog() {
  // These idle items fix the item count and the exit item. RewriteMenu replaces the first two
  // before each showing.
  const BallMenu m = FloatBall_MenuFor(kCallIdle);
  for (const MenuItemSpec& item : m.items) {
    m_menu->AppendItem(item.id, QString::fromUtf8(item.text), item.bitmapId, item.enabled);
  }
  m_timers->SetTimer(kBallTimerId, kBallFrameMs);
}

bool CFloatDlg::SetCallStatePointer(const int* state) {
  if (state == nullptr) return false;
  m_pCallState = state;
  m_nAlpha = 255;
  return true;
}

void CFloatDlg::SetBallAlpha(int alpha) {
  m_nAlpha = FloatBall_ClampAlpha(alpha);
  // Until the first tick, m_nShownSlot is -1 and would index outside m_images, so nothing is
  // repainted before then.
  if (m_nShownSlot >= 0) ShowSlot();
}

void CFloatDlg::OnPaintBall() {
  // Without a state pointer, a tick neither advances the counter nor draws.
  if (m_pCallState == nullptr) return;
  m_nFrame = FloatBall_NextFrame(m_nFrame);
  m_nShownSlot = FloatBall_ImageSlot(*m_pCallState, m_nFrame);
  ShowSlot();
}

void CFloatDlg::ShowSlot() {
  const QImage& image = m_images[static_cast<size_t>(m_nShownSlot)];
  if (!image.isNull()) {
    UpdateLayered(image, pos(), m_nAlpha);
    return;
  }
  // A missing picture draws nothing: the ball turns clear rather than go on
  // showing the picture of an earlier state.
  const qreal dpr = devicePixelRatioF();
  QImage clear(m_ballSize * dpr, QImage::Format_ARGB32_Premultiplied);
  clear.fill(Qt::transparent);
  clear.setDevicePixelRatio(dpr);
  UpdateLayered(clear, pos(), m_nAlpha);
}

void CFloatDlg::RewriteMenu() {
  const int state = m_pCallState != nullptr ? *m_pCallState : kCallIdle;
  const BallMenu m = FloatBall_MenuFor(state);
  for (int i = 0; i < 2; ++i) {
    const MenuItemSpec& item = m.items[i];
    m_menu->SetItemAt(i, item.id, QString::fromUtf8(item.text), item.bitmapId, item.enabled);
  }
}

void CFloatDlg::OnMenuCommand(int id) {
  const int state = m_pCallState != nullptr ? *m_pCallState : kCallIdle;
  const int action = FloatBall_CommandAction(id, state);
  // Nothing is sent when the action is -1 or there is no receiver.
  if (action >= 0 && m_commands != nullptr) m_commands->OnMainDuiCommand(action);
}

void CFloatDlg::OnRButtonUp(const QPoint& global) {
  RewriteMenu();
  const int chosen = m_menu->Track(global);
  if (chosen != 0) OnMenuCommand(chosen);
}

void CFloatDlg::OnLButtonDblClk() {
  if (m_showMain) m_showMain();
}

void CFloatDlg::closeEvent(QCloseEvent* event) {
  // Closes that the program itself requests go through normally.
  if (!event->spontaneous()) {
    QWidget::closeEvent(event);
    return;
  }
  // Hidden, the ball would leave nothing on screen to come back through
  // while the program goes on sharing; it stays, and the main window shows.
  event->ignore();
  OnLButtonDblClk();
}

void CFloatDlg::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) OnLButtonDblClk();
}

void CFloatDlg::mouseReleaseEvent(QMouseEvent* event) {
  // Only right-button releases are handled here. Left-button drags belong to the frame helper.
  if (event->button() == Qt::RightButton) OnRButtonUp(event->globalPosition().toPoint());
}
