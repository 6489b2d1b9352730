#pragma once
// How the server writes files: every write goes to a temporary file beside its
// target, named fileio::kTempPrefix + six random letters or digits, and is put in
// place by a rename, so a reader sees the old file or the new one and a crash or a
// full disk leaves the old one whole.
//
// The temporary file is made with mode 0600 and gets the owner and group of the file
// it replaces (best effort) and its final mode before the rename: whenever a crash
// comes, the file has its old contents, owner and mode or its new ones. The leftovers
// of a crash are removed at the next start (removeLeftovers()).
#include "server/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>
#include <utility>
#include <sys/types.h>

namespace qb::serve {

// Replaces the file at `path` with `contents`: with `mode`, or the mode of the
// regular file it replaces, or 0600 when there is none. A symbolic link at `path`
// is itself replaced, never followed. The reason of a failure names the step and
// the system's error.
Result<> replaceFile(const QByteArray &path, QByteArrayView contents, std::optional<mode_t> mode = std::nullopt);

// Creates the file at `path` new, by the same steps, but never over anything, with
// `owner` (user, group) when given (best effort): true when it was created, false
// when the name is taken (by a file, a link or anything else; nothing is changed then).
Result<bool> createFile(const QByteArray &path, QByteArrayView contents, mode_t mode,
                        std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt);

// A name the temporary files above get: kTempPrefix and six letters or digits.
bool isTemporaryFileName(QByteArrayView name);

// Removes the temporary files that a crash or a kill left in `folder`: only names
// isTemporaryFileName() accepts, only regular files (never followed through a link)
// owned by this process's user. One log line for each file removed or that could
// not be.
QList<QByteArray> removeLeftovers(const QByteArray &folder, const QByteArray &shownFolder = {});

} // namespace qb::serve
