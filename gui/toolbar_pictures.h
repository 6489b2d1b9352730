#pragma once
// The toolbar's 16 x 16 pictures, drawn in code so that they need no image plugin.
#include <QList>
#include <QPixmap>

namespace qb {

// The normal pictures: connect, disconnect, add, remove, edit, quit, about, and the
// waiting edits.
QList<QPixmap> drawToolbarPictures();

// The greyed form of a picture for a disabled button: its shape embossed in white
// and dark grey only.
QPixmap greyedPicture(const QPixmap &picture);

} // namespace qb
