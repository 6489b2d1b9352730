#include "session/connection_text.h"

#include <QStringList>

namespace qb::tls_text {

QString fingerprintLines(const QByteArray &fingerprint)
{
    const QList<QByteArray> bytes = fingerprint.split(':');
    QStringList lines;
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
        .arg(host)
        .arg(port)
        .arg(fingerprintLines(fingerprint));
}

QString changed(const QString &host, quint16 port, const QByteArray &remembered, const QByteArray &presented,
                const QString &file, Shown shown)
{
    // In a box each fingerprint stands in rows of its own; in the log the entry is one
    // line, which ends with a full stop as the box's text gets one.
    const bool box = shown == Shown::InABox;
    const QString text = box
        ? QStringLiteral("The server %1 port %2 presented another certificate than the one remembered for it, so "
                         "nothing was sent.\n\nRemembered SHA-256 fingerprint:\n%3\n\nPresented:\n%4\n\n")
        : QStringLiteral("The server %1 port %2 presented another certificate than the one remembered for it, so "
                         "nothing was sent. Remembered SHA-256 fingerprint: %3; presented: %4. ");
    return (text
            + QStringLiteral("Someone between this computer and the server may be listening in, or the server has a "
                             "new key. When its owner confirms the new fingerprint, remove the line of %1 from %5 and "
                             "connect again")
            + (box ? QString() : QStringLiteral(".")))
        .arg(host)
        .arg(port)
        .arg(box ? fingerprintLines(remembered) : QString::fromLatin1(remembered),
             box ? fingerprintLines(presented) : QString::fromLatin1(presented), file);
}

QString unreadable(const QString &host, quint16 port, const QString &file)
{
    return QStringLiteral("The file of trusted servers %3 can't be read (it belongs to another user, is not a file, or "
                          "is larger than %4 bytes), so whether the server %1 port %2 is the one trusted before can't "
                          "be told, and nothing was sent. Make it a file this user can read, or move it aside to be "
                          "asked about each server again")
        .arg(host)
        .arg(port)
        .arg(file)
        .arg(KnownServers::kMaxFileBytes);
}

QString tlsOnly(const QString &host, quint16 port)
{
    return QStringLiteral("The server %1 port %2 accepts only secure connections (TLS), so it did not take the "
                          "log-in. Turn on \"Secure connection (TLS)\" in the account and connect again. The "
                          "password went over the network unencrypted: if anyone could read that network, change "
                          "it")
        .arg(host)
        .arg(port);
}

QString encrypted(const TlsServerInfo &server, ServerTrust trust)
{
    const QString how = trust == ServerTrust::TrustedByCa ? QStringLiteral("vouched for by a certificate authority")
        : trust == ServerTrust::Remembered                ? QStringLiteral("as remembered")
                                                          : QStringLiteral("accepted now");
    return QStringLiteral("The connection is encrypted (%1); server certificate SHA-256 %2..., %3")
        .arg(server.protocol, QString::fromLatin1(server.fingerprint.left(23)), how);
}

} // namespace qb::tls_text
