#pragma once
// A path as the lines of our own show it: one that a POSIX shell reads as it stands
// is shown bare; one with a character the shell treats specially ("$" of TMP1.$$$,
// a blank, a quote, "*", "~", ...) is shown in single quotes, a "'" inside written
// as '\''. Copied from a line into a shell, either form names the same file.
#include <QString>

namespace qb {

QString shellQuotedPath(const QString &path);

} // namespace qb
