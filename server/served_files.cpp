/*
 * Decides which files may be served, under which names and paths. A ServedFiles is made by
 * folder(), openFolder() or fromCommandLine(), and an empty m_folder marks the fixed list in every
 * method. keepOut() has to run before list() and pathOf() for its names to be left out by them.
 * list() reads the folder afresh at each call, while pathOf() works from the name alone and does
 * not look at the disk.
 */
#include "server/served_files.h"

#include "base/error_text.h"

#include "base/ascii.h"
#include "base/file_io.h"
#include "protocol/wire_protocol.h"
#include "server/conflict_file.h"
#include "server/log_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb::serve {

namespace {

QByteArray baseName(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

QByteArray folderOf(const QByteArray &path)
{
    // A path that ends in a slash gives an empty name.
    const qsizetype slash = path.lastIndexOf('/');
    // "key.pem" gives ".", "/key.pem" gives "/", and "/etc/qb/key.pem" gives "/etc/qb".
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// The real path of `path`, or empty when it can't be resolved.
QByteArray resolved(const QByteArray &path)
{
    // Given a null buffer, realpath() allocates the result with malloc, so it has to be released
    // with free().
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.constData(), nullptr), &std::free);
    return real ? QByteArray(real.get()) : QByteArray();
}

// Closing the stream also closes the descriptor that dirfd() gives for it, so list() must not
// close that one itself.
struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

} // namespace

bool isSendableName(QByteArrayView name)
{
    if (name.isEmpty() || name.size() > wire::kFieldWidth)
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '\0' || isAsciiSpace(c); });
}

bool isStateFileName(QByteArrayView name)
{
    return name == "quillbox-serve.state" || name == "quillbox-serve.state.lock" || name == "quillbox-serve.writing";
}

// Has to agree with isSendableName(): each condition that fails there needs a reason here, or a
// caller would print an empty one. Line ends are tested before blanks so that they get the more
// exact message.
QByteArray unsendableNameReason(QByteArrayView name)
{
    // The client reads a pushed name up to the first blank and keeps at most
    // wire::kFieldWidth bytes of it: any other name would come back as another.
    const QByteArray start = "a file name sent to a client can't ";
    if (name.isEmpty())
        return start + "be empty";
    if (std::any_of(name.begin(), name.end(), [](char c) { return c == '\n' || c == '\r'; }))
        return start + "hold a line end";
    if (std::any_of(name.begin(), name.end(), isAsciiSpace))
        return start + "hold a blank";
    if (name.contains('\0'))
        return start + "hold a NUL byte";
    if (name.size() > wire::kFieldWidth)
        return start + "be longer than " + QByteArray::number(wire::kFieldWidth) + " bytes (this one has "
            + QByteArray::number(name.size()) + ")";
    return {};
}

// Nothing is checked or opened here: a folder that can't be read shows up only as a skipped line
// from list().
ServedFiles ServedFiles::folder(QByteArray folder)
{
    ServedFiles files;
    // Copied before the next line moves the argument away.
    files.m_shownFolder = folder;
    files.m_folder = std::move(folder);
    return files;
}

Result<ServedFiles> ServedFiles::openFolder(const QByteArray &folder)
{
    // A link given as the folder is the user's choice: resolved once, here.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(folder.constData(), nullptr), &std::free);
    if (!resolved)
        return Failure{printableArgument(folder) + ": " + errorText(errno)};
    // The path is already resolved, so O_NOFOLLOW only matters when its last part was swapped for
    // a link since then: the open then fails instead of following it.
    auto held =
        std::make_shared<UniqueFd>(fileio::open(resolved.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!*held)
        return Failure{printableArgument(folder) + ": "
                       + (errno == ENOTDIR ? QByteArray("not a folder") : errorText(errno))};
    ServedFiles files;
    files.m_shownFolder = resolved.get();
    const QByteArray byDescriptor = "/proc/self/fd/" + QByteArray::number(held->get());
    struct stat viaProc {
    }, direct{};
    // The /proc path is used only if it leads to the very folder that is held open, which the same
    // inode on the same device proves.
    const bool procWorks = ::stat(byDescriptor.constData(), &viaProc) == 0 && ::fstat(held->get(), &direct) == 0
        && viaProc.st_ino == direct.st_ino && viaProc.st_dev == direct.st_dev;
    files.m_folder = procWorks ? byDescriptor : files.m_shownFolder; // without /proc, by its path
    // m_folder may name this descriptor by number, so it has to stay open as long as the path is
    // used. Copies of the object share it, and the last one closes it.
    files.m_held = std::move(held);
    return files;
}

Result<ServedFiles> ServedFiles::fromCommandLine(const QList<QByteArray> &paths)
{
    QList<ServedFile> list;
    for (const QByteArray &given : paths) {
        // Resolve links once, here: a return replaces the real file, not the link
        // that pointed to it.
        std::unique_ptr<char, decltype(&std::free)> resolved(realpath(given.constData(), nullptr), &std::free);
        const QByteArray shown = printableArgument(given);
        if (!resolved)
            return Failure{shown + ": " + errorText(errno)};
        const QByteArray path(resolved.get());
        struct stat info {};
        if (stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
            return Failure{shown + ": not a regular file"};
        // Taken from the resolved path: a link "today" to "/data/notes.txt" is served as
        // "notes.txt".
        const QByteArray name = baseName(path);
        if (!isSendableName(name))
            return Failure{shown + ": " + unsendableNameReason(name) + "; rename the file to serve it"};
        // Returns are matched by name alone, so two files can't share one. The same file given
        // twice, or once directly and once through a link, fails here as well.
        const bool taken = std::any_of(list.begin(), list.end(), [&](const ServedFile &f) { return f.name == name; });
        if (taken)
            return Failure{shown + ": another served file has the name " + printableArgument(name)};
        list.append({name, path});
    }
    ServedFiles files;
    files.m_fixed = std::move(list);
    return files;
}

Result<> ServedFiles::keepOut(const QList<QByteArray> &paths)
{
    // The real path is needed for the comparison below, since m_folder may be a path under /proc.
    const QByteArray folder = m_folder.isEmpty() ? QByteArray() : resolved(m_shownFolder);
    for (const QByteArray &path : paths) {
        if (path.isEmpty())
            continue;
        // By the folder the name is in: the file itself may not exist yet (a TLS
        // pair made at the first start) or be replaced while the server runs.
        const QByteArray realFolder = resolved(folderOf(path));
        if (realFolder.isEmpty())
            continue;
        const QByteArray name = baseName(path);
        if (!folder.isEmpty()) {
            if (realFolder == folder && !m_keptOut.contains(name))
                m_keptOut.append(name);
            continue;
        }
        // For a file directly under the root this gives "/key.pem" and not "//key.pem", which
        // would match no listed path.
        const QByteArray real = (realFolder == "/" ? QByteArray() : realFolder) + '/' + name;
        // The second comparison catches a path that is itself a link to a served file: the list
        // holds resolved paths, so the link's own path would not match.
        for (const ServedFile &file : std::as_const(m_fixed))
            if (file.path == real || file.path == resolved(path))
                return Failure{printableArgument(path)
                               + ": a file of the server's own (its password file or TLS "
                                 "key or certificate) is never served"};
    }
    return {};
}

ServedFiles::Listing ServedFiles::list() const
{
    Listing listing;
    if (m_folder.isEmpty()) {
        listing.files = m_fixed;
        return listing;
    }

    if (m_held) {
        struct stat info {};
        // A removed folder that is still held open has no links left. Without this test it would
        // look like an empty folder.
        if (::fstat(m_held->get(), &info) == 0 && info.st_nlink == 0) {
            listing.skipped.append("The served folder " + printable(m_shownFolder, 4096)
                                   + " was removed; nothing is served until the server is started again");
            return listing;
        }
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(m_folder.constData()));
    if (!dir) {
        // Saved at once, as building the message could change errno.
        const int code = errno;
        listing.skipped.append("Can't list " + printable(m_shownFolder, 4096) + ": " + errorText(code));
        return listing;
    }
    const int dirFd = dirfd(dir.get());
    while (const dirent *entry = readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        // The server's own files, its temporary ones and the conflict files it
        // keeps beside a served file, are never served.
        if (name == "." || name == ".." || name.startsWith(fileio::kTempPrefix) || isConflictFileName(name)
            || isStateFileName(name) || m_keptOut.contains(name))
            continue;
        // The kind from the listing itself where the file system gives it: a folder
        // of many files is listed again whenever it changes.
        mode_t kind = 0;
        if (entry->d_type == DT_REG)
            kind = S_IFREG;
        else if (entry->d_type == DT_DIR)
            kind = S_IFDIR;
        else if (entry->d_type != DT_UNKNOWN)
            kind = S_IFLNK; // a link, a FIFO, a device...: not a regular file either way
        struct stat info {};
        if (kind == 0) {
            // Links are not followed, so that a link is skipped here just as when the listing
            // itself gives its kind.
            if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone since it was listed
            kind = info.st_mode & S_IFMT;
        }
        // Sub-folders are passed over without a line, unlike the links and special files below.
        if (S_ISDIR(kind))
            continue;
        if (!S_ISREG(kind)) {
            listing.skipped.append("Skipped " + printable(name)
                                   + ": not a regular file (a link or a special file); only regular files are served, "
                                     "so put the file itself in the folder");
            continue;
        }
        if (!isSendableName(name)) {
            listing.skipped.append("Skipped " + printable(name) + ": " + unsendableNameReason(name)
                                   + "; rename the file to serve it");
            continue;
        }
        listing.files.append({name, m_folder + '/' + name});
    }
    // readdir() gives no useful order. Sorting by bytes puts "B.txt" before "a.txt", and makes the
    // push order the same at each listing.
    std::sort(listing.files.begin(), listing.files.end(),
              [](const ServedFile &a, const ServedFile &b) { return a.name < b.name; });
    return listing;
}

QList<QByteArray> ServedFiles::folders() const
{
    if (!m_folder.isEmpty())
        return {m_folder};
    QList<QByteArray> folders;
    for (const ServedFile &file : m_fixed) {
        // For "/notes.txt" the last slash is at 0, which would leave an empty path; at least one
        // byte is kept, giving "/".
        const QByteArray folder = file.path.left(qMax<qsizetype>(1, file.path.lastIndexOf('/')));
        if (!folders.contains(folder))
            folders.append(folder);
    }
    return folders;
}

} // namespace qb::serve

namespace qb::serve {

QByteArray ServedFiles::identity() const
{
    if (m_folder.isEmpty()) {
        // A path can't hold a NUL byte, so putting one before each path keeps the list
        // unambiguous: "/a" and "/b" can't be mistaken for one longer path. The order of the files
        // counts too.
        QByteArray paths = "files";
        for (const ServedFile &file : m_fixed)
            paths += '\0' + file.path; // resolved when the list was made
        return paths;
    }
    // Resolved anew at each call; when that fails, for instance because the folder is gone, the
    // shown path stands in.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(m_shownFolder.constData(), nullptr), &std::free);
    return "folder\0" + (resolved ? QByteArray(resolved.get()) : m_shownFolder);
}

std::optional<QByteArray> ServedFiles::pathOf(const QByteArray &name) const
{
    // The name is joined to the folder below, so one that could lead out of it, such as "../x",
    // has to be turned away first. An empty name, which would give the folder itself, already
    // fails isSendableName().
    if (!isSendableName(name) || name == "." || name == ".." || name.contains('/') || m_keptOut.contains(name))
        return std::nullopt;
    if (!m_folder.isEmpty())
        return m_folder + '/' + name;
    for (const ServedFile &file : m_fixed)
        if (file.name == name)
            return file.path;
    return std::nullopt;
}

} // namespace qb::serve
