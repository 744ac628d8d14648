// A soft drop shadow for a borderless top-level window.
//
// The shadow is a separate click-through layered window, slightly larger
// than its parent and placed behind it, whose pixels come from the
// parent's window mask (WndShadowAlpha.h). Once created it follows the
// parent: it moves with it, is redrawn when the parent changes size
// (growing sizes at the parent's next paint), hides while the parent is
// hidden, minimised or maximised, and goes with the parent.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>
#include <cstdint>
#include <map>

#include "app/panel/WndShadowAlpha.h"

class QWidget;
namespace ui {
class CUiLayeredWindow;
}

class CWndShadow;
// Every shadowed parent and its shadow; the parent's events find their
// shadow here.
extern std::map<const QWidget*, CWndShadow*> g_ShadowRegistry;

class CWndShadow : public QObject {
  Q_OBJECT

 public:
  enum Status : uint8_t {
    kEnabled = 1,
    kShadowVisible = 2,
    kParentVisible = 4,
  };

  CWndShadow();
  ~CWndShadow() override;

  // False when it was registered before or layered windows are not
  // available (then no shadow is ever created).
  static bool RegisterShadowClass();

  // Creates the shadow window for `parent` and starts following it.
  void CreateShadow(QWidget* parent);
  // Renders the pixels for the parent's current shape and shows them.
  void UpdateShadow();

  bool SetSize(int size);            // false below -20
  bool SetSharpness(int sharpness);  // false outside 0..20
  bool SetDarkness(int darkness);    // false outside 0..255
  bool SetPosition(int x, int y);    // false for x or y below -20
  bool SetColor(uint32_t colour);    // 0x00RRGGBB

  const ShadowParams& Params() const { return m_params; }
  // Sets size and offset directly, as the main window does before
  // creating the shadow.
  void SetParamsDirect(int size, int xOffset, int yOffset);
  uint8_t StatusFlags() const { return m_status; }
  bool UpdatePending() const { return m_updatePending; }
  ui::CUiLayeredWindow* ShadowWindow() const;
  QWidget* Parent() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FollowSizeChange();
  void MoveToParent();
  bool Visible() const { return (m_status & kShadowVisible) != 0; }

  QPointer<ui::CUiLayeredWindow> m_hWnd;
  QPointer<QWidget> m_parent;
  uint8_t m_status = 0;
  ShadowParams m_params;
  QSize m_lastSize;
  bool m_updatePending = false;
};
