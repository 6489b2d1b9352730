#include "session/outbox.h"

#include "base/file_io.h"
#include "base/unique_fd.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb {

namespace {

constexpr char kRecordSuffix[] = ".record";
constexpr char kEditSuffix[] = ".edit";

struct RecordText {
    std::optional<QByteArray> bytes; // nothing when it can't be read
    bool foreign = false;            // the file is another user's: it is not read
};

// The whole regular file at `path`, when it is the user's own and no larger than
// `limit`.
RecordText readRecordFile(const QByteArray &path, qsizetype limit)
{
    const UniqueFd fd(fileio::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    if (info.st_uid != ::geteuid())
        return {std::nullopt, true};
    if (info.st_size > limit)
        return {};
    QByteArray bytes(qsizetype(info.st_size) + 1, Qt::Uninitialized);
    const qsizetype n = fileio::readFully(fd.get(), bytes.data(), bytes.size());
    if (n < 0 || n > limit)
        return {};
    bytes.truncate(n);
    return {std::move(bytes)};
}

} // namespace

QByteArray Outbox::defaultDirectory()
{
    const QByteArray state = qgetenv("XDG_STATE_HOME");
    if (state.startsWith('/'))
        return state + "/quillbox/outbox";
    const QByteArray home = qgetenv("HOME");
    if (home.startsWith('/'))
        return home + "/.local/state/quillbox/outbox";
    return {};
}

Outbox::Outbox(QByteArray directory)
    : m_directory(std::move(directory))
{
}

QByteArray Outbox::editPath(const QByteArray &id) const
{
    return m_directory + '/' + id + kEditSuffix;
}

QByteArray Outbox::recordPath(const QByteArray &id) const
{
    return m_directory + '/' + id + kRecordSuffix;
}

QByteArray Outbox::newId()
{
    // The time first, so that ids sort by age; the process and a count make it
    // unique beside other programs and within the same millisecond.
    const quint64 now = quint64(std::max<qint64>(QDateTime::currentMSecsSinceEpoch(), 0));
    m_lastId = std::max(m_lastId + 1, now * 1000);
    return QByteArray::number(m_lastId).rightJustified(19, '0') + '-' + QByteArray::number(::getpid());
}

int Outbox::makeFolder() const
{
    if (m_directory.isEmpty())
        return ENOENT;
    if (const int error = fileio::makePrivateFolders(m_directory).error())
        return error;
    return checkFolder();
}

int Outbox::checkFolder() const
{
    // A record says which file to send where, and which to remove once it is sent:
    // only a folder nobody else can write to holds records worth trusting.
    struct stat info {};
    if (::lstat(m_directory.constData(), &info) != 0)
        return errno;
    if (!S_ISDIR(info.st_mode))
        return ENOTDIR;
    if (info.st_uid != ::geteuid())
        return EPERM;
    if ((info.st_mode & 077) != 0 && ::chmod(m_directory.constData(), 0700) != 0)
        return errno;
    return 0;
}

int Outbox::writeRecord(const QByteArray &id, const OutboxRecord &record)
{
    if (const int error = makeFolder())
        return error;
    return fileio::replaceFile(recordPath(id), mode_t(0600), formatOutboxRecord(record)).error();
}

int Outbox::storeEdit(const QByteArray &id, const QByteArray &sourcePath)
{
    if (const int error = makeFolder())
        return error;
    const UniqueFd source(fileio::open(sourcePath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!source)
        return errno;
    if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return EINVAL;
    if (info.st_uid != ::geteuid())
        return EPERM; // someone else's file has taken the name: it holds no edit of ours
    int readError = 0;
    const Result<> stored = fileio::replaceFile(editPath(id), mode_t(0600), [&](int target) {
        char chunk[65536];
        for (;;) {
            const qsizetype n = fileio::read(source.get(), chunk, sizeof chunk);
            if (n == 0)
                return true;
            if (n < 0) {
                readError = errno;
                return false;
            }
            if (!fileio::writeAll(target, QByteArrayView(chunk, n)))
                return false;
        }
    });
    if (readError != 0)
        return readError;
    return stored.error();
}

int Outbox::writeEdit(const QByteArray &id, QByteArrayView bytes)
{
    if (const int error = makeFolder())
        return error;
    return fileio::replaceFile(editPath(id), mode_t(0600), bytes).error();
}

void Outbox::remove(const QByteArray &id)
{
    // The edit first: a record left alone is an edit already delivered, which the
    // next look takes for a file whose edit is gone and drops.
    ::unlink(editPath(id).constData());
    ::unlink(recordPath(id).constData());
}

Outbox::Found Outbox::takeOver(const ProcessIdentity &self)
{
    Found found;
    if (m_directory.isEmpty() || checkFolder() != 0)
        return found; // no folder yet (nothing to take), or none to trust
    const QByteArray lockPath = m_directory + "/.lock";
    const UniqueFd lock(fileio::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0)
        return found; // no folder yet (nothing to take), or no lock to take it under

    const QStringList names = QDir(QFile::decodeName(m_directory))
                                  .entryList({QStringLiteral("*") + QLatin1String(kRecordSuffix)},
                                             QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &name : names) {
        const QByteArray file = QFile::encodeName(name);
        if (file.startsWith(fileio::kTempPrefix))
            continue; // a record being written
        const QByteArray id = file.chopped(qsizetype(sizeof kRecordSuffix) - 1);
        const QByteArray path = recordPath(id);
        const RecordText text = readRecordFile(path, kMaxOutboxRecordBytes);
        if (text.foreign) {
            found.foreign.push_back(path);
            continue;
        }
        std::optional<OutboxRecord> record = text.bytes ? parseOutboxRecord(*text.bytes) : std::nullopt;
        if (!record) {
            found.unreadable.push_back(path);
            continue;
        }
        if (record->owner == self || stillRunning(record->owner))
            continue;
        record->owner = self;
        if (writeRecord(id, *record) != 0)
            continue; // left for a later look
        found.taken.push_back(Entry{id, std::move(*record)});
    }
    std::stable_sort(found.taken.begin(), found.taken.end(),
                     [](const Entry &a, const Entry &b) { return a.record.time < b.record.time; });
    return found;
}

} // namespace qb
