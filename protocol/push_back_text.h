#pragma once
// The body of a file return, made from an edited temporary file: CRs dropped, every
// other byte (NUL included) kept, an LF added when the text does not end with one,
// and an empty text sent as one empty line. The line count is the number of LFs.
//
// Bytes in, a body out: reading the file is the caller's (session/push_back_file.h).
#include "protocol/wire_protocol.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace qb {

struct PushBackText {
    QByteArray body;
    qint32 lineCount = 0;
};

// Normalises the bytes of an edited file, with no size limit.
PushBackText normalisePushBack(QByteArrayView fileBytes);

// Makes the body from a file's bytes as they are read, in pieces of any size: the
// same body as normalisePushBack() of them all, however they are cut. A body over
// the wire's limit (wire::kMaxReturnBodyBytes) is never made, since it would be
// refused whole rather than sent cut short: past the limit the bytes are only
// counted, so that the size it would take can still be told, and memory stays
// bounded whatever the file's size.
class PushBackBuilder {
public:
    PushBackBuilder();

    void add(QByteArrayView bytes);

    // The size the body has, or would have, its final LF included.
    qint64 bodyBytes() const;
    bool fits() const { return bodyBytes() <= wire::kMaxReturnBodyBytes; }

    // Once every byte is in: the body, or nullopt when it does not fit(). The builder
    // is spent.
    std::optional<PushBackText> take();

private:
    QByteArray m_text;      // without CRs, kept to just past the limit
    qint64 m_withoutCR = 0; // all the bytes without CRs, the ones past the limit too
    char m_lastByte = '\n'; // the last byte that is not a CR
};

} // namespace qb
