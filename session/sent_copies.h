#pragma once
// A copy of every edit that is sent back, kept for a while: the protocol has no
// acknowledgement, so a server that fails to store a return (a full disk) would
// otherwise leave the user with nothing.
//
// The copies live in one folder of the user's (mode 0700), one file each (mode 0600),
// named by the time it was sent (UTC), the server and the file's name:
//   20261216-101439_example.org_4006_notes.txt
// Pruning removes copies older than kMaxAge, and then the oldest ones while all
// together hold more than kMaxTotalBytes. It lists the whole folder, so it runs on a
// thread of its own (pruneInBackground()): when the owner starts using the folder, on
// the owner's timer, and after every kPruneAfterBytes kept. Keeping a copy costs the
// same however many copies there are.
#include "session/server_account.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace qb {

class SentCopies {
public:
    static constexpr std::chrono::hours kMaxAge{14 * 24};
    static constexpr qint64 kMaxTotalBytes = 200LL * 1000 * 1000;
    // Copies kept since the last prune that start another one: the folder outgrows its
    // limit by about this much at most between the owner's prunes.
    static constexpr qint64 kPruneAfterBytes = kMaxTotalBytes / 20;

    using Clock = std::function<QDateTime()>;

    // $XDG_STATE_HOME/quillbox/sent, or ~/.local/state/quillbox/sent when it is not set
    // (file-system bytes); empty when neither variable gives an absolute folder.
    static QByteArray defaultDirectory();

    // Copies go to `directory` (file-system bytes), made with its missing parents
    // when the first copy is kept. The clock gives the time of each copy and the
    // ages to prune by; the system's UTC time when none is given.
    explicit SentCopies(QByteArray directory, Clock now = {});
    // A prune under way stops at its next copy; this waits for that.
    ~SentCopies();
    SentCopies(const SentCopies &) = delete;
    SentCopies &operator=(const SentCopies &) = delete;

    // Keeps `body` as the copy of the file `remoteName` sent to `server`. Returns the
    // copy's path, or nothing with `error` (an errno value) set when it could not be
    // written.
    std::optional<QByteArray> keep(const ServerAccount &server, QByteArrayView remoteName, QByteArrayView body,
                                   int &error);

    // Removes copies past their age, then the oldest while there are too many bytes.
    void prune();
    // The same on a thread of its own, by the time it is now; returns at once. While
    // one runs, another call makes it run once more when it is done.
    void pruneInBackground();
    // Waits until no prune runs.
    void waitForPrune();

    const QByteArray &directory() const { return m_directory; }

    // The name of a copy without its folder: time, host, port and file name, each
    // made safe for one file name (no "/", no control bytes; at most 255 bytes).
    static QByteArray copyName(const QDateTime &sent, const ServerAccount &server, QByteArrayView remoteName);

private:
    struct Pruning;

    bool makeFolder(int &error) const;
    // Copies last changed before this go.
    static QDateTime oldestKept(const QDateTime &now);

    QByteArray m_directory;
    Clock m_now;
    qint64 m_keptSincePrune = 0;
    std::shared_ptr<Pruning> m_pruning;
    std::thread m_pruner;
};

} // namespace qb
