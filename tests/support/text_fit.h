#pragma once
// Whether the texts of a window's captions are shown whole, in whatever font they got.
#include <QStringList>

class QTreeView;
class QWidget;

// The texts of the labels, check boxes, push buttons and group box titles under
// `root` that are not shown whole: wider than the room their widget gives them, or
// run under a widget drawn over them.
QStringList textsNotShownWhole(const QWidget &root);

// The texts of `column`'s cells in `view` that are drawn cut short ("454…"): wider than
// the room the style leaves them in their cell.
QStringList cellsNotShownWhole(const QTreeView &view, int column);
