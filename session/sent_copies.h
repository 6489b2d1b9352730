#pragma once
// A copy of every edit that is sent back, kept for a while: the protocol has no
// acknowledgement, so a server that fails to store a return (a full disk) would
// otherwise leave the user with nothing.
//
// The copies live in one folder of the user's (mode 0700), one file each (mode 0600),
// named by the time it was sent (UTC), the server and the file's name:
//   20261216-101439_example.org_4006_notes.txt
// They are pruned when a copy is kept and when the folder is first used: copies
// older than kMaxAge go, and then the oldest ones while all together hold more than
// kMaxTotalBytes.
#include "session/server_account.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace qb {

class SentCopies {
public:
    static constexpr std::chrono::hours kMaxAge{14 * 24};
    static constexpr qint64 kMaxTotalBytes = 200LL * 1000 * 1000;

    using Clock = std::function<QDateTime()>;

    // $XDG_STATE_HOME/quillbox/sent, or ~/.local/state/quillbox/sent when it is not set
    // (file-system bytes); empty when neither variable gives an absolute folder.
    static QByteArray defaultDirectory();

    // Copies go to `directory` (file-system bytes), made with its missing parents
    // when the first copy is kept. The clock gives the time of each copy and the
    // ages to prune by; the system's UTC time when none is given.
    explicit SentCopies(QByteArray directory, Clock now = {});

    // Keeps `body` as the copy of the file `remoteName` sent to `server`. Returns the
    // copy's path, or nothing with `error` (an errno value) set when it could not be
    // written.
    std::optional<QByteArray> keep(const ServerAccount &server, QByteArrayView remoteName, QByteArrayView body,
                                   int &error);

    // Removes copies past their age, then the oldest while there are too many bytes.
    void prune();

    const QByteArray &directory() const { return m_directory; }

    // The name of a copy without its folder: time, host, port and file name, each
    // made safe for one file name (no "/", no control bytes; at most 255 bytes).
    static QByteArray copyName(const QDateTime &sent, const ServerAccount &server, QByteArrayView remoteName);

private:
    bool makeFolder(int &error) const;

    QByteArray m_directory;
    Clock m_now;
};

} // namespace qb
