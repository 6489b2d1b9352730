#pragma once
// What Quillbox says of its own about a connection: the lines after its errors, the
// questions and refusals about a TLS server, and the line about its encryption.
#include "platform/client_socket.h"
#include "session/known_servers.h"

#include <QByteArray>
#include <QString>

namespace qb::connection_text {

// What a person can act on after the error box of a failed connection: one line that
// names the server's host and port, says what happened in plain words and what to
// check. `code` is what errorOccurred() offered with `event` (an errno value, or a
// negative getaddrinfo code for a lookup); `tlsFailure` why a TLS attempt failed.
// Empty for an error that has nothing to add.
QString errorLine(SocketErrorEvent event, int code, const QString &host, quint16 port, const QString &tlsFailure = {});

// quillbox-serve said it refused the log-in of `user` on `host`.
QString loginRefused(const QString &user, const QString &host);

} // namespace qb::connection_text

namespace qb::tls_text {

// A fingerprint ("5F:3A:...") in lines of kFingerprintBytesPerLine bytes, so that it
// reads in even rows like the one quillbox-serve printed, whatever the box's width.
inline constexpr int kFingerprintBytesPerLine = 8;
QString fingerprintLines(const QByteArray &fingerprint);

// Whether to trust a server no CA vouches for, shown with its fingerprint.
QString question(const QString &host, quint16 port, const QByteArray &fingerprint);
// Where a text is shown: a box has room for line breaks and rows of a fingerprint;
// the log keeps each fingerprint whole on one line, in one entry.
enum class Shown { InABox, InTheLog };
// The refusal of a server that presents another certificate than the one remembered.
QString changed(const QString &host, quint16 port, const QByteArray &remembered, const QByteArray &presented,
                const QString &file, Shown shown = Shown::InABox);
// The refusal while the file of trusted servers can't be read.
QString unreadable(const QString &host, quint16 port, const QString &file);
// A plain connection to a server that takes TLS only.
QString tlsOnly(const QString &host, quint16 port);
// The line after "Connected." for a trusted TLS server.
QString encrypted(const TlsServerInfo &server, ServerTrust trust);

} // namespace qb::tls_text
