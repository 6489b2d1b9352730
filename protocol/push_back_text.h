#pragma once
// The body of a file return, made from an edited temporary file: CRs dropped, every
// other byte (NUL included) kept, an LF added when the text does not end with one,
// and an empty text sent as one empty line. The line count is the number of LFs.
#include "protocol/wire_protocol.h"

#include <QByteArray>
#include <QByteArrayView>

namespace qb {

struct PushBackText {
    QByteArray body;
    qint32 lineCount = 0;
};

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

// Normalises the bytes of an edited file, with no size limit.
PushBackText normalisePushBack(QByteArrayView fileBytes);

// Reads the regular file at `nativePath` (file-system bytes) and normalises it into
// `out`. Reading is all it needs, so an editor that leaves the file read-only still
// gets its edit sent. The path is opened without following a symbolic link and
// without blocking, so a FIFO left there can't hold the caller up. A body over the
// limit is refused whole (TooLong) rather than sent cut short; past the limit the
// rest of the file is only counted, so that the size it would take can be told.
// `out` is written only when the status is Ready.
PushBackRead readPushBackText(const QByteArray &nativePath, PushBackText &out);

} // namespace qb
