#pragma once
// Editors that hand the file to a program already running and return at once, unless
// told to wait: what to enter instead, for the ones whose way to wait is known.
#include <QString>

namespace qb {

// For an editor text whose editor returned at once and left the file as it was: what
// to do about it in a few words, such as `gedit needs its wait option: enter "gedit
// --wait" as the editor`. Empty for an editor this doesn't know, or one whose text
// already asks it to wait.
QString waitOptionAdvice(const QString &editor);

} // namespace qb
