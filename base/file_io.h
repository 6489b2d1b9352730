#pragma once
// Low-level file reading and writing shared by the client and the server: POSIX calls
// retried after EINTR, and the one way a file is written whole. Descriptors are owned
// by UniqueFd (base/unique_fd.h); error texts come from errorText() (base/error_text.h).
//
// The wrappers of one system call (open, read, readAt, readFully, writeAll) keep its
// form: -1 or false with errno set. Everything made of several steps returns a
// Result (base/result.h) whose reason names the step and the system's error, and
// whose error() is that errno.
#include "base/result.h"
#include "base/unique_fd.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <optional>
#include <sys/types.h>

namespace qb::fileio {

// open(2), retried while it is interrupted by a signal. The descriptor, or -1 with
// errno set.
int open(const char *path, int flags, mode_t mode = 0);

// read(2), retried while it is interrupted by a signal: the bytes read (0 at the end
// of the file), or -1 with errno set.
qsizetype read(int fd, char *buffer, qsizetype size);

// pread(2) at `offset`, retried the same way.
qsizetype readAt(int fd, char *buffer, qsizetype size, qint64 offset);

// Reads until `buffer` is full or the file ends: the bytes read, or -1 with errno set.
qsizetype readFully(int fd, char *buffer, qsizetype size);

// Writes all of `data`, going on after partial writes and EINTR. On failure returns
// false with errno set; `written`, when given, gets the number of bytes that went out
// (all of them on success).
bool writeAll(int fd, QByteArrayView data, qsizetype *written = nullptr);

// The temporary files a write makes beside its target are named kTempPrefix and
// kTempRandomChars letters or digits. Folder listings that must not see
// half-written files pass over names with this prefix.
inline constexpr char kTempPrefix[] = ".qbs-";
inline constexpr qsizetype kTempRandomChars = 6;

// A name of that form, exactly.
bool isTemporaryFileName(QByteArrayView name);

// Writes the new contents to an open temporary file; returns false with errno set
// when it can't.
using ContentWriter = std::function<bool(int fd)>;

struct FileOwner {
    uid_t user;
    gid_t group;
};

// Told of every temporary file a write makes, so that a program can tell the
// leftovers of its own cut-short writes from anyone else's files of the same form,
// whoever they belong to by then. Called on the writing thread, in this order:
//  - making() right before the file is created, when only its name is known (also
//    for a name that turns out to be taken: gone() follows at once then);
//  - made() right after, before anything is written to it, with its descriptor (for
//    the record to take the file's identity from);
//  - gone() once it has taken the target's name, or has been removed.
// Until made(), the file is empty and this process's own.
class TemporaryFileRecord {
public:
    virtual ~TemporaryFileRecord() = default;
    virtual void making(QByteArrayView name) = 0;
    virtual void made(QByteArrayView name, int fd) = 0;
    virtual void gone(QByteArrayView name) = 0;
};

// What a file written whole gets.
struct NewFileRules {
    // By default the mode of the regular file it replaces, or 0600 when there is none.
    std::optional<mode_t> mode;
    // By default the owner and group of the regular file it replaces, or this
    // process's user and group.
    std::optional<FileOwner> owner;
    // Told of the temporary file, when set.
    TemporaryFileRecord *record = nullptr;
};

// Replaces the file at `path` atomically, so that a reader sees either the old
// contents or the new ones, never a mix, and a crash or a full disk leaves the old
// file whole. The folder part of `path` is opened once and every step works on that
// descriptor (openat, fstatat, renameat, ...), so a folder renamed or replaced by a
// link meanwhile never makes the steps land in two places:
//  1. a temporary file is created beside the target (kTempPrefix + random
//     characters) with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0600;
//  2. `write` fills it;
//  3. it gets its owner and group when they are not the ones it has. A process that
//     may not give them (EPERM or EINVAL: only root or a member of the group may)
//     keeps the file as its own; any other failure fails the write;
//  4. it gets its mode (after the owner, whose change may clear set-user-ID and
//     set-group-ID bits);
//  5. it is synced to disk and closed;
//  6. it is renamed over the target. A symbolic link there is itself replaced,
//     never followed: a caller that means the link's target resolves the path first.
//     Since owner and mode came before, a crash at any moment leaves the file with
//     its old contents, owner and mode or its new ones;
//  7. the folder is synced so that the rename lasts; a failure here is not reported,
//     since the new file is in place either way.
// On failure the temporary file is removed and `path` is left as it was; the reason
// is "<step>: <system's text>" ("can't write the temporary file: ...").
Result<> replaceFile(const QByteArray &path, const NewFileRules &rules, const ContentWriter &write);
Result<> replaceFile(const QByteArray &path, std::optional<mode_t> mode, const ContentWriter &write);
Result<> replaceFile(const QByteArray &path, std::optional<mode_t> mode, QByteArrayView contents);

// Creates the file at `path` new, by the same steps as replaceFile() except that the
// last one never replaces anything: when a file (or a link, or anything else) already
// has that name, nothing is changed and the failure's error() is EEXIST. A reader
// sees the file whole or not at all. Nothing is carried over from a file of that name.
Result<> createFile(const QByteArray &path, const NewFileRules &rules, QByteArrayView contents);
Result<> createFile(const QByteArray &path, mode_t mode, QByteArrayView contents);

// Whether files can be made and written in `folder`: a temporary file is created
// there, a few bytes written and synced, and the file removed again.
Result<> probeWrite(const QByteArray &folder);

// Writes new contents into the regular file at `path` in place, for a file that may
// be written but not replaced (its folder can't be written). The file keeps its
// inode, mode, owner and links; a symbolic link at `path` is not followed:
//  1. the file is opened for writing (O_NOFOLLOW, no O_CREAT, no O_TRUNC) and must be
//     a regular file; its contents are read first when it can be read;
//  2. `write` writes the new contents over it from the start;
//  3. it is cut to what was written, then synced to disk.
// This is not atomic: a reader may see a mix while it runs. When step 2 or 3 fails,
// the contents read in step 1 are written back as well as they can be, and the
// failure is returned.
Result<> overwriteFile(const QByteArray &path, const ContentWriter &write);

// Gives the file at `path` a new name in its folder, `prefix` and six random letters
// or digits, never over anything: the new path. For a file that must make way but is
// kept, under a name nobody has.
Result<QByteArray> renameAside(const QByteArray &path, QByteArrayView prefix);

// Waits for an exclusive advisory lock (flock) on the lock file at `path`, which is
// created with mode 0600 when it is missing; a symbolic link there is not followed.
// Whoever takes the same lock waits until the returned descriptor is closed, which
// ends the lock.
Result<UniqueFd> lockFile(const QByteArray &path);

// Creates every missing folder of `folder` (absolute, or from the working folder),
// each with mode 0700 whatever the umask (folders that exist are left as they are).
// Fails on the first folder that can't be made: the reason names it.
Result<> makePrivateFolders(const QByteArray &folder);

} // namespace qb::fileio
