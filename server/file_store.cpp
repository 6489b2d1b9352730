#include "server/file_store.h"

#include "base/error_text.h"

#include "base/file_io.h"
#include "server/log_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb::serve {

namespace {

using fileio::Placement;

constexpr qsizetype kRandomPartBytes = 6; // mkostemp's XXXXXX

QByteArray failure(const char *step, int error)
{
    return QByteArray(step) + ": " + errorText(error);
}

bool isAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Returns the errno of a name that is taken (EEXIST) in `taken`, so that OnlyNew can
// tell it from a failure.
Result<> write(const QByteArray &path, QByteArrayView contents, std::optional<mode_t> mode, Placement placement,
               std::optional<std::pair<uid_t, gid_t>> owner, int *taken = nullptr)
{
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);

    struct stat replaced {};
    const bool replacesFile =
        placement == Placement::ReplaceAny && ::lstat(path.constData(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    if (!mode)
        mode = replacesFile ? replaced.st_mode & 07777 : 0600;
    if (!owner && replacesFile)
        owner = std::pair(replaced.st_uid, replaced.st_gid);

    QByteArray temp = folder + '/' + fileio::kTempPrefix + QByteArray(kRandomPartBytes, 'X');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // O_CREAT|O_EXCL, mode 0600
    if (fd < 0)
        return Failure{failure("can't create a temporary file beside it", errno)};

    const auto abandon = [&](const char *step, int error) {
        ::unlink(temp.constData());
        return Failure{failure(step, error)};
    };
    const auto closeAndAbandon = [&](const char *step) {
        const int error = errno;
        ::close(fd);
        return abandon(step, error);
    };
    if (!fileio::writeAll(fd, contents))
        return closeAndAbandon("can't write the temporary file");
    if (::fsync(fd) != 0)
        return closeAndAbandon("can't sync the temporary file");
    if (owner) {
        struct stat created {};
        if (::fstat(fd, &created) == 0 && (created.st_uid != owner->first || created.st_gid != owner->second)) {
            [[maybe_unused]] const int ignored = ::fchown(fd, owner->first, owner->second);
        }
    }
    // The final mode before the file takes its name, so that no crash leaves the
    // file with another mode than it had. After the owner, whose change may clear
    // set-user-ID and set-group-ID bits. (A temporary file a crash leaves behind
    // then has the mode of the file it was for, and holds nothing its readers
    // could not read in it.)
    [[maybe_unused]] const int modeSet = ::fchmod(fd, *mode);
    if (fileio::placeTemporary(temp, path, placement) != 0) {
        const int error = errno;
        if (taken)
            *taken = error;
        return closeAndAbandon(placement == Placement::OnlyNew ? "can't give the temporary file its name"
                                                               : "can't rename the temporary file over it");
    }
    ::close(fd);

    // The rename lasts once the folder is on disk; the new file is in place either way.
    const int folderFd = fileio::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return {};
}

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

} // namespace

Result<> replaceFile(const QByteArray &path, QByteArrayView contents, std::optional<mode_t> mode)
{
    return write(path, contents, mode, Placement::ReplaceAny, std::nullopt);
}

Result<bool> createFile(const QByteArray &path, QByteArrayView contents, mode_t mode,
                        std::optional<std::pair<uid_t, gid_t>> owner)
{
    int error = 0;
    const Result<> written = write(path, contents, mode, Placement::OnlyNew, owner, &error);
    if (written)
        return true;
    if (error == EEXIST)
        return false;
    return Failure{written.reason()};
}

bool isTemporaryFileName(QByteArrayView name)
{
    const QByteArrayView prefix(fileio::kTempPrefix);
    if (name.size() != prefix.size() + kRandomPartBytes || !name.startsWith(prefix))
        return false;
    const QByteArrayView random = name.sliced(prefix.size());
    return std::all_of(random.begin(), random.end(), isAsciiAlnum);
}

QList<QByteArray> removeLeftovers(const QByteArray &folder, const QByteArray &shownFolder)
{
    const QByteArray shown = printable(shownFolder.isEmpty() ? folder : shownFolder, 4096);
    QList<QByteArray> lines;
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.constData()));
    if (!dir)
        return lines; // what is served is checked, and its failure reported, elsewhere
    const int dirFd = dirfd(dir.get());
    const uid_t self = geteuid();
    while (const dirent *entry = readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (!isTemporaryFileName(name))
            continue;
        struct stat info {};
        if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)
            || info.st_uid != self)
            continue;
        if (unlinkat(dirFd, entry->d_name, 0) == 0)
            lines.append("Removed " + printable(name) + " (" + QByteArray::number(qint64(info.st_size))
                         + " bytes) from " + shown + ", a temporary file left by a write that was cut short");
        else
            lines.append("Could not remove " + printable(name) + " from " + shown
                         + ", a temporary file left by a write that was cut short: " + errorText(errno));
    }
    return lines;
}

} // namespace qb::serve
