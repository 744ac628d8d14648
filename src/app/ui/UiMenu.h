// A pop-up menu whose items carry numbers, texts, pictures and an enabled
// state. Track shows it at a screen point and returns the number of the
// chosen item, or 0 when the menu was dismissed.
#pragma once

#include <QMenu>
#include <QPoint>
#include <QString>
#include <memory>
#include <vector>

namespace ui {

struct UiMenuItem {
  int id;  // 0 for a separator
  QString text;
  int bitmapId;
  bool enabled;
};

class CUiMenu {
 public:
  CUiMenu();
  ~CUiMenu();

  void AppendItem(int id, const QString& text, int bitmapId = 0, bool enabled = true);
  void AppendSeparator();
  // Replaces the item at `position` (separators count); false when there
  // is none.
  bool SetItemAt(int position, int id, const QString& text, int bitmapId, bool enabled);
  // Sets the picture of every item with number `id`.
  void SetItemBitmap(int id, int bitmapId);
  void EnableItem(int id, bool enabled);

  int ItemCount() const { return static_cast<int>(m_items.size()); }
  UiMenuItem ItemAt(int position) const;

  // Modal: returns the chosen item's number, or 0.
  int Track(const QPoint& global);

  QMenu* Widget() { return m_menu.get(); }

 private:
  void Apply(int position);

  std::unique_ptr<QMenu> m_menu;
  std::vector<UiMenuItem> m_items;
  std::vector<QAction*> m_actions;
};

}  // namespace ui
