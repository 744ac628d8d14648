// Builds a skinned panel from a skin file.
//
// The skin is an XML file: a <Window size="w,h" compactsize="w,h"> root
// holding an optional <Style> (a Qt style sheet for the panel) and the
// controls, each with pos="x,y,w,h" inside its enclosing <Panel>:
//   <Panel>    a box that holds further controls
//   <Label>    text="…", align="center"
//   <Picture>  image="name.png"
//   <Button>   text, normalimage
//   <Option>   text, normalimage, selectedimage (a two-state button)
//   <Edit>     placeholder, password="true"
//   <Progress> min, max, value
// Every element may carry name (found through the paint manager), skin (a
// style class, matched by the style sheet as [skin="…"]), tooltip and
// visible="false" (hidden until the program shows it).
#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QWidget>

namespace ui {

class CUiPaintManager;

struct SkinInfo {
  QSize size;
  QSize compactSize;
};

// Builds the controls into `root` and registers them with `manager`.
// Returns false with a reason in `error` when the skin is not well formed;
// the controls built up to the fault stay.
bool BuildSkin(const QByteArray& xml, QWidget* root, CUiPaintManager* manager, SkinInfo* info,
               QString* error);

}  // namespace ui
