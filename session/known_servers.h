#pragma once
// The TLS servers the user trusts by their certificate's fingerprint, as ssh keeps
// known hosts: one line "<host> <port> <fingerprint>" each, in a file of the user's
// own (mode 0600, in a 0700 folder). Host names are compared without regard to
// case. Lines of any other form are kept as they are; a line whose first field
// begins with "#" is a comment, so no host that begins with "#" is remembered.
//
// The trust rule (trustFor()): a server that a CA of the system's store vouches for
// (for that host name) is trusted; otherwise the fingerprint remembered for its
// host and port decides; with none remembered, the user is asked. A file that is
// there but can't be read may remember this very server, so no server is trusted by
// it then.
#include <QByteArray>
#include <QString>

#include <optional>

namespace qb {

enum class ServerTrust {
    TrustedByCa,
    Remembered, // the fingerprint is the one remembered
    Unknown,    // nothing remembered: ask the user
    Changed,    // another fingerprint is remembered: refuse
    Unreadable, // the file can't be read, so what it remembers is unknown: refuse
};

class KnownServers {
public:
    // The file's size beyond which it is not read (it counts as unreadable then, and
    // it is not replaced).
    static constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

    explicit KnownServers(QString path);

    // $XDG_CONFIG_HOME/quillbox/known_servers (or ~/.config/quillbox/known_servers).
    static QString defaultPath();

    const QString &path() const { return m_path; }

    // The fingerprint remembered for the host and port, read from the file now;
    // nothing when none is, or when the file can't be read.
    std::optional<QByteArray> fingerprintOf(const QString &host, quint16 port) const;

    ServerTrust trustFor(const QString &host, quint16 port, const QByteArray &fingerprint, bool trustedByCa) const;

    // Remembers the fingerprint for the host and port in place of any other. The
    // file is replaced whole (atomically), under an advisory lock on
    // "<file>.lock" beside it from the read to the replace, so that instances
    // remembering at once lose nothing. Returns why it could not be, or nothing.
    std::optional<QString> remember(const QString &host, quint16 port, const QByteArray &fingerprint) const;

private:
    // The file's text (empty when there is none); nothing when it can't be read: it is
    // there, but another user's, a folder, larger than kMaxFileBytes, or in a folder
    // this user can't enter.
    std::optional<QByteArray> readAll() const;

    QString m_path;
};

} // namespace qb
