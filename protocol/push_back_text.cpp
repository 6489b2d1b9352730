#include "protocol/push_back_text.h"

#include "base/file_io.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

PushBackRead readPushBackText(const QByteArray &nativePath, PushBackText &out)
{
    // O_NOFOLLOW: a link left at the path would send its target, which may be any
    // file of the user's. O_NONBLOCK: opening a FIFO for reading would otherwise wait
    // for a writer that may never come.
    const UniqueFd fd(fileio::open(nativePath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT)
            return {PushBackStatus::Missing};
        if (error == ELOOP) // the last component is a symbolic link
            return {PushBackStatus::NotAFile};
        return {PushBackStatus::CannotRead, error};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {PushBackStatus::NotAFile};

    // Text without CRs, kept up to just past the limit; beyond it the bytes are only
    // counted, so that a refusal can say how long the body would be.
    QByteArray text;
    text.reserve(wire::kMaxReturnBodyBytes + 1);
    qint64 withoutCR = 0;
    char lastByte = '\n';
    char chunk[16384];
    int readError = 0;
    for (;;) {
        const qsizetype n = fileio::read(fd.get(), chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            readError = errno;
            break;
        }
        const QByteArrayView bytes(chunk, n);
        if (text.size() <= wire::kMaxReturnBodyBytes) {
            const qsizetype before = text.size();
            appendWithoutCR(text, bytes);
            withoutCR += text.size() - before;
            if (text.size() > before)
                lastByte = text.back();
        } else {
            withoutCR += bytes.size() - std::count(bytes.begin(), bytes.end(), '\r');
            const auto last = std::find_if(bytes.rbegin(), bytes.rend(), [](char c) { return c != '\r'; });
            if (last != bytes.rend())
                lastByte = *last;
        }
    }
    if (readError != 0)
        return {PushBackStatus::CannotRead, readError};

    const qint64 bodyBytes = wire::returnBodyBytes(withoutCR, lastByte == '\n');
    if (bodyBytes > wire::kMaxReturnBodyBytes)
        return {PushBackStatus::TooLong, 0, bodyBytes};
    out = finish(std::move(text));
    return {PushBackStatus::Ready, 0, bodyBytes};
}

} // namespace qb
