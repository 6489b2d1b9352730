#pragma once
// The server's log: one line per event on standard error, each starting with the
// time in ISO 8601 UTC to the millisecond, so that what happened when can be read
// after the fact whatever runs the server. Bytes from the wire or from directory
// listings are made safe to print first.
#include <QByteArray>
#include <QByteArrayView>

#include <chrono>

namespace qb::serve {

// Printable ASCII stays as it is; every other byte (control characters, LF, bytes
// of 0x80 and above) is written as \xNN, and a backslash as \\. Longer input is cut
// after `maxBytes` bytes and marked with "...".
QByteArray printable(QByteArrayView bytes, qsizetype maxBytes = 80);

// An argument of the command line (an option, a path) as a reason names it: made
// printable, and cut only beyond what a path can hold.
inline QByteArray printableArgument(QByteArrayView argument)
{
    return printable(argument, 4096);
}

// "2026-12-16T05:15:00.123Z": the time in UTC, whatever the time zone or locale.
QByteArray isoUtcTime(std::chrono::system_clock::time_point at);

// One log line without its LF: the time, one space, the text.
QByteArray logLine(std::chrono::system_clock::time_point at, QByteArrayView text);

// Writes logLine(now, text) and its LF to standard error at once (unbuffered).
void writeLogLine(QByteArrayView text);

} // namespace qb::serve
