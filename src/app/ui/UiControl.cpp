/*
 * Wraps widgets built from the skin in controls that the paint manager owns, finds by name and
 * uses to send click and selection notifications to its notifiers. Each setter and getter checks
 * at run time, with qobject_cast, whether the widget is a button, label, line edit or progress
 * bar, and a call that does not fit does nothing. Buttons and options reach the manager through
 * signal connections made in the constructor. SendNotify keeps a list of the notifications being
 * delivered, so a repeat raised from inside a notifier is counted and dropped.
 */
#include "app/ui/UiControl.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <algorithm>

#include "app/ui/UiResources.h"
#include "base/zqlog/ZQLog.h"

namespace ui {

// The lambdas capture the control, which the manager owns, and use the manager as their context
// object, so Qt cuts the connections when the manager is destroyed. Widgets that are not buttons
// get no connections.
CUiControl::CUiControl(CUiPaintManager* manager, QWidget* widget, ControlKind kind,
                       const QString& name)
    : m_manager(manager), m_widget(widget), m_kind(kind), m_name(name) {
  auto* button = qobject_cast<QAbstractButton*>(widget);
  if (button == nullptr) return;
  // When the user clicks an option, Qt emits toggled before clicked, so notifiers see
  // selectchanged and then click. A setChecked call from the program raises only selectchanged.
  if (kind == ControlKind::Option) {
    button->setCheckable(true);
    // toggled fires for every real change, the user's and the program's.
    QObject::connect(button, &QAbstractButton::toggled, manager, [this](bool) {
      ApplyIcon();
      m_manager->SendNotify(this, "selectchanged");
    });
    QObject::connect(button, &QAbstractButton::clicked, manager,
                     [this](bool) { m_manager->SendNotify(this, "click"); });
  } else if (kind == ControlKind::Button) {
    QObject::connect(button, &QAbstractButton::clicked, manager,
                     [this](bool) { m_manager->SendNotify(this, "click"); });
  }
}

void CUiControl::SetVisible(bool visible) {
  if (m_widget) m_widget->setVisible(visible);
}

bool CUiControl::IsVisible() const { return m_widget && !m_widget->isHidden(); }

void CUiControl::SetEnabled(bool enabled) {
  if (m_widget) m_widget->setEnabled(enabled);
}

bool CUiControl::IsEnabled() const { return m_widget && m_widget->isEnabled(); }

void CUiControl::SetToolTip(const QString& text) {
  if (m_widget) m_widget->setToolTip(text);
}

QString CUiControl::ToolTip() const { return m_widget ? m_widget->toolTip() : QString(); }

void CUiControl::SetText(const QString& text) {
  if (auto* b = qobject_cast<QAbstractButton*>(m_widget)) {
    b->setText(text);
  } else if (auto* l = qobject_cast<QLabel*>(m_widget)) {
    l->setText(text);
  } else if (auto* e = qobject_cast<QLineEdit*>(m_widget)) {
    e->setText(text);
  }
}

QString CUiControl::Text() const {
  if (auto* b = qobject_cast<QAbstractButton*>(m_widget)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(m_widget)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(m_widget)) return e->text();
  return QString();
}

void CUiControl::Selected(bool selected) {
  if (m_kind != ControlKind::Option) return;
  auto* b = qobject_cast<QAbstractButton*>(m_widget);
  if (b != nullptr) b->setChecked(selected);  // no signal when nothing changes
}

bool CUiControl::IsSelected() const {
  if (m_kind != ControlKind::Option) return false;
  auto* b = qobject_cast<QAbstractButton*>(m_widget);
  return b != nullptr && b->isChecked();
}

void CUiControl::SetImages(const QString& normal, const QString& selected) {
  m_normalImage = normal;
  m_selectedImage = selected;
  ApplyIcon();
}

// The picture is checked by rendering it at its own size. On failure the old name stays and a
// warning is logged. Only the normal image changes, so a checked option that has a selected image
// keeps showing that one.
bool CUiControl::SetNormalImage(const QString& imageName) {
  if (m_kind != ControlKind::Button && m_kind != ControlKind::Option) return false;
  if (SkinImage(imageName).isNull()) {
    LOGF_WARN("skin has no picture %s for %s", imageName.toUtf8().constData(),
              m_name.toUtf8().constData());
    return false;
  }
  m_normalImage = imageName;
  ApplyIcon();
  return true;
}

// The selected picture is used only for a checked option that has one; otherwise the normal
// picture is used. With no name at all, the button keeps the icon it already had. Icons are always
// 20 by 20 logical pixels.
void CUiControl::ApplyIcon() {
  auto* b = qobject_cast<QAbstractButton*>(m_widget);
  if (b == nullptr) return;
  QString name = m_normalImage;
  if (m_kind == ControlKind::Option && b->isChecked() && !m_selectedImage.isEmpty()) {
    name = m_selectedImage;
  }
  if (name.isEmpty()) return;
  const QSize size(20, 20);
  b->setIcon(SkinIcon(name, size));
  b->setIconSize(size);
}

void CUiControl::SetMinValue(int value) {
  if (auto* p = qobject_cast<QProgressBar*>(m_widget)) p->setMinimum(value);
}

void CUiControl::SetMaxValue(int value) {
  if (auto* p = qobject_cast<QProgressBar*>(m_widget)) p->setMaximum(value);
}

// The upper bound is raised to the minimum when max is below min, because std::clamp needs low <=
// high. With a range of 0..100, a value of 130 shows as 100 and -5 shows as 0.
void CUiControl::SetValue(int value) {
  auto* p = qobject_cast<QProgressBar*>(m_widget);
  if (p == nullptr) return;
  // QProgressBar ignores values outside its range; the level bar shows
  // them at the nearest end instead.
  p->setValue(std::clamp(value, p->minimum(), std::max(p->minimum(), p->maximum())));
}

int CUiControl::Value() const {
  auto* p = qobject_cast<QProgressBar*>(m_widget);
  return p != nullptr ? p->value() : 0;
}

int CUiControl::MinValue() const {
  auto* p = qobject_cast<QProgressBar*>(m_widget);
  return p != nullptr ? p->minimum() : 0;
}

int CUiControl::MaxValue() const {
  auto* p = qobject_cast<QProgressBar*>(m_widget);
  return p != nullptr ? p->maximum() : 0;
}

CUiPaintManager::CUiPaintManager(QObject* parent) : QObject(parent) {}

CUiPaintManager::~CUiPaintManager() = default;

// A notifier is stored once however often it is added. Removing one that was never added does
// nothing.
void CUiPaintManager::AddNotifier(IUiNotify* notifier) {
  if (std::find(m_notifiers.begin(), m_notifiers.end(), notifier) == m_notifiers.end()) {
    m_notifiers.push_back(notifier);
  }
}

void CUiPaintManager::RemoveNotifier(IUiNotify* notifier) {
  m_notifiers.erase(std::remove(m_notifiers.begin(), m_notifiers.end(), notifier),
                    m_notifiers.end());
}

// Only the first control with a given non-empty name goes into the name index. Later controls with
// the same name, and unnamed ones, can be reached only through Controls. The returned pointer
// stays valid as long as the manager does, because the unique_ptr keeps the object in place when
// the vector grows.
CUiControl* CUiPaintManager::AddControl(QWidget* widget, ControlKind kind, const QString& name) {
  m_controls.push_back(std::make_unique<CUiControl>(this, widget, kind, name));
  CUiControl* control = m_controls.back().get();
  if (!name.isEmpty() && m_byName.count(name) == 0) m_byName[name] = control;
  return control;
}

CUiControl* CUiPaintManager::FindControl(const QString& name) const {
  auto it = m_byName.find(name);
  return it != m_byName.end() ? it->second : nullptr;
}

std::vector<CUiControl*> CUiPaintManager::Controls() const {
  std::vector<CUiControl*> out;
  for (const auto& c : m_controls) out.push_back(c.get());
  return out;
}

// The guard key is the pair of sender and type. So a click raised while the same control's
// selectchanged is being delivered still goes through.
void CUiPaintManager::SendNotify(CUiControl* sender, const std::string& type) {
  const std::pair<CUiControl*, std::string> key(sender, type);
  if (std::find(m_delivering.begin(), m_delivering.end(), key) != m_delivering.end()) {
    ++m_dropped;
    LOGF_DEBUG("notification %s of %s raised while it is delivered, dropped", type.c_str(),
               sender->Name().toUtf8().constData());
    return;
  }
  m_delivering.push_back(key);
  // A notifier may add or remove notifiers; deliver to the list as it was.
  const std::vector<IUiNotify*> notifiers = m_notifiers;
  const UiNotify msg{type, sender};
  for (IUiNotify* n : notifiers) n->Notify(msg);
  // A key is never in the list twice, because a second one is dropped above. Erasing the first
  // match therefore removes exactly this delivery's entry.
  m_delivering.erase(std::find(m_delivering.begin(), m_delivering.end(), key));
}

}  // namespace ui
