#pragma once
// What saving a file changes: its size, its modification time or its bytes (kept as
// a 64-bit hash, so that a file costs no memory). A received file is fingerprinted as
// it is written, so that learning whether an editor changed it reads nothing back
// unless its size and time still match.
//
// Only a file that a file return can hold (kMaxHashedBytes, the most a return sends)
// has its bytes hashed: a longer one can go back only once an edit has shortened it,
// which its size shows, so its size and time alone tell it, and neither receiving
// nor comparing it spends a pass over its bytes.
#include "protocol/wire_protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <memory>
#include <optional>

namespace qb {

inline constexpr qint64 kMaxHashedBytes = wire::kMaxReturnBodyBytes;

struct FileFingerprint {
    qint64 size = 0;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanoseconds = 0;
    std::optional<quint64> contentHash; // for a file of at most kMaxHashedBytes

    friend bool operator==(const FileFingerprint &, const FileFingerprint &) = default;
};

// The hash of a run of bytes given in pieces; the same whatever the pieces are.
class ContentHasher {
public:
    ContentHasher();
    ~ContentHasher();
    ContentHasher(const ContentHasher &) = delete;
    ContentHasher &operator=(const ContentHasher &) = delete;

    void reset();
    void add(QByteArrayView bytes);
    quint64 digest() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The fingerprint of the regular file at `path` (file-system bytes), read whole;
// nothing when there is none or it can't be read. Opened as the push-back opens it:
// no link followed, no FIFO waited on.
std::optional<FileFingerprint> readFingerprint(const QByteArray &path);

// The regular file at `path` is still the one `fingerprint` describes: its size and
// time are looked at first, and its bytes read only when those match and it has a
// hash of them.
bool fileMatches(const QByteArray &path, const FileFingerprint &fingerprint);

} // namespace qb
