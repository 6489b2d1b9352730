#pragma once
// What the server remembers of a file it pushed, so that the return can tell whether
// the file changed meanwhile: its identity on disk (device, inode, size, modification
// time) and a hash of the bytes that went out.
//
// The identity is only a quick way to say "unchanged". A modification time can't
// tell two writes apart that fall into the same tick of the file system's clock, so
// an identity taken of a file written just before it was read proves nothing (the
// same rule git uses for "racily clean" files); then, and whenever the identity
// differs, the current contents are hashed and compared. A rewrite with the same
// bytes (an editor that saves without a change) is therefore no change.
#include "server/result.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <ctime>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace qb::serve {

using ContentHash = std::array<unsigned char, 32>;

// SHA-256 (libsodium's crypto_hash_sha256) of the bytes: the hash a push is
// remembered by, and the one the status line of a stored return carries, so that a
// client can check it against what it sent with any SHA-256 of its own.
ContentHash contentHash(QByteArrayView bytes);

// The same hash taken piece by piece.
class ContentHasher {
public:
    ContentHasher();
    void add(QByteArrayView bytes);
    // The hash of everything added; the hasher starts again empty.
    ContentHash finish();

private:
    crypto_hash_sha256_state m_state{};
};

// Lower-case hexadecimal, 64 digits.
QByteArray hexText(const ContentHash &hash);

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    qint64 modifiedNs = 0;
    friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

FileIdentity identityOf(const struct stat &info);

// True when the file's modification time lies far enough before `readStart` (the
// coarse real-time clock, read before the file was) that a later write can't carry
// the same time stamp: only then does an unchanged identity prove unchanged bytes.
bool stampedWellBefore(const FileIdentity &identity, const timespec &readStart);

struct FileSnapshot {
    FileIdentity identity;
    bool identityIsProof = false; // false: only the hash can say "unchanged"
    ContentHash hash{};
    friend bool operator==(const FileSnapshot &, const FileSnapshot &) = default;
};

struct SnapshotRead {
    QByteArray contents;
    FileSnapshot snapshot;
};

// Reads a served file for a push: a regular file of at most kMaxPushBytes, opened
// without following a symbolic link planted under its name; with its snapshot.
Result<SnapshotRead> readServedFile(const QByteArray &path);

enum class DiskState {
    AsSnapshot, // the same bytes as when the snapshot was taken
    Changed,    // a regular file with other bytes
    Gone,       // no longer there as a regular file (removed, or a link or folder now)
};

// Compares the file at `path` (never following a link) with the snapshot.
DiskState compareWithDisk(const QByteArray &path, const FileSnapshot &snapshot);

} // namespace qb::serve
