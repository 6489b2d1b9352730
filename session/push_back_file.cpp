#include "session/push_back_file.h"

#include "base/file_io.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace qb {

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

    PushBackBuilder builder;
    char chunk[16384];
    for (;;) {
        const qsizetype n = fileio::read(fd.get(), chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0)
            return {PushBackStatus::CannotRead, errno};
        builder.add(QByteArrayView(chunk, n));
    }
    const qint64 bodyBytes = builder.bodyBytes();
    std::optional<PushBackText> text = builder.take();
    if (!text)
        return {PushBackStatus::TooLong, 0, bodyBytes};
    out = std::move(*text);
    return {PushBackStatus::Ready, 0, bodyBytes};
}

} // namespace qb
