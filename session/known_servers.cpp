#include "session/known_servers.h"

#include "base/error_text.h"
#include "base/file_io.h"
#include "base/shell_quoted_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

namespace qb {

namespace {

// The host as the file compares it. A host the file can't hold (a blank or a
// control character in it, or a "#" first, which makes its line a comment) has no
// line.
std::optional<QByteArray> hostKey(const QString &host)
{
    const QByteArray key = host.toLower().toUtf8();
    if (key.isEmpty() || key.startsWith('#'))
        return std::nullopt;
    for (char c : key)
        if (uchar(c) <= ' ' || c == 0x7f)
            return std::nullopt;
    return key;
}

struct Entry {
    QByteArray host;
    QByteArray port;
    QByteArray fingerprint;
};

std::optional<Entry> parseLine(const QByteArray &line)
{
    // simplified() turns tabs and runs of blanks into single blanks and drops a trailing "\r"; an
    // empty line gives one empty field and so no entry.
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() != 3 || fields[0].startsWith('#'))
        return std::nullopt;
    // The port stays text and is compared as text, so "0443" in the file does not match port 443.
    return Entry{fields[0].toLower(), fields[1], fields[2].toUpper()};
}

std::optional<QByteArray> rememberedIn(const QByteArray &text, const QString &host, quint16 port)
{
    const std::optional<QByteArray> key = hostKey(host);
    if (!key)
        return std::nullopt;
    const QByteArray portText = QByteArray::number(port);
    // The first matching line wins if the file holds several for one server.
    for (const QByteArray &line : text.split('\n'))
        if (const std::optional<Entry> entry = parseLine(line); entry && entry->host == *key && entry->port == portText)
            return entry->fingerprint;
    return std::nullopt;
}

} // namespace

KnownServers::KnownServers(QString path)
    : m_path(std::move(path))
{
}

QString KnownServers::defaultPath()
{
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG rules ask that a relative path be ignored.
    if (configHome.isEmpty() || !QDir::isAbsolutePath(configHome))
        configHome = QDir::homePath() + QStringLiteral("/.config");
    return configHome + QStringLiteral("/quillbox/known_servers");
}

std::optional<QByteArray> KnownServers::readAll() const
{
    // Only a file that isn't there remembers nothing (QFile::exists() says false for
    // one in a folder this user can't enter, too).
    struct stat info {};
    if (::stat(QFile::encodeName(m_path).constData(), &info) != 0)
        return errno == ENOENT ? std::optional(QByteArray()) : std::nullopt;
    QFile file(m_path);
    // The type is tested before the open, which could block on a FIFO.
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte over the limit is asked for, so a file that grew after the stat is refused rather
    // than cut short.
    QByteArray text = file.read(kMaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError || text.size() > kMaxFileBytes)
        return std::nullopt;
    return text;
}

std::optional<QByteArray> KnownServers::fingerprintOf(const QString &host, quint16 port) const
{
    // An unreadable file looks like an unknown server here; trustFor() tells the two apart.
    return rememberedIn(readAll().value_or(QByteArray()), host, port);
}

ServerTrust KnownServers::trustFor(const QString &host, quint16 port, const QByteArray &fingerprint,
                                   bool trustedByCa) const
{
    // Decided before the file is read, so a differing remembered fingerprint does not matter then.
    if (trustedByCa)
        return ServerTrust::TrustedByCa;
    const std::optional<QByteArray> text = readAll();
    if (!text)
        return ServerTrust::Unreadable;
    const std::optional<QByteArray> remembered = rememberedIn(*text, host, port);
    if (!remembered)
        return ServerTrust::Unknown;
    // parseLine() put the remembered side in upper case already.
    return *remembered == fingerprint.toUpper() ? ServerTrust::Remembered : ServerTrust::Changed;
}

std::optional<QString> KnownServers::remember(const QString &host, quint16 port, const QByteArray &fingerprint) const
{
    if (m_path.isEmpty())
        return QStringLiteral("no file is set for them");
    const std::optional<QByteArray> key = hostKey(host);
    if (!key)
        return QStringLiteral(
            "a host name that is empty, holds blanks or control characters, or begins with # can't be remembered");
    const QByteArray portText = QByteArray::number(port);
    const QByteArray path = QFile::encodeName(m_path);
    const QByteArray folder = QFile::encodeName(QFileInfo(m_path).absolutePath());
    if (const Result<> made = fileio::makePrivateFolders(folder); !made)
        return QStringLiteral("can't create the folder %1: %2")
            .arg(shellQuotedPath(QFile::decodeName(folder)), errorString(made.error()));
    // Another instance may be remembering a server at the same moment: from the read
    // to the replace, the file is this one's alone, or one of the two lines is lost.
    const Result<UniqueFd> lock = fileio::lockFile(path + ".lock");
    if (!lock)
        return QStringLiteral("can't lock it (%1): %2")
            .arg(shellQuotedPath(m_path + ".lock"), errorString(lock.error()));
    QByteArray text;
    // What is there is kept: a file that can't be read is not replaced.
    const std::optional<QByteArray> old = readAll();
    if (!old)
        return QStringLiteral("the file can't be read, or is larger than %1 bytes").arg(kMaxFileBytes);
    for (const QByteArray &line : old->split('\n')) {
        const std::optional<Entry> entry = parseLine(line);
        if (line.isEmpty() || (entry && entry->host == *key && entry->port == portText))
            continue;
        text += line + '\n';
    }
    text += *key + ' ' + portText + ' ' + fingerprint.toUpper() + '\n';
    if (const Result<> replaced = fileio::replaceFile(path, mode_t(0600), text); !replaced)
        return QString::fromLocal8Bit(replaced.reason());
    return std::nullopt;
}

} // namespace qb
