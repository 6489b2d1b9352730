#pragma once
// One file push on its way out: the header, then the file's lines, handed out in
// pieces as the connection's socket takes them, so that a client that reads slowly,
// or not at all, costs the server a bounded buffer and not a copy of the file.
//
// Opening reads the file once: its lines must be counted for the header, and the
// file is only pushed when the client can bring it back:
//  - it is a regular file (a link planted under its name is not followed) of at
//    most kMaxPushBytes;
//  - its owner may write it, since its return replaces it (a file of mode 0444 is
//    not pushed at all rather than replaced against its mode);
//  - its return fits a return body (wire::kMaxReturnBodyBytes): the client drops
//    every CR and ends the text with an LF, so the body of a file sent back
//    unchanged has the file's bytes less its CRs, plus an LF when the file does not
//    end with one (an empty file comes back as one empty line).
// A file of up to kHeldBytes is kept from that read until it is sent. A larger one
// (which can only be a file of mostly CRs) is read again piece by piece as it goes
// out, and hashed as it goes: when it changed in between, what went out is made to
// hold exactly the announced number of lines and the push is marked as changed, so
// that its return is kept beside the file and not written over it.
#include "server/file_snapshot.h"
#include "server/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>

#include <memory>
#include <optional>

namespace qb::serve {

// What opening a file for a push learns of it: kept, by path, for as long as the
// file's identity stays and that identity proves its bytes (file_snapshot.h), so
// that a file version pushed to many clients is counted and hashed once.
class PushScanCache {
public:
    struct Scan {
        FileIdentity identity;
        ContentHash hash{};
        qint64 bytes = 0;
        qint64 lineEnds = 0;
        qint64 crs = 0;
        bool endsWithLf = true;
    };
    const Scan *find(const QByteArray &path, const FileIdentity &identity) const;
    void store(const QByteArray &path, const Scan &scan);

private:
    // More than any folder this serves is let be; past it, the cache starts again.
    static constexpr qsizetype kMaxEntries = 200'000;
    QHash<QByteArray, Scan> m_scans;
};

class PushStream {
public:
    // Files up to this size are read once and held until sent.
    static constexpr qsizetype kHeldBytes = 256 * 1024;

    // Opens the file at `path` for a push under `name`; the reason of a failure says
    // why the file is not pushed ("not a regular file", "its owner can't write it
    // (mode 0444)", ...).
    // With a cache, a file whose scan it holds is read (when held) but not counted
    // or hashed again, and a new scan that proves the bytes is stored there.
    static Result<std::shared_ptr<PushStream>> open(const QByteArray &name, const QByteArray &path,
                                                    qsizetype maxReturnBytes, PushScanCache *cache = nullptr);

    // The reason of a failed open() says the process is short of descriptors or
    // memory: the file may well be pushed a moment later.
    static bool isShortOfResources(const QByteArray &reason);

    PushStream(const PushStream &) = delete;
    PushStream &operator=(const PushStream &) = delete;

    const QByteArray &name() const { return m_name; }
    // The count in the header.
    qint32 lines() const { return m_lines; }

    // The next bytes to send: the header first, then at most `maxBytes` of the body
    // at a time; empty once everything is out.
    QByteArray next(qsizetype maxBytes);
    bool finished() const { return m_finished; }

    // The snapshot before anything went out, for a file held whole (what goes out is
    // then what was read); nullopt for one read again as it goes out.
    std::optional<FileSnapshot> snapshotKnownAtOnce() const
    {
        return m_isHeld || m_lines == 0 ? std::optional<FileSnapshot>(m_opened) : std::nullopt;
    }

    // Once finished(): the file as it was pushed (the hash is of the file's bytes that
    // went out), and whether it changed while it went out.
    const FileSnapshot &snapshot() const { return m_snapshot; }
    bool changedWhileSent() const { return m_changed; }

private:
    PushStream() = default;
    QByteArray readPiece(qsizetype maxBytes);
    void finish();

    QByteArray m_name;
    QByteArray m_path;
    qint32 m_lines = 0;
    qint64 m_fileBytes = 0;     // as read when it was opened
    bool m_addsFinalLf = false; // the file does not end with an LF: the push adds one
    FileSnapshot m_opened;      // when it was opened
    bool m_isHeld = false;
    QByteArray m_held; // the whole file, when it is held

    FileIdentity m_lastIdentity; // when it was last read

    bool m_headerSent = false;
    qint64 m_sentBytes = 0; // file bytes out
    qint32 m_sentLines = 0; // LFs out
    ContentHasher m_hasher; // of the file bytes out, when read again
    qint64 m_padding = 0;   // line ends still to send for lines the file no longer has
    bool m_finished = false;
    bool m_changed = false;
    FileSnapshot m_snapshot;
};

} // namespace qb::serve
