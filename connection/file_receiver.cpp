#include "connection/file_receiver.h"

#include "connection/wire_protocol.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace qb {
namespace {

// Copies [from, to) to out without its CR bytes; returns the new end of out.
char *copyWithoutCR(const char *from, const char *to, char *out)
{
    while (from < to) {
        const auto *cr = static_cast<const char *>(std::memchr(from, '\r', size_t(to - from)));
        const char *runEnd = cr ? cr : to;
        std::memcpy(out, from, size_t(runEnd - from));
        out += runEnd - from;
        from = cr ? cr + 1 : to;
    }
    return out;
}

// Writes all bytes; returns how many went out before a failure (size on success).
qsizetype writeAll(int fd, const char *data, qsizetype size)
{
    qsizetype written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size_t(size - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        written += n;
    }
    return written;
}

} // namespace

FileReceiver::FileReceiver(QString tempDirectory)
    : m_namer(std::move(tempDirectory))
{
}

FileReceiver::~FileReceiver()
{
    closeFile();
}

ReceiverStep FileReceiver::feed(QByteArrayView block)
{
    ReceiverStep step;

    // Whatever the scan reads goes into the state, also when the block then turns
    // out not to be a header.
    const wire::HeaderScan scan = wire::scanHeader(block);
    if (scan.fieldsFilled >= 1)
        m_remoteFileName = scan.name;
    if (scan.fieldsFilled >= 2)
        m_linesLeft = scan.count;
    if (scan.fieldsFilled >= 3)
        m_thirdField = scan.thirdField;

    if (wire::isFilePushHeader(block, scan)) {
        step.push_back(ReceiverEvent::log(receiver_log::kReadyToReceive));
        closeFile(); // an unfinished file is left as it is
        const std::optional<QString> path = m_namer.createNext();
        if (!path) {
            // No file to receive into: going on would only fail block after block.
            m_receiving = false;
            m_tempFileName.clear();
            m_tempFileNative.clear();
            step.push_back(ReceiverEvent::log(receiver_log::kCannotOpenTempFile));
            step.push_back(ReceiverEvent::disconnect());
            return step;
        }
        m_tempFileName = *path;
        m_tempFileNative = QFile::encodeName(m_tempFileName);
        m_receiving = true;
        if (m_linesLeft == 0) {
            complete(step);
            return step;
        }
    }

    if (!m_receiving)
        return step;

    if (!appendBody(block.sliced(scan.bodyStart))) {
        step.push_back(ReceiverEvent::log(receiver_log::kCannotOpenTempFile));
        step.push_back(ReceiverEvent::disconnect());
        return step;
    }
    if (m_linesLeft <= 0)
        complete(step);
    return step;
}

qsizetype FileReceiver::buildOutput(QByteArrayView body, qint32 &linesLeft)
{
    linesLeft = m_linesLeft;
    if (body.isEmpty())
        return 0;
    // Each input byte gives at most two output bytes (LF becomes CR LF).
    if (m_out.size() < size_t(body.size()) * 2)
        m_out.resize(size_t(body.size()) * 2);

    const char *p = body.data();
    const char *const end = p + body.size();
    char *const outStart = m_out.data();
    char *out = outStart;

    // Most bodies hold no CR at all: one look at the whole block spares a search in
    // every line.
    const bool blockHasCR = std::memchr(p, '\r', size_t(end - p)) != nullptr;

    qint32 left = m_linesLeft;
    while (p < end && left > 0) {
        const auto *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        const char *lineEnd = lf ? lf : end;
        if (blockHasCR) {
            out = copyWithoutCR(p, lineEnd, out);
        } else {
            std::memcpy(out, p, size_t(lineEnd - p));
            out += lineEnd - p;
        }
        if (!lf)
            break;
        // The LF is counted first; the one that ends the last line is not stored.
        if (--left > 0) {
            *out++ = '\r';
            *out++ = '\n';
        }
        p = lf + 1;
    }
    if (left <= 0 && p < end) {
        // Surplus bytes are dropped, but each of their LFs still counts down.
        const qint64 surplusLines = std::count(p, end, '\n');
        left = qint32(std::max<qint64>(qint64(left) - surplusLines, std::numeric_limits<qint32>::min()));
    }
    linesLeft = left;
    return out - outStart;
}

bool FileReceiver::appendBody(QByteArrayView body)
{
    qint32 linesLeftAfter = 0;
    const qsizetype size = buildOutput(body, linesLeftAfter);

    const int fd = openFile();
    if (fd < 0)
        return false;

    const qsizetype written = writeAll(fd, m_out.data(), size);
    if (written < size) {
        // Take back the part of the block that did land, so that the file never
        // holds a block cut short. Appending leaves the offset at the file's end.
        if (written > 0) {
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            if (end >= written && ::ftruncate(fd, end - written) != 0) {
                // Nothing more can be done; the failure is reported all the same.
            }
        }
        // The next block opens the file afresh, as after any other failure.
        closeFile();
        return false;
    }
    m_linesLeft = linesLeftAfter;
    return true;
}

int FileReceiver::openFile()
{
    if (m_fd >= 0) {
        // One lstat per block instead of an open and a close: the open descriptor is
        // used only while the path still names it. A file that was removed, renamed
        // or replaced (its directory moved away included) is opened again by path
        // below, just as a file opened anew for every block would be.
        struct stat atPath {};
        if (::lstat(m_tempFileNative.constData(), &atPath) == 0 && quint64(atPath.st_dev) == m_fdDevice
            && quint64(atPath.st_ino) == m_fdInode)
            return m_fd;
        closeFile();
    }

    // O_NOFOLLOW: a link planted in place of a vanished file is not followed; a plain
    // missing file is created again. O_NONBLOCK only keeps a planted FIFO from
    // blocking the open; it is cleared again once the file is known to be regular.
    int fd;
    do {
        fd = ::open(m_tempFileNative.constData(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)
        || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        ::close(fd);
        return -1;
    }
    m_fd = fd;
    m_fdDevice = quint64(opened.st_dev);
    m_fdInode = quint64(opened.st_ino);
    return m_fd;
}

void FileReceiver::closeFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void FileReceiver::complete(ReceiverStep &step)
{
    closeFile();
    m_receiving = false;
    step.push_back(ReceiverEvent::log(receiver_log::kFileReceived));
    step.push_back(ReceiverEvent::handOver(m_tempFileName, m_remoteFileName));
}

} // namespace qb
