#include "server/file_store.h"

#include "base/error_text.h"
#include "server/log_text.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb::serve {

namespace {

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

} // namespace

Result<> replaceFile(const QByteArray &path, QByteArrayView contents, std::optional<mode_t> mode)
{
    return fileio::replaceFile(path, mode, contents);
}

Result<bool> createFile(const QByteArray &path, QByteArrayView contents, mode_t mode,
                        std::optional<fileio::FileOwner> owner)
{
    const Result<> created = fileio::createFile(path, fileio::NewFileRules{mode, owner}, contents);
    if (created)
        return true;
    if (created.error() == EEXIST)
        return false;
    return Failure{created.reason(), created.error()};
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
        if (!fileio::isTemporaryFileName(name))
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
