#include "base/file_io.h"

#include "base/error_text.h"
#include "base/unique_fd.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb::fileio {

int open(const char *path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

qsizetype read(int fd, char *buffer, qsizetype size)
{
    ssize_t n;
    do {
        n = ::read(fd, buffer, std::size_t(size));
    } while (n < 0 && errno == EINTR);
    return qsizetype(n);
}

qsizetype readFully(int fd, char *buffer, qsizetype size)
{
    qsizetype done = 0;
    while (done < size) {
        const qsizetype n = read(fd, buffer + done, size - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

bool writeAll(int fd, QByteArrayView data, qsizetype *written)
{
    qsizetype done = 0;
    bool ok = true;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, std::size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // no progress and no reason given: don't spin
            ok = false;
            break;
        }
        done += n;
    }
    if (written)
        *written = done;
    return ok;
}

int placeTemporary(const QByteArray &temp, const QByteArray &path, Placement placement)
{
    if (placement == Placement::ReplaceAny)
        return ::rename(temp.constData(), path.constData());
    if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, path.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    if (::link(temp.constData(), path.constData()) != 0)
        return -1;
    ::unlink(temp.constData());
    return 0;
}

namespace {

Failure failure(const char *step, int error)
{
    return Failure{QByteArray(step) + ": " + errorText(error), error};
}

Result<> placeFile(const QByteArray &path, std::optional<mode_t> mode, const ContentWriter &write, Placement placement)
{
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);

    // The file being replaced, when it is a regular file: its mode and owner carry over.
    struct stat replaced {};
    const bool replacesFile = ::lstat(path.constData(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    if (!mode)
        mode = replacesFile ? replaced.st_mode & 07777 : 0600;

    QByteArray temp = folder + '/' + kTempPrefix + "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // O_CREAT|O_EXCL, mode 0600
    if (fd < 0)
        return failure("can't create a temporary file beside it", errno);

    const auto abandon = [&](const char *step, int code) {
        ::unlink(temp.constData());
        return failure(step, code);
    };
    const auto closeAndAbandon = [&](const char *step) {
        const int code = errno;
        ::close(fd);
        return abandon(step, code);
    };
    if (!write(fd))
        return closeAndAbandon("can't write the temporary file");
    if (replacesFile) {
        // Before the mode: a change of owner may clear set-user-ID and set-group-ID bits.
        struct stat created {};
        if (::fstat(fd, &created) == 0 && (created.st_uid != replaced.st_uid || created.st_gid != replaced.st_gid)) {
            [[maybe_unused]] const int ignored = ::fchown(fd, replaced.st_uid, replaced.st_gid);
        }
    }
    if (::fchmod(fd, *mode) != 0)
        return closeAndAbandon("can't set the mode of the temporary file");
    if (::fsync(fd) != 0)
        return closeAndAbandon("can't sync the temporary file");
    if (::close(fd) != 0)
        return abandon("can't close the temporary file", errno);
    if (placeTemporary(temp, path, placement) != 0)
        return abandon(placement == Placement::OnlyNew ? "can't give the temporary file its name"
                                                       : "can't rename the temporary file over it",
                       errno);

    const UniqueFd folderFd(open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd)
        ::fsync(folderFd.get());
    return {};
}

} // namespace

Result<> replaceFile(const QByteArray &path, std::optional<mode_t> mode, const ContentWriter &write)
{
    return placeFile(path, mode, write, Placement::ReplaceAny);
}

Result<> replaceFile(const QByteArray &path, std::optional<mode_t> mode, QByteArrayView contents)
{
    return replaceFile(path, mode, [contents](int fd) { return writeAll(fd, contents); });
}

namespace {

// The whole contents of the open file, from its start; nullopt when they can't be read.
std::optional<QByteArray> readWhole(int fd, off_t size)
{
    QByteArray contents(qsizetype(size), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < contents.size()) {
        const ssize_t n = ::pread(fd, contents.data() + got, std::size_t(contents.size() - got), off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        got += n;
    }
    return contents;
}

} // namespace

Result<> overwriteFile(const QByteArray &path, const ContentWriter &write)
{
    int fd = open(path.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == EACCES)
        fd = open(path.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return failure("can't open the file for writing", errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int code = S_ISREG(info.st_mode) ? errno : EINVAL;
        ::close(fd);
        return failure("not a regular file", code);
    }
    const std::optional<QByteArray> previous = readWhole(fd, info.st_size);

    const auto writeNew = [&]() -> const char * {
        if (!write(fd))
            return "can't write the file";
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd, end) != 0)
            return "can't cut the file to its new length";
        if (::fsync(fd) != 0)
            return "can't sync the file";
        return nullptr;
    };
    const char *failedStep = writeNew();
    const int code = errno;
    // Best effort: the old contents back, so that a failure leaves what was there.
    if (failedStep && previous && ::lseek(fd, 0, SEEK_SET) == 0 && writeAll(fd, *previous)) {
        if (::ftruncate(fd, off_t(previous->size())) == 0)
            ::fsync(fd);
    }
    if (::close(fd) != 0 && !failedStep)
        return failure("can't close the file", errno);
    if (failedStep)
        return failure(failedStep, code);
    return {};
}

Result<> createFile(const QByteArray &path, mode_t mode, QByteArrayView contents)
{
    return placeFile(
        path, mode, [contents](int fd) { return writeAll(fd, contents); }, Placement::OnlyNew);
}

Result<UniqueFd> lockFile(const QByteArray &path)
{
    UniqueFd fd(open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return failure("can't open the lock file", errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return failure("can't take the lock", errno);
    }
    return fd;
}

Result<> makePrivateFolders(const QByteArray &folder)
{
    for (qsizetype slash = folder.indexOf('/', 1); true; slash = folder.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? folder : folder.left(slash);
        if (!part.isEmpty() && !part.endsWith('/')) {
            if (::mkdir(part.constData(), 0700) == 0)
                ::chmod(part.constData(), 0700);
            else if (errno != EEXIST)
                return Failure{"can't make the folder " + part + ": " + errorText(errno), errno};
        }
        if (slash < 0)
            return {};
    }
}

} // namespace qb::fileio
