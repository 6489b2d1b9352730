#include "protocol/push_back_text.h"

#include "platform/file_io.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qb {
namespace {

void appendWithoutCR(QByteArray &text, QByteArrayView bytes)
{
    const char *p = bytes.data();
    const char *const end = p + bytes.size();
    while (p < end) {
        const auto *cr = static_cast<const char *>(std::memchr(p, '\r', size_t(end - p)));
        const char *runEnd = cr ? cr : end;
        text.append(p, runEnd - p);
        p = cr ? cr + 1 : end;
    }
}

// Ends the text with an LF (an empty text becomes one empty line) and counts lines.
PushBackText finish(QByteArray text)
{
    if (text.isEmpty() || text.back() != '\n')
        text.append('\n');
    const auto lines = qint32(text.count('\n'));
    return {std::move(text), lines};
}

} // namespace

PushBackText normalisePushBack(QByteArrayView fileBytes)
{
    QByteArray text;
    text.reserve(fileBytes.size() + 1);
    appendWithoutCR(text, fileBytes);
    return finish(std::move(text));
}

PushBackStatus readPushBackText(const QString &path, PushBackText &out)
{
    const int fd = fileio::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return PushBackStatus::CannotOpen;

    // Text without CRs; once it is longer than the limit, the body (at least as
    // long) can't be sent, whatever else the file holds.
    QByteArray text;
    text.reserve(wire::kMaxReturnBodyBytes + 1);
    char chunk[16384];
    bool failed = false;
    while (text.size() <= wire::kMaxReturnBodyBytes) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failed = true; // e.g. EISDIR: not a file we can read
            break;
        }
        appendWithoutCR(text, QByteArrayView(chunk, n));
    }
    ::close(fd);
    if (failed)
        return PushBackStatus::CannotOpen;

    PushBackText normalised = finish(std::move(text));
    if (normalised.body.size() > wire::kMaxReturnBodyBytes)
        return PushBackStatus::TooLong;
    out = std::move(normalised);
    return PushBackStatus::Ready;
}

} // namespace qb
