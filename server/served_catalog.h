#pragma once
// The files the server pushes, listed once for every connection: a folder of 100,000
// files is one list, not one per connection. Each connection walks it in order and
// remembers only which entries it has had (a bit for each id).
//
// The folder is a live queue: refresh() lists it again (the server calls it when the
// folder changes) and new files get new ids, so every connection pushes them in turn
// without reconnecting. A file that appears while it is still being written (changed
// within the last second) is left for a later refresh, so that a copy into the folder
// is not pushed half-way; a file moved in from the same file system keeps its
// modification time and comes at once. A list of files named on the command line is fixed.
//
// It also keeps, for all connections at once, why each entry was last not pushed, so
// that a read-only file in front of 100 clients is one log line, not 100.
#include "server/push_stream.h"
#include "server/served_files.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include <chrono>
#include <optional>
#include <vector>

namespace qb::serve {

struct CatalogEntry {
    QByteArray name;
    QByteArray path;
    quint32 id = 0; // the entry's for as long as its name is listed
};

class ServedCatalog {
public:
    using Clock = std::chrono::system_clock;
    // How long a new file must have been left alone before it is listed.
    static constexpr std::chrono::milliseconds kSettleTime{1'000};

    explicit ServedCatalog(ServedFiles files);

    struct Update {
        QList<QByteArray> logLines; // entries left out for a reason not logged before
        bool added = false;         // new entries
        // New files still being written: refresh again after this long.
        std::optional<std::chrono::milliseconds> refreshIn;
    };
    // Lists the files anew (the first call lists them for the first time; those are
    // taken whatever their age).
    Update refresh(Clock::time_point now = Clock::now());

    // In push order: byte order of names for a folder, the command line's order for
    // a list.
    const std::vector<CatalogEntry> &entries() const { return m_entries; }
    // The entry listed under `name`, or null.
    const CatalogEntry *find(const QByteArray &name) const;
    // Changes whenever entries() does.
    quint64 generation() const { return m_generation; }
    // Every id is below it.
    quint32 idLimit() const { return m_nextId; }
    // The folder to watch for changes; empty for a fixed list.
    const QByteArray &folder() const { return m_files.folder(); }
    const ServedFiles &files() const { return m_files; }
    // What pushes learned of the files, shared by every connection.
    PushScanCache &scans() { return m_scans; }

    // An entry was not pushed, for `reason`: true when that is not what was noted for
    // it last, so that the caller logs it.
    bool noteNotPushed(quint32 id, const QByteArray &reason);
    // An entry was pushed: a later reason not to is news again.
    void notePushed(quint32 id);

private:
    ServedFiles m_files;
    PushScanCache m_scans;
    std::vector<CatalogEntry> m_entries;
    QHash<QByteArray, quint32> m_idOfName;
    QHash<QByteArray, size_t> m_indexOfName; // into m_entries
    QHash<quint32, QByteArray> m_notPushed;
    QSet<QByteArray> m_skipLines; // of the last listing
    quint32 m_nextId = 0;
    quint64 m_generation = 0;
    bool m_listed = false;
};

} // namespace qb::serve
