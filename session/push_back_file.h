#pragma once
// Reads an edited temporary file for its return: the file's bytes go through
// protocol's PushBackBuilder (protocol/push_back_text.h), which makes the body.
#include "protocol/push_back_text.h"

#include <QByteArray>

namespace qb {

enum class PushBackStatus {
    Ready,      // `out` holds the body to send
    Missing,    // nothing is at the path: nothing to send and nothing to keep
    NotAFile,   // something other than a regular file is there (a folder, a FIFO,
                // a symbolic link, a device): it is neither read nor followed
    CannotRead, // a file is there but could not be opened or read; `error` says why
    TooLong,    // the body would pass wire::kMaxReturnBodyBytes; nothing is to be sent
};

struct PushBackRead {
    PushBackStatus status = PushBackStatus::Ready;
    int error = 0; // the errno of a CannotRead
    // Ready and TooLong: the size the body has, or would have, its final LF included.
    qint64 bodyBytes = 0;
};

// Reads the regular file at `nativePath` (file-system bytes) and normalises it into
// `out`. Reading is all it needs, so an editor that leaves the file read-only still
// gets its edit sent. The path is opened without following a symbolic link and
// without blocking, so a FIFO left there can't hold the caller up. A body over the
// limit is refused whole (TooLong) rather than sent cut short, and the size it would
// take is told. `out` is written only when the status is Ready.
PushBackRead readPushBackText(const QByteArray &nativePath, PushBackText &out);

} // namespace qb
