#pragma once
// How a server's file name is shown, and how it is made safe to be a file name: the
// wire name itself never changes. Characters that can move or hide text or break a
// line are taken out of both: control characters (Unicode category Cc, C1 ones
// included), the bidirectional and invisible format characters (Cf: U+202E
// RIGHT-TO-LEFT OVERRIDE, U+200B, U+FEFF, ...) and the line and paragraph
// separators U+2028 and U+2029. Otherwise "rtl<U+202E>txt.exe" would show as
// "rtlexe.txt".
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace qb {

// For the log, a title or the status bar: the bytes read as UTF-8 (anything else
// shows as U+FFFD), with each of those characters replaced by U+FFFD as well, so
// that a name can't break a log line in two or turn text around.
QString shownFileName(QByteArrayView name);

// For a file name, byte for byte: "/", control bytes and each UTF-8 sequence of one
// of those characters become a single "_"; every other byte, invalid UTF-8 included,
// stays as it is.
QByteArray fileNameSafeBytes(QByteArrayView name);

} // namespace qb
