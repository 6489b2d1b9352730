#pragma once
// How a server's file name is shown in the log: its bytes read as UTF-8 (anything
// else shows as U+FFFD), with control characters and line or paragraph separators
// replaced by U+FFFD as well, so that a name can't break a log line in two.
#include <QByteArrayView>
#include <QString>

namespace qb {

QString shownFileName(QByteArrayView name);

} // namespace qb
