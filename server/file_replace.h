#pragma once
// Replacing a file so that a reader sees either the old contents or the new ones,
// never a mix, and a crash or a full disk leaves the old file whole.
#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <sys/types.h>

namespace qb::serve {

// Writes `contents` to a new temporary file beside `path` (same folder, a name
// beginning with kTempPrefix, created with O_EXCL), syncs it, gives it `mode` (or,
// when no mode is given, the mode of the file it replaces; 0600 when there is none
// yet) and renames it over `path`; then syncs the folder. A symbolic link at `path`
// is replaced, never followed. On failure the temporary file is removed, `path` is
// untouched, and false is returned with a short reason.
bool replaceFileAtomically(const QByteArray &path, QByteArrayView contents,
                           std::optional<mode_t> mode, QByteArray *error);

} // namespace qb::serve
