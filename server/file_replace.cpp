/*
 * Puts new contents in place through a temporary file and a rename, with each step checked before
 * the next. Until the rename succeeds the target is not touched, and each failure path after the
 * file's creation removes it and hands back the step's name with the system's error text.
 */
#include "server/file_replace.h"

#include "server/served_files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb::serve {

namespace {

bool fail(QByteArray *error, const char *step, int code)
{
    *error = QByteArray(step) + ": " + std::strerror(code);
    return false;
}

// A write may take only part of the bytes, so the loop goes on from what was taken; a signal's
// interruption is retried. On false, errno still holds the cause.
bool writeAll(int fd, QByteArrayView bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += put;
    }
    return true;
}

} // namespace

bool replaceFileAtomically(const QByteArray &path, QByteArrayView contents,
                           std::optional<mode_t> mode, QByteArray *error)
{
    const qsizetype slash = path.lastIndexOf('/');
    // "notes.txt" gives ".", "/notes.txt" gives "/" and "/a/notes.txt" gives "/a".
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/")
                                                                        : path.left(slash);

    if (!mode) {
        struct stat info {};
        if (lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode))
            mode = info.st_mode & 07777;
        else
            mode = 0600;
    }

    // In the target's own folder, since rename can't cross file systems. mkostemp overwrites the
    // X's, so temp then holds the real name.
    QByteArray temp = folder + '/' + kTempPrefix + "XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC); // O_CREAT|O_EXCL, mode 0600
    if (fd < 0)
        return fail(error, "can't create a temporary file beside it", errno);

    const auto abandon = [&](const char *step) {
        // Saved first, because close and unlink may change errno.
        const int code = errno;
        close(fd);
        unlink(temp.constData());
        return fail(error, step, code);
    };
    if (!writeAll(fd, contents))
        return abandon("can't write the temporary file");
    if (fchmod(fd, *mode) != 0)
        return abandon("can't set the mode of the temporary file");
    // Before the rename, or a crash could leave the new name on data that never reached the disk.
    if (fsync(fd) != 0)
        return abandon("can't sync the temporary file");
    if (close(fd) != 0) {
        const int code = errno;
        unlink(temp.constData());
        return fail(error, "can't close the temporary file", code);
    }
    if (rename(temp.constData(), path.constData()) != 0) {
        const int code = errno;
        unlink(temp.constData());
        return fail(error, "can't rename the temporary file over it", code);
    }

    // Make the rename itself durable. A failure here changes nothing about which
    // file is in place, so it is not reported.
    const int dirFd = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

} // namespace qb::serve
