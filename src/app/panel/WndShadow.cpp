/*
 * Keeps a click-through layered window behind a top-level widget and follows that widget through
 * an event filter. CreateShadow records the pair in g_ShadowRegistry, sets the status bits from
 * the parent's current state and installs the filter. From then on the filter reacts to Paint,
 * Move, Resize, WindowStateChange, Hide and Show, and never consumes them. The pixels come from
 * BuildShadowAlpha applied to the spans of the parent's mask. Visible() reads only kShadowVisible,
 * so the setters redraw at once only while the shadow is on screen, and otherwise the new values
 * apply at the next UpdateShadow.
 */
#include "app/panel/WndShadow.h"

#include <QEvent>
#include <QImage>
#include <QWidget>
#include <cstring>

#include "app/ui/UiApp.h"
#include "app/ui/UiLayeredWindow.h"

// Holds one entry per parent; calling CreateShadow again for the same parent overwrites the entry.
std::map<const QWidget*, CWndShadow*> g_ShadowRegistry;

namespace {

bool g_classRegistered = false;

}  // namespace

CWndShadow::CWndShadow() {
  // These defaults are the same values as ShadowParams' member initialisers.
  m_params.darkness = 150;
  m_params.sharpness = 5;
  m_params.size = 0;
  m_params.xOffset = 5;
  m_params.yOffset = 5;
  m_params.colour = 0;
}

CWndShadow::~CWndShadow() {
  if (m_parent) {
    m_parent->removeEventFilter(this);
    g_ShadowRegistry.erase(m_parent);
  }
  // If the parent's destroyed handler has already deleted the shadow window, the QPointer is null
  // and this delete does nothing.
  delete m_hWnd.data();
}

bool CWndShadow::RegisterShadowClass() {
  // Returns true only on the first successful call; the flag is never reset.
  if (g_classRegistered || !ui::LayeredWindowsAvailable()) return false;
  g_classRegistered = true;
  return true;
}

ui::CUiLayeredWindow* CWndShadow::ShadowWindow() const { return m_hWnd.data(); }

QWidget* CWndShadow::Parent() const { return m_parent.data(); }

void CWndShadow::SetParamsDirect(int size, int xOffset, int yOffset) {
  m_params.size = size;
  m_params.xOffset = xOffset;
  m_params.yOffset = yOffset;
}

void CWndShadow::CreateShadow(QWidget* parent) {
  // An early return leaves m_status at 0, so FollowSizeChange and the Show handling do nothing
  // afterwards.
  if (!ui::LayeredWindowsAvailable() || parent == nullptr) return;
  g_ShadowRegistry[parent] = this;
  m_parent = parent;
  // The shadow belongs to no widget tree: it must not hide with the
  // parent's children, and it goes when the parent is destroyed (below).
  m_hWnd = new ui::CUiLayeredWindow(nullptr, /*clickThrough=*/true, /*stayOnTop=*/false);
  m_hWnd->setObjectName(QStringLiteral("VintaShadowWnd"));
  // After this handler runs, m_hWnd reads null, so every later method returns early. The
  // connection has this object as its context, so it ends when the shadow object is destroyed
  // first.
  connect(parent, &QObject::destroyed, this, [this, parent]() {
    delete m_hWnd.data();
    g_ShadowRegistry.erase(parent);
  });

  // A hidden parent leaves only kEnabled set, and the shadow appears on the first Show event. A
  // minimised or maximised parent is visible, but its shadow stays hidden.
  if (!parent->isVisible()) {
    m_status = kEnabled;
  } else if (parent->isMinimized() || parent->isMaximized()) {
    m_status = kEnabled | kParentVisible;
  } else {
    m_status = kEnabled | kShadowVisible | kParentVisible;
    UpdateShadow();
    m_hWnd->show();
    // lower() moves the shadow window to the bottom of the stacking order, which puts it behind
    // the parent.
    m_hWnd->lower();
  }
  // This is the baseline that FollowSizeChange compares against to tell growth from shrinking.
  m_lastSize = parent->size();
  parent->installEventFilter(this);
}

void CWndShadow::UpdateShadow() {
  if (!m_hWnd || !m_parent) return;
  const QRect r = m_parent->frameGeometry();
  const int w = r.width();
  const int h = r.height();
  // A parent without a mask is its whole rectangle.
  const QRegion mask = m_parent->mask();
  std::vector<ShadowSpan> spans;
  if (mask.isEmpty()) {
    // Without a mask every row is the full span [0, w).
    spans.assign(static_cast<size_t>(h), ShadowSpan{0, w});
  } else {
    spans = ShadowSpansOf(w, h, [&mask](int x, int y) { return mask.contains(QPoint(x, y)); });
  }
  std::vector<uint32_t> pixels;
  BuildShadowAlpha(w, h, spans, m_params, &pixels);
  const int w2 = ShadowImageWidth(w, m_params);
  const int h2 = ShadowImageHeight(h, m_params);
  // The image can be empty when size is at most minus half a side; for example, w = 10 with size
  // -5 gives w2 = 0, and nothing is drawn.
  if (w2 <= 0 || h2 <= 0) return;
  QImage image(w2, h2, QImage::Format_ARGB32_Premultiplied);
  // The rows are copied one at a time because the pixel buffer is packed w2 wide, while QImage
  // scan lines may carry padding.
  for (int y = 0; y < h2; ++y) {
    std::memcpy(image.scanLine(y), pixels.data() + static_cast<size_t>(y) * w2,
                static_cast<size_t>(w2) * 4);
  }
  // With size 0 and offsets (5, 5), the image sits at the frame corner plus (5, 5). With size 3 it
  // sits at plus (2, 2), and the three extra pixels per side are spread around the window.
  const QPoint at = r.topLeft() + QPoint(m_params.xOffset - m_params.size,
                                         m_params.yOffset - m_params.size);
  m_hWnd->UpdateLayered(image, at, 255);
}

void CWndShadow::MoveToParent() {
  if (!m_hWnd || !m_parent) return;
  m_hWnd->move(m_parent->frameGeometry().topLeft() +
               QPoint(m_params.xOffset - m_params.size, m_params.yOffset - m_params.size));
}

void CWndShadow::FollowSizeChange() {
  if (!m_hWnd || !m_parent || !(m_status & kEnabled)) return;
  if (m_parent->isMinimized() || m_parent->isMaximized()) {
    m_hWnd->hide();
    m_status &= static_cast<uint8_t>(~kShadowVisible);
    m_lastSize = m_parent->size();
    return;
  }
  if (m_parent->isVisible()) {
    const QSize size = m_parent->size();
    // Growing, for example from 490x100 to 490x315, defers the redraw to the next Paint event;
    // shrinking redraws at once.
    if (size.width() > m_lastSize.width() || size.height() > m_lastSize.height()) {
      m_updatePending = true;  // drawn at the parent's next paint
    } else {
      UpdateShadow();
    }
    // This branch shows the shadow again after the parent leaves the minimised or maximised state.
    if (!Visible()) {
      m_hWnd->show();
      m_hWnd->lower();
      m_status |= kShadowVisible;
    }
  }
  m_lastSize = m_parent->size();
}

bool CWndShadow::eventFilter(QObject* watched, QEvent* event) {
  if (watched != m_parent || !m_hWnd) return false;
  switch (event->type()) {
    case QEvent::Paint:
      if (m_updatePending) {
        UpdateShadow();
        m_updatePending = false;
      }
      break;
    case QEvent::Move:
      // A move changes only the position, not the shape, so the window is moved without a redraw.
      if (Visible()) MoveToParent();
      break;
    case QEvent::Resize:
    case QEvent::WindowStateChange:
      FollowSizeChange();
      break;
    case QEvent::Hide:
      if (m_status & kEnabled) {
        m_hWnd->hide();
        // Clearing both bits lets the next Show event pass its check.
        m_status &= static_cast<uint8_t>(~(kShadowVisible | kParentVisible));
      }
      break;
    case QEvent::Show:
      // The window is moved and shown at once with its old pixels, and the redraw waits for the
      // parent's next paint.
      if ((m_status & kEnabled) && !(m_status & kParentVisible)) {
        m_updatePending = true;
        MoveToParent();
        m_hWnd->show();
        m_hWnd->lower();
        m_status |= kShadowVisible | kParentVisible;
      }
      break;
    default:
      break;
  }
  return false;  // the parent handles every event as before
}

bool CWndShadow::SetSize(int size) {
  // Rejected values leave the old setting in place.
  if (size < -20) return false;
  m_params.size = size;
  if (Visible()) UpdateShadow();
  return true;
}

bool CWndShadow::SetSharpness(int sharpness) {
  if (sharpness < 0 || sharpness > 20) return false;
  m_params.sharpness = sharpness;
  if (Visible()) UpdateShadow();
  return true;
}

bool CWndShadow::SetDarkness(int darkness) {
  if (darkness < 0 || darkness > 255) return false;
  m_params.darkness = darkness;
  if (Visible()) UpdateShadow();
  return true;
}

bool CWndShadow::SetPosition(int x, int y) {
  // The y offset has the same bound as the x offset.
  if (x < -20 || y < -20) return false;
  m_params.xOffset = x;
  m_params.yOffset = y;
  if (Visible()) UpdateShadow();
  return true;
}

// Any value is accepted; PreMultiplyColor uses only the low 24 bits.
bool CWndShadow::SetColor(uint32_t colour) {
  m_params.colour = colour;
  if (Visible()) UpdateShadow();
  return true;
}
