// The program's pictures and its skin file, kept as Qt resources.
//
// Pictures are vector drawings rendered at the size asked for (their own
// size by default). Numbered resources keep the numbers the windows use
// (icons, menu pictures, ball states, dialog pictures); the skin refers to
// its pictures by file name, and only the base name picks the drawing.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace ui {

// Registers the resources linked into the program. Called once before the
// first window; repeated calls do nothing.
void InitResources();

// The picture of a numbered resource, or a null image when the number is
// not ours. An empty `size` renders the picture at its own size.
QImage ResourceImage(int id, QSize size = QSize());
QPixmap ResourcePixmap(int id, QSize size = QSize());
QIcon ResourceIcon(int id);
// The picture's own size; empty for a number that is not ours.
QSize ResourceSize(int id);

// A picture of the skin by file name ("mic.png"), or a null image.
QImage SkinImage(const QString& name, QSize size = QSize());
QIcon SkinIcon(const QString& name, QSize size);

// The text of a skin file ("main.xml"); empty when there is none.
QByteArray SkinFile(const QString& name);

}  // namespace ui
