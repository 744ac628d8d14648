/*
 * Builds a widget tree from a skin XML document in one pass of a stream reader, and registers each
 * widget as a control with the paint manager. The first element must be Window, which sizes the
 * root and initialises the manager. Each later element becomes a widget, placed by its pos
 * attribute inside the innermost open Panel; open panels are kept on a stack. The first bad
 * element stops the build with a message that carries the reader's line number.
 */
#include "app/ui/UiSkin.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QXmlStreamReader>
#include <vector>

#include "app/ui/UiControl.h"
#include "app/ui/UiResources.h"

namespace ui {

namespace {

// Needs exactly count comma-separated integers, with spaces around each allowed: "0, 4, 120, 24"
// passes for four, while "0,4,120" fails. On failure, out may already be partly written.
bool ParseInts(const QString& text, int count, int* out) {
  const QStringList parts = text.split(QLatin1Char(','));
  if (parts.size() != count) return false;
  for (int i = 0; i < count; ++i) {
    bool ok = false;
    out[i] = parts[i].trimmed().toInt(&ok);
    if (!ok) return false;
  }
  return true;
}

// A failed parse gives an invalid QSize, which the caller tests.
QSize ParseSize(const QString& text) {
  int v[2];
  return ParseInts(text, 2, v) ? QSize(v[0], v[1]) : QSize();
}

}  // namespace

bool BuildSkin(const QByteArray& xml, QWidget* root, CUiPaintManager* manager, SkinInfo* info,
               QString* error) {
  QXmlStreamReader reader(xml);
  std::vector<QWidget*> parents;  // enclosing panels; empty outside <Window>
  bool sawWindow = false;
  auto fail = [&](const QString& why) {
    if (error != nullptr) {
      *error = QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(why);
    }
    return false;
  };

  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isEndElement()) {
      // Only Panel end tags pop the stack, and never the root. The Window end tag and the end tags
      // of other elements leave it alone.
      if (reader.name() == QLatin1String("Panel") && parents.size() > 1) parents.pop_back();
      continue;
    }
    if (!reader.isStartElement()) continue;
    const QStringView tag = reader.name();
    const QXmlStreamAttributes a = reader.attributes();

    if (!sawWindow) {
      if (tag != QLatin1String("Window")) return fail(QStringLiteral("the root is not <Window>"));
      sawWindow = true;
      SkinInfo si;
      si.size = ParseSize(a.value(QLatin1String("size")).toString());
      si.compactSize = ParseSize(a.value(QLatin1String("compactsize")).toString());
      if (!si.size.isValid()) return fail(QStringLiteral("<Window> without a valid size"));
      // Without a usable compactsize, the compact size equals the normal size.
      if (!si.compactSize.isValid()) si.compactSize = si.size;
      if (info != nullptr) *info = si;
      root->resize(si.size);
      manager->Init(root);
      parents.push_back(root);
      continue;
    }
    if (tag == QLatin1String("Style")) {
      // readElementText consumes the element up to its end tag, so the loop never sees an end
      // event for Style.
      root->setStyleSheet(reader.readElementText());
      continue;
    }

    int pos[4];
    if (!ParseInts(a.value(QLatin1String("pos")).toString(), 4, pos)) {
      return fail(QStringLiteral("<%1> without a valid pos").arg(tag));
    }
    QWidget* parent = parents.back();
    QWidget* widget = nullptr;
    ControlKind kind = ControlKind::Panel;
    const QString text = a.value(QLatin1String("text")).toString();

    if (tag == QLatin1String("Panel")) {
      auto* frame = new QFrame(parent);
      frame->setAttribute(Qt::WA_StyledBackground);
      widget = frame;
      kind = ControlKind::Panel;
    } else if (tag == QLatin1String("Label")) {
      auto* label = new QLabel(text, parent);
      if (a.value(QLatin1String("align")) == QLatin1String("center")) {
        label->setAlignment(Qt::AlignCenter);
      } else {
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      }
      widget = label;
      kind = ControlKind::Label;
    } else if (tag == QLatin1String("Picture")) {
      auto* label = new QLabel(parent);
      // The picture is rendered at the pos width and height times the pixel ratio, then tagged
      // with that ratio. At 24 by 24 and ratio 2, it renders 48 by 48 pixels shown as 24 by 24.
      const qreal dpr = root->devicePixelRatioF();
      QImage image =
          SkinImage(a.value(QLatin1String("image")).toString(), QSize(pos[2], pos[3]) * dpr);
      image.setDevicePixelRatio(dpr);
      label->setPixmap(QPixmap::fromImage(image));
      widget = label;
      kind = ControlKind::Picture;
    } else if (tag == QLatin1String("Button")) {
      auto* button = new QPushButton(text, parent);
      button->setCursor(Qt::PointingHandCursor);
      button->setFocusPolicy(Qt::NoFocus);
      widget = button;
      kind = ControlKind::Button;
    } else if (tag == QLatin1String("Option")) {
      // No checkable flag is set here; the control constructor makes option buttons checkable when
      // they are registered.
      auto* option = new QToolButton(parent);
      option->setText(text);
      option->setCursor(Qt::PointingHandCursor);
      option->setFocusPolicy(Qt::NoFocus);
      widget = option;
      kind = ControlKind::Option;
    } else if (tag == QLatin1String("Edit")) {
      auto* edit = new QLineEdit(parent);
      edit->setPlaceholderText(a.value(QLatin1String("placeholder")).toString());
      if (a.value(QLatin1String("password")) == QLatin1String("true")) {
        edit->setEchoMode(QLineEdit::Password);
      }
      widget = edit;
      kind = ControlKind::Edit;
    } else if (tag == QLatin1String("Progress")) {
      auto* bar = new QProgressBar(parent);
      bar->setTextVisible(false);
      // A missing or non-numeric min, max or value reads as 0.
      bar->setRange(a.value(QLatin1String("min")).toInt(), a.value(QLatin1String("max")).toInt());
      bar->setValue(a.value(QLatin1String("value")).toInt());
      widget = bar;
      kind = ControlKind::Progress;
    } else {
      return fail(QStringLiteral("unknown element <%1>").arg(tag));
    }

    // pos is x, y, width and height, relative to the enclosing panel.
    widget->setGeometry(pos[0], pos[1], pos[2], pos[3]);
    const QString name = a.value(QLatin1String("name")).toString();
    if (!name.isEmpty()) widget->setObjectName(name);
    if (a.hasAttribute(QLatin1String("skin"))) {
      widget->setProperty("skin", a.value(QLatin1String("skin")).toString());
    }
    if (a.hasAttribute(QLatin1String("tooltip"))) {
      widget->setToolTip(a.value(QLatin1String("tooltip")).toString());
    }
    if (a.value(QLatin1String("visible")) == QLatin1String("false")) widget->hide();
    // The images are set after registration, because SetImages is a member of the control that
    // AddControl returns.
    CUiControl* control = manager->AddControl(widget, kind, name);
    if (kind == ControlKind::Button || kind == ControlKind::Option) {
      control->SetImages(a.value(QLatin1String("normalimage")).toString(),
                         a.value(QLatin1String("selectedimage")).toString());
    }
    // A panel is pushed only after it is built, so it sits in its own parent and its child
    // elements go inside it.
    if (kind == ControlKind::Panel) parents.push_back(widget);
  }
  // Malformed XML ends the loop with the reader's error. Input with no start element at all gets
  // the no-Window message.
  if (reader.hasError()) return fail(reader.errorString());
  if (!sawWindow) return fail(QStringLiteral("no <Window>"));
  return true;
}

}  // namespace ui
