#pragma once
// What saving a file changes: its size, its modification time or its bytes (kept as
// a 64-bit hash, so that a large file costs no memory). A received file is
// fingerprinted as it is written, so that learning whether an editor changed it reads
// nothing back unless its size and time still match.
#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <memory>
#include <optional>

namespace qb {

struct FileFingerprint {
    qint64 size = 0;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanoseconds = 0;
    quint64 contentHash = 0;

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
// time are looked at first, and its bytes read only when those match.
bool fileMatches(const QByteArray &path, const FileFingerprint &fingerprint);

} // namespace qb
