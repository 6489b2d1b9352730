#include "session/sent_copies.h"

#include "base/file_io.h"
#include "protocol/shown_name.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qb {

namespace {

constexpr qsizetype kMaxNameBytes = 255;
// Copies sent within the same second to the same server under the same name get a
// number; past this many, the copy is not kept.
constexpr int kMaxSameNames = 1000;

// Bytes that can't stand in one file name, or would make it hard to handle in a
// shell, and characters that hide or turn text around become "_".
QByteArray safePart(QByteArrayView text)
{
    return fileNameSafeBytes(text);
}

// Cuts `name` to at most `limit` bytes without splitting a UTF-8 sequence.
QByteArray cutTo(QByteArray name, qsizetype limit)
{
    if (name.size() <= limit)
        return name;
    qsizetype end = limit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    name.truncate(end);
    return name;
}

} // namespace

QByteArray SentCopies::defaultDirectory()
{
    const QByteArray state = qgetenv("XDG_STATE_HOME");
    if (state.startsWith('/'))
        return state + "/quillbox/sent";
    const QByteArray home = qgetenv("HOME");
    if (home.startsWith('/'))
        return home + "/.local/state/quillbox/sent";
    return {};
}

SentCopies::SentCopies(QByteArray directory, Clock now)
    : m_directory(std::move(directory)),
      m_now(now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
}

QByteArray SentCopies::copyName(const QDateTime &sent, const ServerAccount &server, QByteArrayView remoteName)
{
    const QByteArray head = sent.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss")).toLatin1() + '_'
        + cutTo(safePart(server.host.toUtf8()), 100) + '_' + QByteArray::number(server.port) + '_';
    QByteArray name = safePart(remoteName);
    if (name == "." || name == "..")
        name.replace('.', '_');
    return cutTo(head + name, kMaxNameBytes);
}

bool SentCopies::makeFolder(int &error) const
{
    // Each missing folder on the way is made private to the user, as the state
    // folder of the desktop's conventions is.
    for (qsizetype slash = m_directory.indexOf('/', 1);; slash = m_directory.indexOf('/', slash + 1)) {
        const QByteArray folder = slash < 0 ? m_directory : m_directory.first(slash);
        if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
            error = errno;
            return false;
        }
        if (slash < 0)
            break;
    }
    struct stat info {};
    if (::lstat(m_directory.constData(), &info) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        error = ENOTDIR;
        return false;
    }
    if ((info.st_mode & 077) != 0 && ::chmod(m_directory.constData(), 0700) != 0) {
        error = errno;
        return false;
    }
    return true;
}

std::optional<QByteArray> SentCopies::keep(const ServerAccount &server, QByteArrayView remoteName, QByteArrayView body,
                                           int &error)
{
    if (m_directory.isEmpty()) {
        error = ENOENT;
        return std::nullopt;
    }
    if (!makeFolder(error))
        return std::nullopt;
    const QByteArray name = copyName(m_now(), server, remoteName);
    for (int number = 1; number <= kMaxSameNames; ++number) {
        QByteArray path = m_directory + '/' + name;
        if (number > 1) {
            const QByteArray suffix = '-' + QByteArray::number(number);
            path = m_directory + '/' + cutTo(name, kMaxNameBytes - suffix.size()) + suffix;
        }
        const std::optional<fileio::ReplaceFailure> failure = fileio::createFile(path, 0600, body);
        if (!failure) {
            prune();
            return path;
        }
        if (failure->error != EEXIST) {
            error = failure->error;
            return std::nullopt;
        }
    }
    error = EEXIST;
    return std::nullopt;
}

void SentCopies::prune()
{
    if (m_directory.isEmpty())
        return;
    QDir folder(QFile::decodeName(m_directory));
    const QFileInfoList copies =
        folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Time | QDir::Reversed);
    const QDateTime oldest = m_now().addSecs(-std::chrono::duration_cast<std::chrono::seconds>(kMaxAge).count());
    qint64 total = 0;
    std::vector<QFileInfo> kept;
    for (const QFileInfo &copy : copies) {
        if (copy.lastModified() < oldest) {
            QFile::remove(copy.filePath());
            continue;
        }
        kept.push_back(copy);
        total += copy.size();
    }
    // Oldest first: `copies` came newest last.
    for (auto it = kept.begin(); it != kept.end() && total > kMaxTotalBytes; ++it) {
        if (QFile::remove(it->filePath()))
            total -= it->size();
    }
}

} // namespace qb
