#pragma once
// The mark of the pane that has the keyboard: its frame drawn in the selection
// colour, as the style draws a text box that has the keyboard. The list and the log
// look alike otherwise, and Tab moves between them.
class QFrame;

namespace qb {

// Call after the frame's own painting, on the frame's own paint event (not its
// viewport's): draws the outline when `frame` has the keyboard.
void drawFocusOutline(QFrame &frame);

} // namespace qb
