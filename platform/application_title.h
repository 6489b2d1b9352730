#pragma once
#include <QString>

namespace qb {
// The client's name as the user sees it: the window caption, the taskbar button and
// the caption of every error box.
inline const QString kApplicationTitle = QStringLiteral("Quillbox client");
} // namespace qb
