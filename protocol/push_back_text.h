#pragma once
// The body of a file return, made from an edited temporary file: CRs dropped, every
// other byte (NUL included) kept, an LF added when the text does not end with one,
// and an empty text sent as one empty line. The line count is the number of LFs.
#include "protocol/wire_protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace qb {

struct PushBackText {
    QByteArray body;
    qint32 lineCount = 0;
};

enum class PushBackStatus {
    Ready,      // `out` holds the body to send
    CannotOpen, // the file could not be read (missing, not a file, no permission)
    TooLong,    // the body would pass wire::kMaxReturnBodyBytes; nothing is to be sent
};

// Normalises the bytes of an edited file, with no size limit.
PushBackText normalisePushBack(QByteArrayView fileBytes);

// Reads the file at `path` and normalises it into `out`. Reading is all it needs, so
// an editor that leaves the file read-only still gets its edit sent. A body over the
// limit is refused whole (TooLong) rather than sent cut short; reading stops as soon
// as that is certain. `out` is written only when the result is Ready.
PushBackStatus readPushBackText(const QString &path, PushBackText &out);

} // namespace qb
