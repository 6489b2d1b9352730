#pragma once
// The system's text for an errno value. strerror() may share one buffer between
// threads; this doesn't, so editor threads and the server's writer thread can use it.
#include <QByteArray>
#include <QString>

namespace qb {

// As bytes, for logs and standard error.
QByteArray errorText(int code);
// As text, for the window (the system's text is in the locale's encoding).
QString errorString(int code);

} // namespace qb
