#pragma once
// Placing a top-level window by its outer frame, as the layout gives it.
#include <QPoint>
#include <QSize>

#include <optional>

class QWidget;

namespace qb {

// Call from the window's first showEvent. Moves the window so that its frame's top
// left corner is at `outerPlace` and, when `outerSize` is given, sizes it so that the
// frame is that size — once the frame is known. Some platforms know the frame as soon
// as the window is shown; an X window manager makes it known only after it has framed
// the mapped window, through a window property that brings no event of its own, and
// then moves the window into its frame. So the frame is looked for at the next turn of
// the event loop and at every change of the window's geometry during the first
// seconds; the first time it is known (or found to be none), the window is placed.
// A frame that would not lie wholly in the free area of the window's screen is moved
// (and cut where it is larger) to lie inside it.
void placeByFrameOnceShown(QWidget &window, QPoint outerPlace, std::optional<QSize> outerSize = std::nullopt);

} // namespace qb
