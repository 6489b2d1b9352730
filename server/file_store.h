#pragma once
// How the server writes files: through base's one way of writing a file whole
// (fileio::replaceFile() and createFile(), base/file_io.h). Every write goes to a
// temporary file beside its target, named fileio::kTempPrefix + six random letters
// or digits, and is put in place by a rename, so a reader sees the old file or the
// new one and a crash or a full disk leaves the old one whole.
//
// The temporary file is made with mode 0600 and gets the owner and group of the file
// it replaces (when the server may give them) and its final mode before the rename:
// whenever a crash comes, the file has its old contents, owner and mode or its new
// ones. With a record (the server's TemporaryFileJournal) the leftovers of a crash
// are removed at the next start.
#include "base/file_io.h"
#include "server/result.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <sys/types.h>

namespace qb::serve {

// Replaces the file at `path` with `contents`: with `mode`, or the mode of the
// regular file it replaces, or 0600 when there is none. A symbolic link at `path`
// is itself replaced, never followed. The reason of a failure names the step and
// the system's error.
Result<> replaceFile(const QByteArray &path, QByteArrayView contents, std::optional<mode_t> mode = std::nullopt,
                     fileio::TemporaryFileRecord *record = nullptr);

// Creates the file at `path` new, by the same steps, but never over anything, with
// `owner` when given (and the server may give it): true when it was created, false
// when the name is taken (by a file, a link or anything else; nothing is changed then).
Result<bool> createFile(const QByteArray &path, QByteArrayView contents, mode_t mode,
                        std::optional<fileio::FileOwner> owner = std::nullopt,
                        fileio::TemporaryFileRecord *record = nullptr);

} // namespace qb::serve
