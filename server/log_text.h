#pragma once
// The server's log: one line per event on standard error, no time stamps (the
// service manager adds its own). Bytes from the wire or from directory listings
// are made safe to print first.
#include <QByteArray>
#include <QByteArrayView>

namespace qb::serve {

// Printable ASCII stays as it is; every other byte (control characters, LF, bytes
// of 0x80 and above) is written as \xNN, and a backslash as \\. Longer input is cut
// after `maxBytes` bytes and marked with "...".
QByteArray printable(QByteArrayView bytes, qsizetype maxBytes = 80);

// Writes one line and its LF to standard error at once (unbuffered).
void writeLogLine(QByteArrayView line);

} // namespace qb::serve
