/*
 * Names the copies kept of conflicting edits and writes them next to the file they belong to.
 * keepBeside() takes one candidate after another from conflictFileName() and lets createFile()
 * find out whether it is free, so no separate check can go stale before the write.
 * isConflictFileName() knows such names by their shape alone, so it has to change together with
 * the code that builds them.
 */
#include "server/conflict_file.h"

#include "base/utf8_cut.h"
#include "server/file_store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include <sys/stat.h>

namespace qb::serve {

namespace {

// Conflict files for one name, one peer and one second; far more than one client
// connection can cause.
constexpr int kMaxAttempts = 100;

bool fitsFileName(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

} // namespace

QByteArray fileNamePeer(QByteArrayView address, quint16 port)
{
    QByteArray peer;
    // The six extra bytes hold the '-' and the longest port, 65535.
    peer.reserve(address.size() + 6);
    for (char c : address)
        peer.append(fitsFileName(c) ? c : '_');
    return peer + '-' + QByteArray::number(port);
}

QByteArray compactUtcTime(std::chrono::system_clock::time_point at)
{
    // Rounded down first, since to_time_t() itself may round or truncate.
    const std::time_t whole = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return QByteArray(text, qsizetype(length));
}

QByteArray conflictFileName(QByteArrayView name, const ConflictStamp &stamp, int attempt)
{
    QByteArray suffix = ".conflict-" + compactUtcTime(stamp.time) + '-' + stamp.peer;
    if (attempt > 1)
        suffix += '-' + QByteArray::number(attempt);
    const qsizetype room = qMax<qsizetype>(1, NAME_MAX - suffix.size());
    // Not cut inside a UTF-8 character, which would leave a name no editor shows whole.
    return name.first(utf8CutPoint(name, room)).toByteArray() + suffix;
}

bool isConflictFileName(QByteArrayView name)
{
    static constexpr QByteArrayView kMark = ".conflict-";
    static constexpr QByteArrayView kTimeShape = "ddddddddTddddddZ-"; // d: a digit
    const auto fits = [](char shape, char c) { return shape == 'd' ? c >= '0' && c <= '9' : c == shape; };
    // The search goes on past a mark that doesn't fit, as the original name may hold ".conflict-"
    // itself.
    for (qsizetype at = name.indexOf(kMark); at >= 0; at = name.indexOf(kMark, at + 1)) {
        const QByteArrayView rest = name.sliced(at + kMark.size());
        // Later marks have even less text behind them, so none of them can fit.
        if (rest.size() < kTimeShape.size())
            return false;
        if (std::equal(kTimeShape.begin(), kTimeShape.end(), rest.begin(), fits))
            return true;
    }
    return false;
}

Result<QByteArray> keepBeside(const QByteArray &path, QByteArrayView contents, const ConflictStamp &stamp,
                              fileio::TemporaryFileRecord *record)
{
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray() : path.left(slash + 1);
    const QByteArray name = slash < 0 ? path : path.mid(slash + 1);

    // The edit is the file's owner's to merge: it gets the file's owner, group and
    // mode (less execute bits), whoever the server runs as.
    struct stat info {};
    // A link at `path` counts as no file here: lstat() sees the link, not its target.
    const bool beside = lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode);
    // For example, 0755 becomes 0644.
    const mode_t mode = beside ? mode_t(info.st_mode & 0666) : mode_t(0600);
    const std::optional<fileio::FileOwner> owner =
        beside ? std::optional(fileio::FileOwner{info.st_uid, info.st_gid}) : std::nullopt;

    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        const QByteArray conflictName = conflictFileName(name, stamp, attempt);
        const Result<bool> created = createFile(folder + conflictName, contents, mode, owner, record);
        if (!created)
            return Failure{created.reason()};
        // False means that the name was taken, so the next number is tried; a failure has already
        // ended the loop.
        if (*created)
            return conflictName;
    }
    return Failure{"every conflict file name for this second is taken"};
}

} // namespace qb::serve
