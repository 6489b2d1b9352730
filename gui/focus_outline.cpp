#include "gui/focus_outline.h"

#include <QFrame>
#include <QPainter>

namespace qb {

void drawFocusOutline(QFrame &frame)
{
    if (!frame.hasFocus())
        return;
    QPainter painter(&frame);
    // The frame's own width, at least one pixel: the outline covers the frame and
    // nothing of the contents.
    const int width = std::max(1, frame.frameWidth());
    QPen pen(frame.palette().color(QPalette::Active, QPalette::Highlight), width);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal inset = width / 2.0;
    painter.drawRect(QRectF(frame.rect()).adjusted(inset, inset, -inset, -inset));
}

} // namespace qb
