#include "session/sent_copies.h"

#include "base/file_io.h"
#include "protocol/shown_name.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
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
    // name[end] is the first byte to be dropped. If it continues a character, the cut moves back
    // to that character's first byte: with limit 255 and a two-byte character at 254 and 255, 254
    // bytes stay.
    qsizetype end = limit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    name.truncate(end);
    return name;
}

// Removes the copies in `directory` older than `oldest`, then the oldest ones while
// the rest hold more than kMaxTotalBytes. Stops early when `stop` is set.
void pruneFolder(const QByteArray &directory, const QDateTime &oldest, const std::atomic<bool> &stop)
{
    QDir folder(QFile::decodeName(directory));
    const QFileInfoList copies =
        folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Time | QDir::Reversed);
    qint64 total = 0;
    std::vector<QFileInfo> kept;
    for (const QFileInfo &copy : copies) {
        if (stop)
            return;
        if (copy.lastModified() < oldest) {
            QFile::remove(copy.filePath());
            continue;
        }
        kept.push_back(copy);
        total += copy.size();
    }
    // Oldest first: `copies` came newest last.
    for (auto it = kept.begin(); it != kept.end() && total > SentCopies::kMaxTotalBytes && !stop; ++it) {
        if (QFile::remove(it->filePath()))
            total -= it->size();
    }
}

} // namespace

// What the pruning thread shares with its owner.
struct SentCopies::Pruning {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    bool running = false;
    std::optional<QDateTime> again; // the time of a prune asked for while one ran
};

QByteArray SentCopies::defaultDirectory()
{
    const QByteArray state = qgetenv("XDG_STATE_HOME");
    // A relative value is passed over like an unset one, since the folder would then depend on the
    // working directory.
    if (state.startsWith('/'))
        return state + "/quillbox/sent";
    const QByteArray home = qgetenv("HOME");
    if (home.startsWith('/'))
        return home + "/.local/state/quillbox/sent";
    return {};
}

SentCopies::SentCopies(QByteArray directory, Clock now)
    : m_directory(std::move(directory)),
      m_now(now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      m_pruning(std::make_shared<Pruning>())
{
}

SentCopies::~SentCopies()
{
    m_pruning->stop = true;
    if (m_pruner.joinable())
        m_pruner.join();
}

QByteArray SentCopies::copyName(const QDateTime &sent, const ServerAccount &server, QByteArrayView remoteName)
{
    // The host's limit of 100 bytes keeps this head to at most 123 (15 + 1 + 100 + 1 + 5 + 1), so
    // at least 132 of the 255 bytes are left for the file name.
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
        // For "/a/b" the passes make "/a", then "/a/b"; the search starts at 1 to skip the root's
        // slash. A folder that exists already gives EEXIST and is passed over.
        const QByteArray folder = slash < 0 ? m_directory : m_directory.first(slash);
        if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
            error = errno;
            return false;
        }
        if (slash < 0)
            break;
    }
    struct stat info {};
    // EEXIST above also covers a plain file or a link of that name, so what is there is checked.
    // lstat reports a link as itself, and it fails the folder test.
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
        const Result<> created = fileio::createFile(path, 0600, body);
        if (created) {
            m_keptSincePrune += body.size();
            if (m_keptSincePrune >= kPruneAfterBytes)
                pruneInBackground();
            return path;
        }
        if (created.error() != EEXIST) {
            error = created.error();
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
    m_keptSincePrune = 0;
    const std::atomic<bool> never{false};
    pruneFolder(m_directory, oldestKept(m_now()), never);
}

void SentCopies::pruneInBackground()
{
    if (m_directory.isEmpty())
        return;
    m_keptSincePrune = 0;
    const QDateTime oldest = oldestKept(m_now());
    {
        const std::lock_guard lock(m_pruning->mutex);
        if (m_pruning->running) {
            m_pruning->again = oldest;
            return;
        }
        m_pruning->running = true;
    }
    if (m_pruner.joinable())
        m_pruner.join(); // done: it said so before it ended
    try {
        m_pruner = std::thread([pruning = m_pruning, directory = m_directory, oldest] {
            QDateTime before = oldest;
            for (;;) {
                pruneFolder(directory, before, pruning->stop);
                const std::lock_guard lock(pruning->mutex);
                if (!pruning->again || pruning->stop) {
                    pruning->running = false;
                    return;
                }
                before = *std::exchange(pruning->again, std::nullopt);
            }
        });
    } catch (const std::system_error &) {
        // No thread to be had now: the next prune tries again.
        const std::lock_guard lock(m_pruning->mutex);
        m_pruning->running = false;
    }
}

void SentCopies::waitForPrune()
{
    if (m_pruner.joinable())
        m_pruner.join();
}

QDateTime SentCopies::oldestKept(const QDateTime &now)
{
    return now.addSecs(-std::chrono::duration_cast<std::chrono::seconds>(kMaxAge).count());
}

} // namespace qb
