/*
 * Keeps a line-by-line record of temporary files and, at the next start, deletes those it still
 * shows as open. open() parses the old text into m_before and copies that to m_open; making(),
 * made() and gone() change m_open and then append a line. removeLeftovers() compares the names
 * found on disk with m_before, drops what is settled from both maps and rewrites the file from
 * m_open. One mutex guards the maps and the writes, and append(), rewrite() and removeFrom() rely
 * on their caller to hold it.
 */
#include "server/temporary_file_journal.h"

#include "base/decimal.h"
#include "base/error_text.h"
#include "server/log_text.h"

#include <QSet>

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qb::serve {

namespace {

// Closing the stream also closes the descriptor that dirfd() gives for it, so that one must not be
// closed on its own or used after the DIR is gone.
struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

// What identifies a file: its device, inode and birth time, where its file system
// keeps one. nullopt when it can't be looked at or is no regular file.
struct Identity {
    JournalEntry entry;
    qint64 bytes = 0;
    uid_t owner = 0;
};

// With AT_EMPTY_PATH and an empty name, `folder` is the descriptor of the file itself; otherwise
// the name is looked up inside that folder.
std::optional<Identity> identityOf(int folder, const char *name, int flags)
{
    struct statx info {};
    if (::statx(folder, name, flags | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_INO | STATX_SIZE | STATX_UID | STATX_BTIME, &info)
            != 0
        || !S_ISREG(info.stx_mode))
        return std::nullopt;
    Identity identity;
    identity.entry.made = true;
    identity.entry.device = quint64(makedev(info.stx_dev_major, info.stx_dev_minor));
    identity.entry.inode = quint64(info.stx_ino);
    // The mask says whether the file system filled the birth time in; without this bit birthNs
    // stays 0. A birth at 5 s and 20 ns becomes 5000000020.
    if (info.stx_mask & STATX_BTIME)
        identity.entry.birthNs = qint64(info.stx_btime.tv_sec) * 1'000'000'000 + info.stx_btime.tv_nsec;
    identity.bytes = qint64(info.stx_size);
    identity.owner = info.stx_uid;
    return identity;
}

// The file on disk is the one the journal says was made.
bool isRecordedFile(const JournalEntry &recorded, const JournalEntry &found)
{
    // With no birth time recorded, device and inode alone decide. With one recorded, a file found
    // without a birth time does not match.
    return found.device == recorded.device && found.inode == recorded.inode
        && (recorded.birthNs == 0 || found.birthNs == recorded.birthNs);
}

// A "made" line's identity: device, inode and birth time (ns, 0 when unknown).
std::optional<JournalEntry> madeEntry(QByteArrayView device, QByteArrayView inode, QByteArrayView birthNs)
{
    const std::optional<quint64> dev = parseDecimal(device);
    const std::optional<quint64> ino = parseDecimal(inode);
    // Capped at the largest qint64, so that the cast below can't turn a damaged number negative.
    const std::optional<quint64> born = parseDecimal(birthNs, quint64(std::numeric_limits<qint64>::max()));
    if (!dev || !ino || !born)
        return std::nullopt;
    return JournalEntry{true, *dev, *ino, qint64(*born)};
}

// Must stay in step with parseTemporaryFileJournal(), which splits at single spaces and wants
// exactly two or five fields: device 2049, inode 77 and no birth time give "made n 2049 77 0" for
// a name n.
QByteArray lineOf(const QByteArray &name, const JournalEntry &entry)
{
    if (!entry.made)
        return "making " + name + '\n';
    return "made " + name + ' ' + QByteArray::number(entry.device) + ' ' + QByteArray::number(entry.inode) + ' '
        + QByteArray::number(entry.birthNs) + '\n';
}

} // namespace

// Replays the lines in order, so the last one for a name wins: "making n", "made n 5 7 0", "gone
// n" leave nothing open, while without the last line n stays open with device 5 and inode 7.
ParsedJournal parseTemporaryFileJournal(QByteArrayView text)
{
    ParsedJournal parsed;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf('\n', start);
        const bool whole = end >= 0;
        if (!whole)
            end = text.size();
        const QList<QByteArray> fields = text.sliced(start, end - start).toByteArray().split(' ');
        // For a last line without its newline, end is the text's size, so this steps past it and
        // ends the loop.
        start = end + 1;
        if (fields.size() == 1 && fields[0].isEmpty())
            continue;
        // A line cut short by a kill or a full disk is passed over with the damaged.
        const bool named = fields.size() >= 2 && fileio::isTemporaryFileName(fields[1]);
        // An unfinished last line is refused even if its fields would parse: a birth time cut from
        // 1234 to 12 still looks like a number.
        if (!whole || !named) {
            ++parsed.unreadLines;
            continue;
        }
        const QByteArray &kind = fields[0];
        const QByteArray &name = fields[1];
        if (kind == "making" && fields.size() == 2) {
            parsed.open.insert(name, JournalEntry{});
        } else if (const std::optional<JournalEntry> made = kind == "made" && fields.size() == 5
                       ? madeEntry(fields[2], fields[3], fields[4])
                       : std::nullopt) {
            parsed.open.insert(name, *made);
        } else if (kind == "gone" && fields.size() == 2) {
            parsed.open.remove(name);
        } else {
            ++parsed.unreadLines;
        }
    }
    return parsed;
}

Result<std::unique_ptr<TemporaryFileJournal>> TemporaryFileJournal::open(const QByteArray &path)
{
    std::unique_ptr<TemporaryFileJournal> journal(new TemporaryFileJournal);
    // O_APPEND does more than add lines: once rewrite() has emptied the file, the next write lands
    // at its start, not at the offset where reading the old text stopped. O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    journal->m_fd = UniqueFd(
        fileio::open(path.constData(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!journal->m_fd)
        return Failure{errorText(errno), errno};
    struct stat info {};
    if (::fstat(journal->m_fd.get(), &info) != 0)
        return Failure{errorText(errno), errno};
    if (!S_ISREG(info.st_mode))
        return Failure{"not a regular file"};
    // A larger file leaves m_before empty, but its size still goes into m_bytes, so the first line
    // appended finds kCompactBytes passed and has the file rewritten.
    if (info.st_size <= kMaxReadBytes) {
        QByteArray text(qsizetype(info.st_size), Qt::Uninitialized);
        const qsizetype got = fileio::readFully(journal->m_fd.get(), text.data(), text.size());
        if (got < 0)
            return Failure{errorText(errno), errno};
        text.truncate(got);
        journal->m_before = parseTemporaryFileJournal(text).open;
    }
    // Leftovers count as open too, so a rewrite that comes before removeLeftovers() keeps their
    // lines.
    journal->m_open = journal->m_before;
    journal->m_bytes = info.st_size;
    return journal;
}

void TemporaryFileJournal::append(const QByteArray &line)
{
    // If just "gon" of a line reached the file, the next text starts with a newline: the parser
    // then counts "gon" as one unread line and sees the new line whole.
    const QByteArray text = m_lineCut ? '\n' + line : line;
    qsizetype written = 0;
    m_lineCut = !fileio::writeAll(m_fd.get(), text, &written) && written > 0;
    m_bytes += written;
    if (m_bytes > kCompactBytes)
        rewrite();
}

// Writes one line for each name in m_open and nothing else, so a change to the map has to come
// before the append that may lead here.
void TemporaryFileJournal::rewrite()
{
    QByteArray text;
    for (auto entry = m_open.cbegin(); entry != m_open.cend(); ++entry)
        text += lineOf(entry.key(), entry.value());
    if (::ftruncate(m_fd.get(), 0) != 0)
        return; // appended to as it is, and tried again at the next line
    qsizetype written = 0;
    m_lineCut = !fileio::writeAll(m_fd.get(), text, &written) && written > 0;
    m_bytes = written;
}

void TemporaryFileJournal::making(QByteArrayView name)
{
    const std::lock_guard lock(m_mutex);
    // Into the map before the line: append() may rewrite the file from m_open, and a name not yet
    // there would lose its record.
    m_open.insert(name.toByteArray(), JournalEntry{});
    append(lineOf(name.toByteArray(), JournalEntry{}));
}

void TemporaryFileJournal::made(QByteArrayView name, int fd)
{
    // Asks the descriptor, not the name, so it describes the file that was opened whatever the
    // name leads to by now. No member is touched, so the lock can wait.
    const std::optional<Identity> identity = identityOf(fd, "", AT_EMPTY_PATH);
    if (!identity)
        return; // stays "making": removed only while empty and the server's own
    const std::lock_guard lock(m_mutex);
    m_open.insert(name.toByteArray(), identity->entry);
    append(lineOf(name.toByteArray(), identity->entry));
}

void TemporaryFileJournal::gone(QByteArrayView name)
{
    const std::lock_guard lock(m_mutex);
    // Out of the map first: should the append below rewrite the file, the name must not be written
    // back as open.
    m_open.remove(name.toByteArray());
    append("gone " + name.toByteArray() + '\n');
}

QList<QByteArray> TemporaryFileJournal::removeLeftovers(const QList<std::pair<QByteArray, QByteArray>> &folders)
{
    const std::lock_guard lock(m_mutex);
    QList<QByteArray> lines;
    QSet<std::pair<quint64, quint64>> looked;
    for (const auto &[folder, shown] : folders) {
        struct stat info {};
        // stat() follows links, so a folder and a link to it give the same device and inode and
        // are searched once. A path that can't be looked at is passed over.
        if (::stat(folder.constData(), &info) != 0 || looked.contains({quint64(info.st_dev), quint64(info.st_ino)}))
            continue;
        looked.insert({quint64(info.st_dev), quint64(info.st_ino)});
        lines += removeFrom(folder, shown.isEmpty() ? folder : shown);
    }
    // Not found in any folder served now: nothing is left to remove of them.
    for (auto entry = m_before.cbegin(); entry != m_before.cend(); ++entry)
        m_open.remove(entry.key());
    // Names whose removal failed left m_before earlier, so the loop above did not take them out of
    // m_open and the rewrite keeps their lines.
    m_before.clear();
    rewrite();
    return lines;
}

QList<QByteArray> TemporaryFileJournal::removeFrom(const QByteArray &folder, const QByteArray &shownFolder)
{
    const QByteArray shown = printable(shownFolder, 4096);
    QList<QByteArray> lines;
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.constData()));
    if (!dir)
        return lines; // what is served is checked, and its failure reported, elsewhere
    // Lookups and removals go through this descriptor, so they stay in the folder that was opened
    // even if its path comes to name another.
    const int dirFd = dirfd(dir.get());
    const uid_t self = geteuid();
    QList<QByteArray> removed;
    while (const dirent *entry = readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (!fileio::isTemporaryFileName(name))
            continue;
        const std::optional<Identity> found = identityOf(dirFd, entry->d_name, AT_SYMLINK_NOFOLLOW);
        if (!found)
            continue; // a link, a folder, ...: never the server's
        const auto recorded = m_before.constFind(name);
        // A "made" record needs the same file. A "making" record has no identity to compare, so
        // size and owner stand in for it: a 10-byte file with such a record is left alone.
        const bool ours = recorded != m_before.cend()
            && (recorded->made ? isRecordedFile(*recorded, found->entry) : found->bytes == 0 && found->owner == self);
        if (!ours) {
            lines.append("Left " + printable(name) + " in " + shown
                         + ": it is named like a temporary file of quillbox-serve's, but no record says this server "
                           "made it");
            continue;
        }
        if (unlinkat(dirFd, entry->d_name, 0) == 0) {
            lines.append("Removed " + printable(name) + " (" + QByteArray::number(found->bytes) + " bytes) from "
                         + shown + ", a temporary file left by a write that was cut short");
            removed.append(name);
        } else {
            lines.append("Could not remove " + printable(name) + " from " + shown
                         + ", a temporary file left by a write that was cut short: " + errorText(errno));
            m_before.remove(name); // still open: tried again at the next start
        }
    }
    // Out of m_open so that the rewrite ending removeLeftovers() doesn't list them again, and out
    // of m_before so that a file of the same name in a later folder counts as unrecorded.
    for (const QByteArray &name : removed) {
        m_before.remove(name);
        m_open.remove(name);
    }
    return lines;
}

} // namespace qb::serve
