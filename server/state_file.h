#pragma once
// The file quillbox-serve keeps its state in (server_state.h): quillbox-serve.state
// in the state folder (beside the password file, or --state-dir). One server at a
// time owns a folder: it holds a lock on quillbox-serve.state.lock while it runs, so
// that two servers never write over each other's records.
//
// Every write replaces the whole file atomically (file_store.h: written beside it,
// synced, renamed over it), so a crash or a kill -9 at any moment leaves the last
// whole state. Writes run on a thread of their own, newest first: a text handed over
// while an older one waits takes its place, so a burst of changes costs one write.
#include "base/unique_fd.h"
#include "server/result.h"
#include "server/server_state.h"
#include "server/temporary_file_journal.h"

#include <QByteArray>
#include <QList>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qb::serve {

class StateFile {
public:
    static constexpr char kFileName[] = "quillbox-serve.state";
    static constexpr char kLockName[] = "quillbox-serve.state.lock";

    // Takes the folder (made, mode 0700, when it is missing), its lock, what was kept
    // in it and the journal of temporary files beside it. Fails when the folder can't
    // be written, another server holds it, or the state file is not one of ours (then
    // nothing is touched).
    static Result<std::unique_ptr<StateFile>> open(const QByteArray &folder);
    // Writes what is still waiting, then lets the folder go.
    ~StateFile();

    StateFile(const StateFile &) = delete;
    StateFile &operator=(const StateFile &) = delete;

    const QByteArray &folder() const { return m_folder; }
    const QByteArray &path() const { return m_path; }
    // The record of the server's temporary files (temporary_file_journal.h), for every
    // write the server makes; the state file's own are in it too.
    TemporaryFileJournal *temporaryFiles() const { return m_journal.get(); }
    // What open() read (empty when there was no file), and lines about it for the log.
    const ServerState &loaded() const { return m_loaded; }
    const QList<QByteArray> &loadLines() const { return m_loadLines; }

    // Writes `text` soon, on the writer thread. A failure is logged when it is not the
    // one logged last, and so is the first write that works after one.
    void save(QByteArray text);
    // Writes `text` now, here, once the writer thread is done.
    Result<> saveNow(const QByteArray &text);

private:
    StateFile() = default;
    void run();
    Result<> write(const QByteArray &text);

    QByteArray m_folder;
    QByteArray m_path;
    UniqueFd m_lock;
    std::unique_ptr<TemporaryFileJournal> m_journal;
    ServerState m_loaded;
    QList<QByteArray> m_loadLines;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<QByteArray> m_pending;
    bool m_stopping = false;
    QByteArray m_lastFailure; // writer thread only
    std::thread m_thread;
};

} // namespace qb::serve
