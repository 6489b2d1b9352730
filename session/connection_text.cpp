/*
 * Turns what happened to a connection into sentences a person can act on, and words the questions
 * and refusals around a server's certificate. errorLine() sends lookup and connect failures on to
 * lookupLine() and connectLine(), which choose by error code, and words the other events itself.
 * The certificate texts lay out fingerprints with fingerprintLines() where rows fit. No function
 * here keeps state. One arg() call fills each text with its values, so a "%2" inside a host name
 * or path is not taken for a placeholder.
 */
#include "session/connection_text.h"

#include "base/error_text.h"
#include "base/shell_quoted_path.h"

#include <QStringList>

#include <cerrno>
#include <netdb.h>

namespace qb::connection_text {

namespace {

// Two families of codes arrive here: errno values, which are positive, and getaddrinfo codes,
// which are negative on Linux. The sign keeps them apart, so a number from one family can't match
// a case of the other.
QString lookupLine(int code, const QString &host, quint16 port)
{
    // An errno value, met when there is no host to look up. It comes first because every text
    // below names the host, which would leave a gap here.
    if (code == EDESTADDRREQ)
        return QStringLiteral("The account has no host name, so there is nothing to connect to: enter the server's "
                              "name or address with Edit.");
    switch (code) {
    // Three codes with one meaning for the user: the look-up gave no address for this name. They
    // share one piece of advice.
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return QStringLiteral("No host named %1 was found, so nothing was tried on port %2: is the host name spelt "
                              "right, and is this computer on the network that knows it?")
            .arg(host, QString::number(port));
    // A passing failure, unlike the codes above: the name may be right, so the advice is to try
    // again and not to correct it.
    case EAI_AGAIN:
        return QStringLiteral("The host name %1 could not be looked up just now (no name server answered), so "
                              "nothing was tried on port %2: is this computer on the network? Then connect again.")
            .arg(host, QString::number(port));
    default:
        break;
    }
    // The sign picks the source of the words: EIO (5) goes to errorString(), EAI_FAIL (-4) to
    // gai_strerror(). The latter answers in the encoding of the locale, hence fromLocal8Bit().
    const QString why = code > 0 ? errorString(code) : QString::fromLocal8Bit(::gai_strerror(code));
    return QStringLiteral("The host name %1 could not be looked up (%3), so nothing was tried on port %2: check the "
                          "host name and this computer's network settings.")
        .arg(host, QString::number(port), why);
}

// Cases that need just the host and port leave their text in `line`, to be filled once at the end.
// Cases with a third value fill their own text and return. `tlsFailure` is read for EPROTO alone.
QString connectLine(int code, const QString &host, quint16 port, const QString &tlsFailure)
{
    QString line;
    switch (code) {
    case ECONNREFUSED:
        line = QStringLiteral("The connection to %1 port %2 was refused: nothing listens there. Is the server running, "
                              "is the port right?");
        break;
    case ETIMEDOUT:
        line = QStringLiteral("The connection to %1 port %2 timed out: no answer came. Is the host right and the "
                              "server up, or does a firewall drop the connection?");
        break;
    // The trouble is on this side: no route leads to the network. The next pair of codes is about
    // the single host, so it asks about the host and a firewall instead.
    case ENETUNREACH:
    case ENETDOWN:
        line = QStringLiteral("%1 port %2 can't be reached: this computer has no way to that network. Is this "
                              "computer on the network, is the host right?");
        break;
    case EHOSTUNREACH:
    case EHOSTDOWN:
        line = QStringLiteral("%1 port %2 can't be reached: the host does not answer on the network. Is it up, is "
                              "the host right, or is a firewall in the way?");
        break;
    // EPROTO stands for a failed TLS attempt. The text adds the colon and the full stop around
    // `tlsFailure`, so the caller should pass a reason without a full stop of its own, and not
    // leave it empty.
    case EPROTO:
        // The error box says it already; the log keeps it after OK.
        return QStringLiteral("No secure connection (TLS) to %1 port %2: %3.")
            .arg(host, QString::number(port), tlsFailure);
    default:
        return QStringLiteral("The connection to %1 port %2 failed (%3): is the host right, the port, and is the "
                              "server running?")
            .arg(host, QString::number(port), errorString(code));
    }
    return line.arg(host, QString::number(port));
}

} // namespace

// The meaning of `code` depends on `event`, so the event is sorted out first. An empty result
// means there is no line to add, and a caller has to expect it.
QString errorLine(SocketErrorEvent event, int code, const QString &host, quint16 port, const QString &tlsFailure)
{
    switch (event) {
    case SocketErrorEvent::Lookup:
        return lookupLine(code, host, port);
    case SocketErrorEvent::Connect:
        return connectLine(code, host, port, tlsFailure);
    case SocketErrorEvent::Disconnect:
        return QStringLiteral("%1 port %2 reset the connection (%3), so nothing more comes or goes on it: the server "
                              "may have stopped or restarted. Disconnect, then connect again.")
            .arg(host, QString::number(port), errorString(code));
    // Both directions share one text, and the event puts in the word: "failed while sending" or
    // "failed while receiving".
    case SocketErrorEvent::Send:
    case SocketErrorEvent::Receive:
        return QStringLiteral("The connection to %1 port %2 failed while %3 (%4) and is closed: connect again when "
                              "the server is back.")
            .arg(host, QString::number(port),
                 event == SocketErrorEvent::Send ? QStringLiteral("sending") : QStringLiteral("receiving"),
                 errorString(code));
    // Named without a default, so that a compiler that checks switches can point here when
    // SocketErrorEvent gets a new value. Both end in the empty string below.
    case SocketErrorEvent::General:
    case SocketErrorEvent::Accept:
        break;
    }
    return {};
}

QString loginRefused(const QString &user, const QString &host)
{
    return QStringLiteral("The server refused the log-in of user \"%1\" on %2. Check the user name and password "
                          "with Edit.")
        .arg(user, host);
}

} // namespace qb::connection_text

namespace qb::tls_text {

// Splits at the colons and joins again in groups. The 32 bytes of a SHA-256 make four rows of 8,
// each 23 characters long. There is no line break after the last row, and an empty fingerprint
// gives an empty string.
QString fingerprintLines(const QByteArray &fingerprint)
{
    const QList<QByteArray> bytes = fingerprint.split(':');
    QStringList lines;
    // mid() stops at the end of the list, so a count that 8 does not divide ends in a shorter row:
    // 20 bytes make rows of 8, 8 and 4.
    for (qsizetype first = 0; first < bytes.size(); first += kFingerprintBytesPerLine)
        lines << QString::fromLatin1(bytes.mid(first, kFingerprintBytesPerLine).join(':'));
    return lines.join(QLatin1Char('\n'));
}

QString question(const QString &host, quint16 port, const QByteArray &fingerprint)
{
    return QStringLiteral("The server %1 port %2 is not known yet, and no certificate authority of this computer "
                          "vouches for it.\n\nThe SHA-256 fingerprint of its certificate is\n\n%3\n\nCompare it "
                          "with the one quillbox-serve printed when it started (quillbox-serve fingerprint prints it "
                          "again). Trust this server and remember its fingerprint?")
        .arg(host, QString::number(port), fingerprintLines(fingerprint));
}

QString changed(const QString &host, quint16 port, const QByteArray &remembered, const QByteArray &presented,
                const QString &file, Shown shown)
{
    // In a box each fingerprint stands in rows of its own; in the log the entry is one
    // line, which ends with a full stop as the box's text gets one.
    const bool box = shown == Shown::InABox;
    // Both texts number their values alike (%3 remembered, %4 presented), so the one arg() call
    // below serves either. Keep the numbers in step when changing one of them.
    const QString text = box
        ? QStringLiteral("The server %1 port %2 presented another certificate than the one remembered for it, so "
                         "nothing was sent.\n\nRemembered SHA-256 fingerprint:\n%3\n\nPresented:\n%4\n\n")
        : QStringLiteral("The server %1 port %2 presented another certificate than the one remembered for it, so "
                         "nothing was sent. Remembered SHA-256 fingerprint: %3; presented: %4. ");
    // The parts are joined before arg() runs: %1 stands in both of them and %5 in the second
    // alone, so filling them together needs one list of values.
    return (text
            + QStringLiteral("Someone between this computer and the server may be listening in, or the server has a "
                             "new key. When its owner confirms the new fingerprint, remove the line of %1 from %5 and "
                             "connect again")
            + (box ? QString() : QStringLiteral(".")))
        .arg(host, QString::number(port), box ? fingerprintLines(remembered) : QString::fromLatin1(remembered),
             box ? fingerprintLines(presented) : QString::fromLatin1(presented), shellQuotedPath(file));
}

// The function is not told which cause applies, so the text lists three. The size comes from
// KnownServers::kMaxFileBytes and follows that limit when it changes.
QString unreadable(const QString &host, quint16 port, const QString &file)
{
    return QStringLiteral("The file of trusted servers %3 can't be read (it belongs to another user, is not a file, or "
                          "is larger than %4 bytes), so whether the server %1 port %2 is the one trusted before can't "
                          "be told, and nothing was sent. Make it a file this user can read, or move it aside to be "
                          "asked about each server again")
        // All at once: a "%4" in the path must stay as it is.
        .arg(host, QString::number(port), shellQuotedPath(file), QString::number(KnownServers::kMaxFileBytes));
}

// Fits only after a log-in has gone out in plain text, since it says that the password crossed the
// network unencrypted.
QString tlsOnly(const QString &host, quint16 port)
{
    return QStringLiteral("The server %1 port %2 accepts only secure connections (TLS), so it did not take the "
                          "log-in. Turn on \"Secure connection (TLS)\" in the account and connect again. The "
                          "password went over the network unencrypted: if anyone could read that network, change "
                          "it")
        .arg(host, QString::number(port));
}

// Whatever is neither TrustedByCa nor Remembered reads as "accepted now", so call this only once
// the server is trusted.
QString encrypted(const TlsServerInfo &server, ServerTrust trust)
{
    const QString how = trust == ServerTrust::TrustedByCa ? QStringLiteral("vouched for by a certificate authority")
        : trust == ServerTrust::Remembered                ? QStringLiteral("as remembered")
                                                          : QStringLiteral("accepted now");
    // 23 characters are eight bytes in hex: 16 digits and 7 colons, the same as the first row of
    // fingerprintLines(), which makes the two easy to compare.
    return QStringLiteral("The connection is encrypted (%1); server certificate SHA-256 %2..., %3")
        .arg(server.protocol, QString::fromLatin1(server.fingerprint.left(23)), how);
}

} // namespace qb::tls_text
