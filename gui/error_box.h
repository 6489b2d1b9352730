#pragma once
class QWidget;

namespace qb {
// Routes the top-level error handler to a modal error box: caption "Quillbox client",
// error icon, a single OK button.
void installErrorBox();
} // namespace qb
