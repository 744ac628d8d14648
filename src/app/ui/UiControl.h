// Named controls of a skinned panel and the notifications they raise.
//
// A CUiControl wraps one widget built from the skin and offers what the
// program does with a control: show or hide, enable, tooltip, text, select
// (options), the normal image (buttons) and the range and value (progress
// bars). The paint manager finds controls by name and delivers "click" and
// "selectchanged" notifications to its notifiers. A notification is raised
// only on a real change: a click of a button, or an option whose selection
// really changed (by the user or by the program); selecting an option that
// is already selected raises nothing. A notification raised while the same
// control's notification of the same type is being delivered is dropped,
// so a notifier that changes the control it was told about cannot recurse.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ui {

enum class ControlKind { Panel, Label, Picture, Button, Option, Edit, Progress };

class CUiPaintManager;

class CUiControl {
 public:
  CUiControl(CUiPaintManager* manager, QWidget* widget, ControlKind kind, const QString& name);

  const QString& Name() const { return m_name; }
  ControlKind Kind() const { return m_kind; }
  QWidget* Widget() const { return m_widget; }

  void SetVisible(bool visible);
  bool IsVisible() const;  // the control's own flag, also while the window is hidden
  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  void SetToolTip(const QString& text);
  QString ToolTip() const;
  void SetText(const QString& text);
  QString Text() const;

  // Options only; other kinds ignore the call and report false.
  void Selected(bool selected);
  bool IsSelected() const;

  // Buttons and options: the picture shown in the normal state, by skin
  // name. Returns false when the skin has no such picture.
  bool SetNormalImage(const QString& imageName);
  QString NormalImage() const { return m_normalImage; }

  // Progress bars only.
  void SetMinValue(int value);
  void SetMaxValue(int value);
  void SetValue(int value);
  int Value() const;
  int MinValue() const;
  int MaxValue() const;

  // Used by the skin builder.
  void SetImages(const QString& normal, const QString& selected);

 private:
  void ApplyIcon();

  CUiPaintManager* m_manager;
  QPointer<QWidget> m_widget;
  ControlKind m_kind;
  QString m_name;
  QString m_normalImage;
  QString m_selectedImage;
};

struct UiNotify {
  std::string type;     // "click" or "selectchanged"
  CUiControl* sender;
};

class IUiNotify {
 public:
  virtual ~IUiNotify() = default;
  virtual void Notify(const UiNotify& msg) = 0;
};

class CUiPaintManager : public QObject {
  Q_OBJECT

 public:
  explicit CUiPaintManager(QObject* parent = nullptr);
  ~CUiPaintManager() override;

  // The widget the skin was built into.
  void Init(QWidget* root) { m_root = root; }
  QWidget* Root() const { return m_root; }

  void AddNotifier(IUiNotify* notifier);
  void RemoveNotifier(IUiNotify* notifier);

  // Takes ownership of the control object (not of the widget, which
  // belongs to the widget tree).
  CUiControl* AddControl(QWidget* widget, ControlKind kind, const QString& name);
  // The control by name; null when the skin has none.
  CUiControl* FindControl(const QString& name) const;
  std::vector<CUiControl*> Controls() const;

  // Delivers one notification to every notifier (see the file comment).
  void SendNotify(CUiControl* sender, const std::string& type);

  // Number of notifications dropped by the recursion guard.
  int DroppedNotifications() const { return m_dropped; }

 private:
  QWidget* m_root = nullptr;
  std::vector<IUiNotify*> m_notifiers;
  std::vector<std::unique_ptr<CUiControl>> m_controls;
  std::map<QString, CUiControl*> m_byName;
  std::vector<std::pair<CUiControl*, std::string>> m_delivering;
  int m_dropped = 0;
};

}  // namespace ui
