#pragma once
// quillbox-serve's record of the temporary files its writes make (fileio's
// TemporaryFileRecord, base/file_io.h), kept beside the state file as
// quillbox-serve.writing, so that the next start removes what a crash or a kill -9
// left in a folder, whoever owns it by then (a root server writes a user's file as
// that user), and never anyone else's file that merely has the same form.
//
// One line for each step, appended as it happens (a kill loses nothing that was
// written; nothing is synced, since a line lost to a power cut only leaves a
// leftover in place):
//     making <name>                          right before the file is created
//     made <name> <device> <inode> <birth>   right after, before anything is written
//     gone <name>                            it took its target's name, or was removed
// <birth> is the file's birth time in ns (statx), 0 where the file system keeps
// none. A name made and not gone is a leftover once the server is started again: it
// is removed when the file of that name is still that file (device, inode, and birth
// time where there is one: an inode number freed and given to a new file comes with
// a new birth time). A name only being made was created, if at all, a moment before
// its identity was known: it is removed only when it is empty and belongs to the
// server's own user, as it was then. Names are fileio::isTemporaryFileName() ones:
// random, never reused by the server.
//
// The file is rewritten with only what is open whenever it passes kCompactBytes, so
// it stays small however long the server runs.
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "server/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>

#include <memory>
#include <mutex>
#include <utility>

namespace qb::serve {

struct JournalEntry {
    bool made = false; // its identity is known
    quint64 device = 0;
    quint64 inode = 0;
    qint64 birthNs = 0; // 0: not kept by its file system
    friend bool operator==(const JournalEntry &, const JournalEntry &) = default;
};

struct ParsedJournal {
    QHash<QByteArray, JournalEntry> open; // by name: made or being made, not gone
    qsizetype unreadLines = 0;            // damaged lines, passed over
};

// Reads the journal's text: pure, for the tests and the fuzzer alike.
ParsedJournal parseTemporaryFileJournal(QByteArrayView text);

class TemporaryFileJournal final : public fileio::TemporaryFileRecord {
public:
    static constexpr char kFileName[] = "quillbox-serve.writing";
    static constexpr qint64 kCompactBytes = 64 * 1024;
    // A journal of a server that kept writing until a crash is far below this; one
    // larger is not ours to read (nothing in it is taken for a leftover).
    static constexpr qint64 kMaxReadBytes = 16 * 1024 * 1024;

    // Opens the journal at `path` (created with mode 0600 when missing), which the
    // caller holds for this server alone (the state folder's lock). What it holds
    // open from the run before are the leftovers that removeLeftovers() looks for.
    static Result<std::unique_ptr<TemporaryFileJournal>> open(const QByteArray &path);

    // Removes, from each folder (its path, and what the log calls it), the files the
    // run before left there, by the rules above, with one line for each removed or
    // that could not be, and one for each other file of that form that is left. Each
    // folder is looked at once, whatever path names it. Leftovers found nowhere are
    // forgotten: the journal then holds only what is still open.
    QList<QByteArray> removeLeftovers(const QList<std::pair<QByteArray, QByteArray>> &folders);

    void making(QByteArrayView name) override;
    void made(QByteArrayView name, int fd) override;
    void gone(QByteArrayView name) override;

private:
    TemporaryFileJournal() = default;
    void append(const QByteArray &line);                                             // m_mutex held
    void rewrite();                                                                  // m_mutex held
    QList<QByteArray> removeFrom(const QByteArray &folder, const QByteArray &shown); // m_mutex held

    std::mutex m_mutex;
    UniqueFd m_fd;
    qint64 m_bytes = 0;
    bool m_lineCut = false;                   // the last append was cut short: the next starts a line
    QHash<QByteArray, JournalEntry> m_open;   // this run's, and the leftovers not yet removed
    QHash<QByteArray, JournalEntry> m_before; // the run before's, until removeLeftovers()
};

} // namespace qb::serve
