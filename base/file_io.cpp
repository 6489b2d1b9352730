/*
 * Reads, writes, renames and locks files through POSIX descriptors. The replacing and creating
 * functions meet in placeFile(): spotOf() opens the folder, makeTemporary() creates a file in it,
 * the caller's writer fills that, and placeTemporary() gives it the final name once it is synced
 * and closed, so a reader of the path finds the old file or the whole new one. overwriteFile()
 * instead rewrites the existing file in place and tries to put the old bytes back on failure. The
 * reason for a failure travels in errno between the steps, so it has to be taken before another
 * system call can change it.
 */
#include "base/file_io.h"

#include "base/error_text.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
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

qsizetype readAt(int fd, char *buffer, qsizetype size, qint64 offset)
{
    ssize_t n;
    do {
        n = ::pread(fd, buffer, std::size_t(size), off_t(offset));
    } while (n < 0 && errno == EINTR);
    return qsizetype(n);
}

// Returns less than `size` only at the end of the file: asked for 10 bytes of a 7-byte file, it
// reads 7, then gets 0 and returns 7. An error gives -1 even when earlier rounds already filled
// part of the buffer.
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

// `*written` is set on failure too, so a caller can tell how much went out before the error. Empty
// data makes no system call and succeeds.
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

namespace {

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Names tried before giving up when each is taken: far more than a folder ever
// needs, as with mkstemp.
constexpr int kNameAttempts = 100;

// Has to accept exactly the characters of kNameChars, or isTemporaryFileName() would miss names
// that randomChars() makes.
bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `count` random letters or digits. O_EXCL keeps the names unique; the randomness
// only keeps others from guessing the next one.
QByteArray randomChars(qsizetype count)
{
    unsigned char bytes[32];
    // At most 32 characters come back, whatever is asked. kTempRandomChars has to stay within
    // that, since isTemporaryFileName() compares against the full length.
    count = qMin<qsizetype>(count, qsizetype(sizeof bytes));
    qsizetype got = 0;
    while (got < count) {
        const ssize_t n = ::getrandom(bytes + got, std::size_t(count - got), 0);
        if (n > 0) {
            got += n;
        } else if (errno != EINTR) {
            // No kernel source of randomness: the clock still makes a name worth trying.
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // Bytes already received are kept; only the rest is filled. The shift walks through
            // the four low bytes of the nanoseconds, and the factor on `i` makes positions that
            // share a clock byte differ.
            for (qsizetype i = got; i < count; ++i)
                bytes[i] = static_cast<unsigned char>(now.tv_nsec >> (i % 4 * 8)) ^ static_cast<unsigned char>(i * 37);
            break;
        }
    }
    QByteArray chars(count, Qt::Uninitialized);
    // The divisor is 62, as sizeof also counts the closing NUL, which must not get into a name. A
    // byte of 200 gives index 14, the letter O.
    for (qsizetype i = 0; i < count; ++i)
        chars[i] = kNameChars[bytes[i] % (sizeof kNameChars - 1)];
    return chars;
}

// `error` arrives by value, so the caller's errno is fixed before errorText() runs. It is kept as
// a number beside the text because callers pass it on.
Failure failure(const char *step, int error)
{
    return Failure{QByteArray(step) + ": " + errorText(error), error};
}

// A file's folder, held open, and its name in it.
struct Spot {
    UniqueFd folder;
    QByteArray name;
};

// "notes.txt" gives the folder "." and "/notes.txt" gives "/"; "/srv/a/b.txt" splits into "/srv/a"
// and "b.txt". Later steps work relative to the open folder, so they stay in the same one even if
// its path is renamed meanwhile.
Result<Spot> spotOf(const QByteArray &path, const char *step)
{
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    Spot spot{UniqueFd(), path.mid(slash + 1)};
    // A path ending in a slash has an empty name; like "." and "..", it can only mean a folder.
    if (spot.name.isEmpty() || spot.name == "." || spot.name == "..")
        return failure(step, EISDIR);
    spot.folder = UniqueFd(open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!spot.folder)
        return failure(step, errno);
    return spot;
}

// A temporary file in `folder`, made new: its name, or a failure with errno.
struct Temporary {
    UniqueFd fd;
    QByteArray name;
};

Result<Temporary> makeTemporary(int folder, QByteArrayView prefix, const char *step,
                                TemporaryFileRecord *record = nullptr)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        // The name is reported to the record before the file exists, so there is no moment at
        // which a file is on disk without having been announced.
        QByteArray name = prefix.toByteArray() + randomChars(kTempRandomChars);
        if (record)
            record->making(name);
        UniqueFd fd;
        do {
            fd = UniqueFd(::openat(folder, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        } while (!fd && errno == EINTR);
        if (fd)
            return Temporary{std::move(fd), std::move(name)};
        const int error = errno;
        if (record)
            record->gone(name); // not made: taken, or not allowed
        // Only a taken name is worth another try; a full disk or a missing permission would fail
        // the same way for the next one.
        if (error != EEXIST)
            return failure(step, error);
    }
    return failure(step, EEXIST);
}

enum class Placement { ReplaceAny, OnlyNew };

// Renames `temp` to `name` in `folder`. OnlyNew fails with EEXIST when the name is
// taken; a file system without RENAME_NOREPLACE gets a hard link, which fails the
// same way. Returns 0, or -1 with errno set.
int placeTemporary(int folder, const QByteArray &temp, const QByteArray &name, Placement placement)
{
    if (placement == Placement::ReplaceAny)
        return ::renameat(folder, temp.constData(), folder, name.constData());
    if (::renameat2(folder, temp.constData(), folder, name.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // These three codes say that the flag isn't supported here. Anything else, EEXIST above all,
    // is the real answer and goes back to the caller.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    if (::linkat(folder, temp.constData(), folder, name.constData(), 0) != 0)
        return -1;
    ::unlinkat(folder, temp.constData(), 0);
    return 0;
}

// The one way a file is written whole: see replaceFile() in the header.
Result<> placeFile(const QByteArray &path, NewFileRules rules, const ContentWriter &write, Placement placement)
{
    static constexpr char kCreateStep[] = "can't create a temporary file beside it";
    Result<Spot> spot = spotOf(path, kCreateStep);
    if (!spot)
        return Failure{spot.reason(), spot.error()};
    const int folder = spot->folder.get();

    // The file being replaced, when it is a regular file: its mode and owner carry over.
    struct stat replaced {};
    // A symbolic link doesn't count as a regular file here: nothing is taken from its target, and
    // the rename replaces the link itself.
    const bool replacesFile = placement == Placement::ReplaceAny
        && ::fstatat(folder, spot->name.constData(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode);
    // An explicit mode wins, then that of the replaced file without its type bits (0100644 becomes
    // 0644), then 0600. `rules` is a copy, so the caller's rules stay as they were.
    if (!rules.mode)
        rules.mode = replacesFile ? replaced.st_mode & 07777 : 0600;
    if (!rules.owner && replacesFile)
        rules.owner = FileOwner{replaced.st_uid, replaced.st_gid};

    Result<Temporary> temp = makeTemporary(folder, kTempPrefix, kCreateStep, rules.record);
    if (!temp)
        return Failure{temp.reason(), temp.error()};
    const int fd = temp->fd.get();
    struct stat created {};
    const bool known = ::fstat(fd, &created) == 0;
    if (rules.record)
        rules.record->made(temp->name, fd);

    // Callers hand over errno as an argument, which saves it before the close and unlink here. The
    // record is told the file is gone only if the unlink worked; otherwise it still holds the name
    // of the file left behind.
    const auto abandon = [&](const char *step, int error) {
        temp->fd.reset();
        if (::unlinkat(folder, temp->name.constData(), 0) == 0 && rules.record)
            rules.record->gone(temp->name);
        return failure(step, error);
    };
    // A writer that returns false must leave its reason in errno, as writeAll() does.
    if (!write(fd))
        return abandon("can't write the temporary file", errno);
    // EPERM is the usual answer to a process that may not give files away; the replacement then
    // goes on under the owner the file was created with.
    if (rules.owner && known && (created.st_uid != rules.owner->user || created.st_gid != rules.owner->group)
        && ::fchown(fd, rules.owner->user, rules.owner->group) != 0 && errno != EPERM && errno != EINVAL)
        return abandon("can't give the temporary file its owner", errno);
    // Comes after fchown(), which can clear the set-user-ID and set-group-ID bits. Until here the
    // file has at most the 0600 it was created with, and fchmod() isn't cut by the umask.
    if (::fchmod(fd, *rules.mode) != 0)
        return abandon("can't set the mode of the temporary file", errno);
    // Must precede the rename: otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (::fsync(fd) != 0)
        return abandon("can't sync the temporary file", errno);
    // close() can still report a write error on some file systems, so it is checked before the old
    // file is given up. release() comes first so that the descriptor isn't closed a second time.
    if (::close(temp->fd.release()) != 0)
        return abandon("can't close the temporary file", errno);
    if (placeTemporary(folder, temp->name, spot->name, placement) != 0)
        return abandon(placement == Placement::OnlyNew ? "can't give the temporary file its name"
                                                       : "can't rename the temporary file over it",
                       errno);
    if (rules.record)
        rules.record->gone(temp->name);

    ::fsync(folder); // the rename lasts once the folder is on disk
    return {};
}

// The writer holds a view, not a copy: the bytes must outlive it. The callers here use it up
// within the same call.
ContentWriter writerOf(QByteArrayView contents)
{
    return [contents](int fd) { return writeAll(fd, contents); };
}

} // namespace

// Recognises the names makeTemporary() builds with kTempPrefix. The length is checked first, so
// the slice below can't run past the end.
bool isTemporaryFileName(QByteArrayView name)
{
    const QByteArrayView prefix(kTempPrefix);
    if (name.size() != prefix.size() + kTempRandomChars || !name.startsWith(prefix))
        return false;
    const QByteArrayView random = name.sliced(prefix.size());
    return std::all_of(random.begin(), random.end(), isNameChar);
}

Result<> replaceFile(const QByteArray &path, const NewFileRules &rules, const ContentWriter &write)
{
    return placeFile(path, rules, write, Placement::ReplaceAny);
}

// Without a mode, that of the replaced file carries over, and so does its owner, as none is given
// here.
Result<> replaceFile(const QByteArray &path, std::optional<mode_t> mode, const ContentWriter &write)
{
    return placeFile(path, NewFileRules{mode, std::nullopt, nullptr}, write, Placement::ReplaceAny);
}

Result<> replaceFile(const QByteArray &path, std::optional<mode_t> mode, QByteArrayView contents)
{
    return replaceFile(path, mode, writerOf(contents));
}

// The contents are written in full before the name is tried; if it is taken, the result is EEXIST
// and the temporary file is removed.
Result<> createFile(const QByteArray &path, const NewFileRules &rules, QByteArrayView contents)
{
    return placeFile(path, rules, writerOf(contents), Placement::OnlyNew);
}

Result<> createFile(const QByteArray &path, mode_t mode, QByteArrayView contents)
{
    return createFile(path, NewFileRules{mode, std::nullopt, nullptr}, contents);
}

// Tries the folder for real instead of judging by its permission bits, and syncs because a full
// disk may show only then.
Result<> probeWrite(const QByteArray &folder)
{
    static constexpr char kStep[] = "can't create a file in it";
    const UniqueFd folderFd(open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd)
        return failure(kStep, errno);
    Result<Temporary> temp = makeTemporary(folderFd.get(), kTempPrefix, kStep);
    if (!temp)
        return Failure{temp.reason(), temp.error()};
    const bool written = writeAll(temp->fd.get(), "probe\n") && ::fsync(temp->fd.get()) == 0;
    // Saved before the unlink below can overwrite it.
    const int error = errno;
    ::unlinkat(folderFd.get(), temp->name.constData(), 0);
    if (!written)
        return failure("can't write a file in it", error);
    return {};
}

namespace {

// The whole contents of the open file, from its start; nullopt when they can't be read.
std::optional<QByteArray> readWhole(int fd, off_t size)
{
    QByteArray contents(qsizetype(size), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < contents.size()) {
        const qsizetype n = readAt(fd, contents.data() + got, contents.size() - got, got);
        if (n <= 0)
            return std::nullopt;
        got += n;
    }
    return contents;
}

} // namespace

// Keeps the same inode, so hard links, owner and mode stay, and the folder needn't be writable.
// The price is that a reader can see a half-written file meanwhile.
Result<> overwriteFile(const QByteArray &path, const ContentWriter &write)
{
    // No O_TRUNC, as the old contents are still to be read. O_NONBLOCK keeps the open from waiting
    // on a FIFO, which the check below then refuses.
    UniqueFd fd(open(path.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // A file that may be written but not read still gets its new contents; its old ones can't be
    // read, so there is nothing to put back after a failure.
    if (!fd && errno == EACCES)
        fd = UniqueFd(open(path.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return failure("can't open the file for writing", errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return failure("not a regular file", S_ISREG(info.st_mode) ? errno : EINVAL);
    // readWhole() uses pread(), which leaves the file offset at 0, where the writer has to start.
    const std::optional<QByteArray> previous = readWhole(fd.get(), info.st_size);

    const auto writeNew = [&]() -> const char * {
        if (!write(fd.get()))
            return "can't write the file";
        // The offset after the writer is the new length, so it must write in sequence through this
        // descriptor. With 60 new bytes over 100 old ones, the last 40 are cut off here.
        const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd.get(), end) != 0)
            return "can't cut the file to its new length";
        if (::fsync(fd.get()) != 0)
            return "can't sync the file";
        return nullptr;
    };
    const char *failedStep = writeNew();
    // Taken at once: putting the old contents back makes system calls that change errno.
    const int code = errno;
    // Best effort: the old contents back, so that a failure leaves what was there.
    if (failedStep && previous && ::lseek(fd.get(), 0, SEEK_SET) == 0 && writeAll(fd.get(), *previous)) {
        // The failed write may have made the file longer: with 5 old bytes and 8 written, the last
        // 3 have to go again.
        if (::ftruncate(fd.get(), off_t(previous->size())) == 0)
            ::fsync(fd.get());
    }
    if (::close(fd.release()) != 0 && !failedStep)
        return failure("can't close the file", errno);
    if (failedStep)
        return failure(failedStep, code);
    return {};
}

Result<QByteArray> renameAside(const QByteArray &path, QByteArrayView prefix)
{
    static constexpr char kStep[] = "can't give it a new name";
    Result<Spot> spot = spotOf(path, kStep);
    if (!spot)
        return Failure{spot.reason(), spot.error()};
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QByteArray name = prefix.toByteArray() + randomChars(kTempRandomChars);
        // The existing file plays the part of the temporary one here. OnlyNew keeps it from
        // landing on another file, and a taken name leads to another random one.
        if (placeTemporary(spot->folder.get(), spot->name, name, Placement::OnlyNew) == 0) {
            ::fsync(spot->folder.get());
            // Keeps the folder part as the caller spelled it: "/srv/a.txt" loses its last 5
            // characters, and the new name follows "/srv/".
            return path.left(path.size() - spot->name.size()) + name;
        }
        if (errno != EEXIST)
            return failure(kStep, errno);
    }
    return failure(kStep, EEXIST);
}

// Waits as long as another holder has the lock. It belongs to the open descriptor returned, so the
// caller must keep that for as long as the lock is needed; the file itself stays on disk.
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
    // Works from the outermost folder inwards: "a/b/c" makes "a", "a/b" and then the whole path.
    // The search starts at index 1 to pass over the root's slash.
    for (qsizetype slash = folder.indexOf('/', 1); true; slash = folder.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? folder : folder.left(slash);
        // Doubled or trailing slashes give a part ending in "/", whose folder an earlier round has
        // dealt with. An empty path makes nothing and succeeds.
        if (!part.isEmpty() && !part.endsWith('/')) {
            // Only a folder made here gets its mode set; one that already exists keeps its own.
            if (::mkdir(part.constData(), 0700) == 0)
                ::chmod(part.constData(), 0700); // whatever the umask
            else if (errno != EEXIST)
                return Failure{"can't make the folder " + part + ": " + errorText(errno), errno};
        }
        if (slash < 0)
            return {};
    }
}

} // namespace qb::fileio
