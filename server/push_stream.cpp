#include "server/push_stream.h"

#include "base/error_text.h"
#include "base/unique_fd.h"

#include "base/file_io.h"
#include "base/sodium_ready.h"
#include "protocol/wire_protocol.h"
#include "server/served_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace qb::serve {

namespace {

// The pieces a file that is not held is read in when it is opened.
constexpr qsizetype kScanBytes = 64 * 1024;

int openForReading(const QByteArray &path)
{
    // A link planted under the name is not followed, and a FIFO can't hold us up.
    return fileio::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

QByteArray modeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// How often `byte` occurs, found with memchr (the C library's vector code).
qint64 countOf(QByteArrayView bytes, char byte)
{
    qint64 count = 0;
    const char *at = bytes.data();
    const char *const end = at + bytes.size();
    while (at < end) {
        const void *found = std::memchr(at, byte, size_t(end - at));
        if (!found)
            break;
        ++count;
        at = static_cast<const char *>(found) + 1;
    }
    return count;
}

} // namespace

const PushScanCache::Scan *PushScanCache::find(const QByteArray &path, const FileIdentity &identity) const
{
    const auto scan = m_scans.constFind(path);
    return scan != m_scans.cend() && scan->identity == identity ? &*scan : nullptr;
}

void PushScanCache::store(const QByteArray &path, const Scan &scan)
{
    if (m_scans.size() >= kMaxEntries && !m_scans.contains(path))
        m_scans.clear();
    m_scans.insert(path, scan);
}

Result<std::shared_ptr<PushStream>> PushStream::open(const QByteArray &name, const QByteArray &path,
                                                     qsizetype maxReturnBytes, PushScanCache *cache)
{
    if (!sodiumReady())
        return Failure{"libsodium can't be initialised"};
    // Taken first: a write that lands after this moment gets a later time stamp.
    timespec readStart{};
    clock_gettime(CLOCK_REALTIME_COARSE, &readStart);

    const UniqueFd fd(openForReading(path));
    if (!fd)
        return Failure{errorText(errno)};
    struct stat before {};
    if (fstat(fd.get(), &before) != 0)
        return Failure{errorText(errno)};
    if (!S_ISREG(before.st_mode))
        return Failure{"not a regular file"};
    if (!(before.st_mode & S_IWUSR))
        return Failure{"its owner can't write it (mode " + modeText(before.st_mode)
                       + "), so a return could not replace it"};
    const auto tooLarge = [] { return Failure{"larger than " + QByteArray::number(kMaxPushBytes) + " bytes"}; };
    if (before.st_size > kMaxPushBytes)
        return tooLarge();

    std::shared_ptr<PushStream> stream(new PushStream);
    stream->m_name = name;
    stream->m_path = path;
    bool held = before.st_size <= kHeldBytes;
    if (held)
        stream->m_held.reserve(qsizetype(before.st_size));

    // A version already scanned (its identity proved its bytes then, and is the same
    // now) is read only to be held; a large one is not read at all now.
    const PushScanCache::Scan *known = cache ? cache->find(path, identityOf(before)) : nullptr;
    ContentHasher hash;
    qint64 total = 0;
    qint64 lineEnds = 0;
    qint64 crs = 0;
    char last = '\n';
    QByteArray buffer(known && !held ? 0 : kScanBytes, Qt::Uninitialized);
    while (!(known && !held)) {
        const qsizetype got = fileio::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0)
            return Failure{errorText(errno)};
        if (got == 0)
            break;
        if (total + got > kMaxPushBytes)
            return tooLarge();
        const QByteArrayView piece(buffer.constData(), got);
        if (!known) {
            lineEnds += countOf(piece, '\n');
            crs += countOf(piece, '\r');
            last = piece.back();
            hash.add(piece);
        }
        total += got;
        if (held && total > kHeldBytes) { // it grew while it was read
            held = false;
            stream->m_held = QByteArray();
        }
        if (held)
            stream->m_held.append(piece);
    }
    if (known) {
        if (!held || total != known->bytes) // what was read is not the version scanned: no shortcut
            return open(name, path, maxReturnBytes, nullptr);
        lineEnds = known->lineEnds;
        crs = known->crs;
        last = known->endsWithLf ? '\n' : 'x';
    }

    // What a client sends back for it unchanged: see the header.
    const bool addsFinalLf = total > 0 && last != '\n';
    // What the client gets is the file with that LF, which ends with an LF unless it
    // is empty.
    const qint64 returnBytes = wire::returnBodyBytes(total - crs + (addsFinalLf ? 1 : 0), true);
    if (returnBytes > maxReturnBytes)
        return Failure{"its return would take " + QByteArray::number(returnBytes) + " bytes, more than the "
                       + QByteArray::number(maxReturnBytes) + " a client can send back"};

    struct stat after {};
    const bool stable =
        fstat(fd.get(), &after) == 0 && identityOf(after) == identityOf(before) && total == before.st_size;
    stream->m_lines = qint32(lineEnds + (addsFinalLf ? 1 : 0));
    stream->m_fileBytes = total;
    stream->m_addsFinalLf = addsFinalLf;
    stream->m_opened.identity = identityOf(before);
    stream->m_opened.identityIsProof = stable && stampedWellBefore(stream->m_opened.identity, readStart);
    stream->m_opened.hash = known ? known->hash : hash.finish();
    if (cache && !known && stream->m_opened.identityIsProof)
        cache->store(path, {stream->m_opened.identity, stream->m_opened.hash, total, lineEnds, crs, last == '\n'});
    if (known && !stable) // changed under the read: scan it as it is now
        return open(name, path, maxReturnBytes, nullptr);
    stream->m_lastIdentity = stream->m_opened.identity;
    stream->m_isHeld = held;
    return stream;
}

// Matches by text, so it works only as long as open() returns errorText(errno) bare, with nothing
// put before or after it.
bool PushStream::isShortOfResources(const QByteArray &reason)
{
    return reason == errorText(EMFILE) || reason == errorText(ENFILE) || reason == errorText(ENOMEM);
}

QByteArray PushStream::next(qsizetype maxBytes)
{
    if (m_finished)
        return {};
    maxBytes = qMax<qsizetype>(1, maxBytes);
    if (!m_headerSent) {
        m_headerSent = true;
        if (m_lines == 0)
            finish();
        return wire::filePushHeader(m_name, m_lines);
    }
    if (m_padding > 0) {
        const qint64 count = qMin<qint64>(m_padding, maxBytes);
        m_padding -= count;
        if (m_padding == 0)
            m_finished = true;
        return QByteArray(qsizetype(count), '\n');
    }

    if (m_isHeld) {
        const qsizetype count = qMin<qsizetype>(maxBytes, m_held.size() - qsizetype(m_sentBytes));
        QByteArray piece = count == m_held.size() ? m_held : m_held.mid(qsizetype(m_sentBytes), count);
        m_sentBytes += count;
        m_sentLines += qint32(countOf(piece, '\n'));
        if (m_sentBytes == m_held.size()) {
            m_held = QByteArray();
            if (m_addsFinalLf) {
                piece.append('\n');
                ++m_sentLines;
            }
            finish();
        }
        return piece;
    }

    QByteArray piece = readPiece(maxBytes);
    if (piece.isEmpty()) {
        finish();
        return next(maxBytes); // the padding, if any
    }
    return piece;
}

QByteArray PushStream::readPiece(qsizetype maxBytes)
{
    if (m_sentLines >= m_lines && !m_addsFinalLf)
        return {}; // every announced line is out
    const UniqueFd fd(openForReading(m_path));
    if (!fd) {
        m_changed = true;
        return {};
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != m_opened.identity.device
        || info.st_ino != m_opened.identity.inode) {
        m_changed = true; // replaced by another file: the rest is not of the file begun
        return {};
    }
    m_lastIdentity = identityOf(info);

    const qint64 room = kMaxPushBytes - m_sentBytes;
    if (room <= 0)
        return {};
    QByteArray piece(qsizetype(qMin<qint64>(maxBytes, room)), Qt::Uninitialized);
    const qsizetype got = fileio::readAt(fd.get(), piece.data(), piece.size(), m_sentBytes);
    if (got <= 0) {
        if (got < 0)
            m_changed = true;
        return {};
    }
    piece.truncate(got);

    // The header promised m_lines lines: never more than that goes out.
    const qint32 open = m_lines - m_sentLines;
    qsizetype cut = piece.size();
    qint32 ends = 0;
    for (qsizetype at = piece.indexOf('\n'); at >= 0; at = piece.indexOf('\n', at + 1)) {
        if (++ends == open) {
            cut = at + 1;
            break;
        }
    }
    if (open == 0 || cut < piece.size()) {
        // The file has more lines than it had: what follows them is not sent (and
        // finish() tells whether what was sent is still the file as it was opened).
        piece.truncate(open == 0 ? 0 : cut);
        if (piece.isEmpty())
            return {};
    }
    m_hasher.add(piece);
    m_sentBytes += piece.size();
    m_sentLines += ends;
    return piece;
}

void PushStream::finish()
{
    if (m_isHeld || m_lines == 0) {
        m_snapshot = m_opened;
        m_finished = true;
        return;
    }
    const ContentHash sent = m_hasher.finish();
    qint64 missing = m_lines - m_sentLines;
    const bool finalLfExpected = m_addsFinalLf && m_sentBytes == m_fileBytes;
    if (finalLfExpected && missing == 1) {
        // The line end the push adds to a file that lacks one.
    } else if (missing > 0 || m_sentBytes != m_fileBytes || sent != m_opened.hash) {
        m_changed = true;
    }
    m_snapshot.identity = m_opened.identity;
    m_snapshot.hash = sent;
    m_snapshot.identityIsProof = m_opened.identityIsProof && !m_changed && m_lastIdentity == m_opened.identity;
    m_padding = missing;
    m_finished = missing <= 0;
}

} // namespace qb::serve
