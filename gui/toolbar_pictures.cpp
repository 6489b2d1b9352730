/*
 * Paints eight small icons with QPainter, each on its own transparent canvas from blankPicture(),
 * and returns them as one list whose order tells them apart. A separate function turns a finished
 * icon into its disabled look by sorting its pixels into shape and background, so that look
 * follows from the colours chosen in the drawing functions. Nothing is cached or shared: each call
 * paints afresh. As QPixmap needs it, the application object must exist before the first call.
 */
#include "gui/toolbar_pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace qb {
namespace {

// Only the canvas size follows from this. The drawing functions use fixed coordinates for a 16 x
// 16 grid, so a larger value adds an empty margin and does not scale the pictures.
constexpr int kSize = 16;

QPixmap blankPicture()
{
    // A new pixmap's pixels are undefined until it is filled; the transparent fill also gives it
    // the alpha channel that greyedPicture() tests.
    QPixmap picture(kSize, kSize);
    picture.fill(Qt::transparent);
    return picture;
}

// A round push-button seen from above with a coloured light in its middle.
QPixmap pushButton(const QColor &light)
{
    QPixmap picture = blankPicture();
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(64, 64, 64), 1));
    p.setBrush(QColor(192, 192, 192));
    // With antialiasing the half coordinates put the one-pixel outline on whole pixels: it is
    // centred on 1.5 and 14.5, so it covers 1 to 15 and leaves one pixel free on each side.
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.setPen(QPen(light.darker(160), 1));
    p.setBrush(light);
    p.drawEllipse(QRectF(4.5, 4.5, 7, 7));
    p.setPen(Qt::NoPen);
    // Partly opaque, so the colour of the light shows through the highlight.
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawEllipse(QRectF(6, 5.5, 2.5, 2));
    return picture;
}

QPixmap addEntry()
{
    QPixmap picture = blankPicture();
    QPainter p(&picture);
    // A short list on the right.
    p.setPen(QColor(0, 0, 0));
    p.setBrush(Qt::white);
    // Without antialiasing a one-pixel outline makes a rectangle one pixel larger than its width
    // and height: 9 + 6 puts the right edge in column 15, the last one of the canvas.
    p.drawRect(9, 1, 6, 8);
    p.drawLine(10, 3, 14, 3);
    p.drawLine(10, 5, 14, 5);
    p.drawLine(10, 7, 14, 7);
    // A blue arrow pointing at it.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 64, 200));
    QPainterPath arrow;
    arrow.moveTo(1, 4);
    arrow.lineTo(4, 4);
    arrow.lineTo(4, 2);
    arrow.lineTo(8, 5);
    arrow.lineTo(4, 8);
    arrow.lineTo(4, 6);
    arrow.lineTo(1, 6);
    arrow.closeSubpath();
    p.drawPath(arrow);
    // A red plus sign below.
    p.setRenderHint(QPainter::Antialiasing, false);
    // The pen is still off from the arrow, so the bars get their exact sizes: columns 5 to 10
    // across and rows 8 to 13 down, crossing in the middle.
    p.setBrush(QColor(220, 0, 0));
    p.drawRect(5, 10, 6, 2);
    p.drawRect(7, 8, 2, 6);
    return picture;
}

QPixmap wasteBin()
{
    QPixmap picture = blankPicture();
    QPainter p(&picture);
    p.setPen(QColor(48, 48, 48));
    p.setBrush(QColor(150, 150, 160));
    p.drawRect(2, 3, 11, 1); // lid
    p.drawRect(6, 1, 3, 2);  // handle
    p.setBrush(QColor(190, 190, 200));
    // The body narrows from columns 3 to 12 at the top to 4 to 11 at the bottom.
    QPolygon body({QPoint(3, 5), QPoint(12, 5), QPoint(11, 15), QPoint(4, 15)});
    p.drawPolygon(body);
    p.drawLine(6, 7, 6, 13);
    p.drawLine(9, 7, 9, 13);
    return picture;
}

QPixmap openBook()
{
    QPixmap picture = blankPicture();
    QPainter p(&picture);
    p.setPen(QColor(90, 40, 10));
    p.setBrush(QColor(150, 70, 20));
    // Painted first, so that the pages, one row higher and covering columns 1 to 14, leave only a
    // brown edge at the left, the right and the bottom.
    p.drawRect(0, 4, 15, 10); // cover
    p.setPen(QColor(60, 60, 60));
    p.setBrush(Qt::white);
    p.drawRect(1, 3, 6, 10); // left page
    p.drawRect(8, 3, 6, 10); // right page
    p.setPen(QColor(120, 120, 120));
    for (int y = 5; y <= 11; y += 2) {
        p.drawLine(2, y, 6, y);
        p.drawLine(9, y, 13, y);
    }
    return picture;
}

QPixmap openDoor()
{
    QPixmap picture = blankPicture();
    QPainter p(&picture);
    p.setPen(QColor(40, 40, 40));
    p.setBrush(QColor(40, 40, 40));
    p.drawRect(3, 1, 10, 14); // dark doorway
    p.setBrush(QColor(170, 110, 50));
    // The leaf shares the doorway's left edge as its hinge; its top slants from row 1 to row 3,
    // and the doorway stays dark to the right of column 8.
    QPolygon door({QPoint(3, 1), QPoint(8, 3), QPoint(8, 15), QPoint(3, 15)});
    p.drawPolygon(door);
    p.setPen(QColor(255, 220, 0));
    p.drawPoint(7, 9);
    return picture;
}

QPixmap lightBulb()
{
    QPixmap picture = blankPicture();
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(180, 140, 0));
    p.setBrush(QColor(255, 240, 60));
    p.drawEllipse(QRectF(3.5, 0.5, 9, 9));
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QColor(80, 80, 80));
    p.setBrush(QColor(160, 160, 160));
    // Smoothing is off again, so the cap under the round glass keeps sharp edges.
    p.drawRect(5, 10, 5, 4);
    p.drawLine(6, 15, 9, 15);
    p.setPen(QColor(255, 255, 255));
    p.drawPoint(6, 3);
    return picture;
}

// A tray with a sheet going up out of it: the edits waiting to go out.
QPixmap outboxTray()
{
    QPixmap picture = blankPicture();
    QPainter p(&picture);
    // The sheet, half out of the tray.
    p.setPen(QColor(0, 0, 0));
    p.setBrush(Qt::white);
    // Painted from back to front: the sheet reaches down to row 11, and the tray, which starts at
    // row 10, later hides its lower edge.
    p.drawRect(4, 3, 8, 8);
    p.drawLine(6, 6, 10, 6);
    p.drawLine(6, 8, 10, 8);
    // A blue arrow above it, pointing up.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 64, 200));
    QPainterPath arrow;
    arrow.moveTo(8, 0);
    arrow.lineTo(12, 3);
    arrow.lineTo(4, 3);
    arrow.closeSubpath();
    p.drawPath(arrow);
    // The tray in front.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QColor(64, 64, 64));
    p.setBrush(QColor(160, 120, 64));
    p.drawRect(1, 10, 14, 5);
    p.setBrush(QColor(200, 160, 96));
    p.drawRect(4, 10, 8, 2);
    return picture;
}

} // namespace

QList<QPixmap> drawToolbarPictures()
{
    // The order must stay that of the list in the header, since a picture carries nothing else
    // that says what it is for.
    return {pushButton(QColor(0, 200, 0)),
            pushButton(QColor(220, 0, 0)),
            addEntry(),
            wasteBin(),
            openBook(),
            openDoor(),
            lightBulb(),
            outboxTray()};
}

QPixmap greyedPicture(const QPixmap &picture)
{
    const QImage source = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    QImage result(source.size(), QImage::Format_ARGB32);
    // Pixels that are neither shape nor shadow stay transparent, so the button's background shows
    // through.
    result.fill(Qt::transparent);
    const QRgb white = qRgb(255, 255, 255);
    const QRgb darkGrey = qRgb(128, 128, 128);
    // Pixels darker than the middle become the shape; its white shadow lies one pixel
    // down and to the right, as on an engraved plate.
    auto isShape = [&](int x, int y) {
        // The shadow pass asks for x - 1 and y - 1, which is -1 in the first column and row;
        // outside the picture there is no shape.
        if (x < 0 || y < 0 || x >= source.width() || y >= source.height())
            return false;
        const QRgb pixel = source.pixel(x, y);
        // The limit of 192 leaves out the push-button's plate, whose grey is exactly 192, but
        // takes in its rim (64) and its green light (grey value 100). Half-transparent pixels of
        // smoothed edges count from alpha 128 on.
        return qAlpha(pixel) > 127 && qGray(pixel) < 192;
    };
    // The shadow goes first, because the grey pass must win where both fall on one pixel. A lone
    // shape pixel at (5, 5) gives grey there and white at (6, 6); if (6, 6) is shape too, it ends
    // up grey.
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            if (isShape(x - 1, y - 1))
                result.setPixel(x, y, white);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            if (isShape(x, y))
                result.setPixel(x, y, darkGrey);
    return QPixmap::fromImage(result);
}

} // namespace qb
