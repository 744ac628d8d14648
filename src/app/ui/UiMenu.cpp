/*
 * Keeps a pop-up menu's items in two parallel lists, the item records and their QActions, with the
 * same index in both. Apply copies a record onto its action. Track runs the menu modally and maps
 * the chosen action back to its number through the action's data.
 */
#include "app/ui/UiMenu.h"

#include <QAction>

#include "app/ui/UiResources.h"

namespace ui {

namespace {

const char* const kMenuStyle =
    "QMenu { background: #FFFFFF; border: 1px solid #D0D9E5; border-radius: 4px; padding: 4px 0; }"
    "QMenu::item { padding: 6px 28px 6px 12px; color: #1F2D3D; font-size: 13px; }"
    "QMenu::item:selected { background: #E8F1FD; color: #1C64D1; }"
    "QMenu::item:disabled { color: #A7B2C0; }"
    "QMenu::icon { padding-left: 10px; }"
    "QMenu::separator { height: 1px; background: #E3E9F1; margin: 4px 8px; }";

}  // namespace

// The menu has no parent; the unique_ptr owns it, and with it every action.
CUiMenu::CUiMenu() : m_menu(std::make_unique<QMenu>()) {
  m_menu->setStyleSheet(QLatin1String(kMenuStyle));
}

CUiMenu::~CUiMenu() = default;

// The action is added before Apply, which reads both lists at the new last position.
void CUiMenu::AppendItem(int id, const QString& text, int bitmapId, bool enabled) {
  m_items.push_back(UiMenuItem{id, text, bitmapId, enabled});
  QAction* action = m_menu->addAction(text);
  m_actions.push_back(action);
  Apply(ItemCount() - 1);
}

void CUiMenu::AppendSeparator() {
  m_items.push_back(UiMenuItem{0, QString(), 0, true});
  m_actions.push_back(m_menu->addSeparator());
}

bool CUiMenu::SetItemAt(int position, int id, const QString& text, int bitmapId, bool enabled) {
  if (position < 0 || position >= ItemCount()) return false;
  m_items[static_cast<size_t>(position)] = UiMenuItem{id, text, bitmapId, enabled};
  // Number 0 turns the action into a separator. Apply then leaves its text, icon and data as they
  // were.
  m_actions[static_cast<size_t>(position)]->setSeparator(id == 0);
  Apply(position);
  return true;
}

// Every matching position is updated, not only the first.
void CUiMenu::SetItemBitmap(int id, int bitmapId) {
  for (int i = 0; i < ItemCount(); ++i) {
    if (m_items[static_cast<size_t>(i)].id == id) {
      m_items[static_cast<size_t>(i)].bitmapId = bitmapId;
      Apply(i);
    }
  }
}

void CUiMenu::EnableItem(int id, bool enabled) {
  for (int i = 0; i < ItemCount(); ++i) {
    if (m_items[static_cast<size_t>(i)].id == id) {
      m_items[static_cast<size_t>(i)].enabled = enabled;
      Apply(i);
    }
  }
}

UiMenuItem CUiMenu::ItemAt(int position) const {
  // An out-of-range position gives a disabled item with number 0.
  if (position < 0 || position >= ItemCount()) return UiMenuItem{0, QString(), 0, false};
  return m_items[static_cast<size_t>(position)];
}

void CUiMenu::Apply(int position) {
  const UiMenuItem& item = m_items[static_cast<size_t>(position)];
  QAction* action = m_actions[static_cast<size_t>(position)];
  if (item.id == 0) return;
  action->setText(item.text);
  action->setData(item.id);
  action->setEnabled(item.enabled);
  action->setIcon(item.bitmapId != 0 ? ResourceIcon(item.bitmapId) : QIcon());
}

int CUiMenu::Track(const QPoint& global) {
  QAction* chosen = m_menu->exec(global);
  // Dismissing the menu gives a null action and so returns 0.
  if (chosen == nullptr || chosen->isSeparator()) return 0;
  return chosen->data().toInt();
}

}  // namespace ui
