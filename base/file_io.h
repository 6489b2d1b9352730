#pragma once
// Low-level file reading and writing shared by the client and the server: POSIX calls
// retried after EINTR, and the one way a file is replaced. Descriptors are owned by
// UniqueFd (base/unique_fd.h); error texts come from errorText() (base/error_text.h).
//
// The wrappers of one system call (open, read, readFully, writeAll) keep its form:
// -1 or false with errno set. Everything made of several steps returns a Result
// (base/result.h) whose reason names the step and the system's error, and whose
// error() is that errno.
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

// Reads until `buffer` is full or the file ends: the bytes read, or -1 with errno set.
qsizetype readFully(int fd, char *buffer, qsizetype size);

// Writes all of `data`, going on after partial writes and EINTR. On failure returns
// false with errno set; `written`, when given, gets the number of bytes that went out
// (all of them on success).
bool writeAll(int fd, QByteArrayView data, qsizetype *written = nullptr);

// The name prefix of the temporary files replaceFile() writes beside a target. Folder
// listings that must not see half-written files pass over names with this prefix.
inline constexpr char kTempPrefix[] = ".qbs-";

// Writes the new contents to an open temporary file; returns false with errno set
// when it can't.
using ContentWriter = std::function<bool(int fd)>;

// Replaces the file at `path` atomically, so that a reader sees either the old
// contents or the new ones, never a mix, and a crash or a full disk leaves the old
// file whole:
//  1. a temporary file is created beside `path` (same folder, kTempPrefix + six
//     random characters) with O_CREAT|O_EXCL|O_CLOEXEC and mode 0600;
//  2. `write` fills it;
//  3. it keeps the owner and group of the file it replaces when it can (best effort:
//     only root or a member of the group may give them, and a failure is ignored);
//  4. it gets `mode`, or when none is given the mode of the regular file it
//     replaces, or 0600 when there is none;
//  5. it is synced to disk and closed;
//  6. it is renamed over `path`. A symbolic link at `path` is itself replaced, never
//     followed: a caller that means the link's target resolves the path first;
//  7. the folder is synced so that the rename lasts; a failure here is not reported,
//     since the new file is in place either way.
// On failure the temporary file is removed and `path` is left as it was; the reason
// is "<step>: <system's text>" ("can't write the temporary file: ...").
Result<> replaceFile(const QByteArray &path, std::optional<mode_t> mode, const ContentWriter &write);
Result<> replaceFile(const QByteArray &path, std::optional<mode_t> mode, QByteArrayView contents);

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

// How a finished temporary file takes its name: over whatever has it, or only when
// the name is free.
enum class Placement { ReplaceAny, OnlyNew };

// Renames the temporary file `temp` to `path`. OnlyNew fails with EEXIST when the
// name is taken; a file system without RENAME_NOREPLACE gets a hard link, which fails
// the same way. Returns 0, or -1 with errno set.
int placeTemporary(const QByteArray &temp, const QByteArray &path, Placement placement);

// Creates the file at `path` new with `contents` and `mode`, by the same steps as
// replaceFile() except that the last one never replaces anything: when a file (or a
// link, or anything else) already has that name, nothing is changed and the failure's
// error() is EEXIST. A reader sees the file whole or not at all.
Result<> createFile(const QByteArray &path, mode_t mode, QByteArrayView contents);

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
