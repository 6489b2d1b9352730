#pragma once
// A file return on its way to disk, and the one thread that writes them.
//
// storeReturn() decides where a return goes: when it holds the very bytes that were
// pushed (or, for a file that was not out, the bytes the file holds), nowhere; when the file is as it was pushed (file_snapshot.h), over it,
// atomically; otherwise (another client's return came first, the file was edited on
// the server, made read-only, removed, or changed while it was pushed) beside it in a
// conflict file (conflict_file.h), so that no edit is lost.
//
// ReturnWriter runs storeReturn() on a thread of its own, one return after the
// other: a slow disk's fsync holds up no connection, and two returns of one file are
// never compared with it at the same time.
#include "server/conflict_file.h"
#include "server/file_snapshot.h"
#include "server/return_answer.h"

#include <QByteArray>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qb::serve {

struct ReturnToStore {
    QByteArray name; // as on the wire
    QByteArray path;
    QByteArray user; // who sent it
    QByteArray body;
    qint32 lines = 0;
    // False for a served file that was not out with the user (its push was forgotten,
    // or lost with the server's state): it can only be kept beside the file.
    bool wasOut = true;
    // The file as it was pushed; nullopt when the return came before the whole push
    // had gone out (or it was not out).
    std::optional<FileSnapshot> pushed;
    QByteArray pushedWhere = "on this connection"; // for the log: "... since it was pushed <where>"
    ConflictStamp stamp;                           // for the conflict file's name
};

struct StoreOutcome {
    enum class Kind {
        Unchanged,  // the bytes pushed came back: nothing written
        Replaced,   // written over the file
        KeptBeside, // written beside it as a conflict file
        Failed,     // not written anywhere (the line says why)
    };
    Kind kind = Kind::Failed;
    QByteArray line;    // what happened, one log line
    ContentHash hash{}; // of the body, hashed once for the comparison and the answer
    QByteArray keptAs;  // KeptBeside: the conflict file's name
    QByteArray keptWhy; // KeptBeside: a ConflictWhy word (return_answer.h)
    QByteArray failure; // Failed: the system's reason, "No space left on device"
};

// The temporary files of its writes are told to `record`, when given.
StoreOutcome storeReturn(const ReturnToStore &job, fileio::TemporaryFileRecord *record = nullptr);

// What the client is told of a return that was not Failed.
ReturnAnswer answerOf(const ReturnToStore &job, const StoreOutcome &outcome);

class ReturnWriter {
public:
    // Called on the thread of `context` (through its event loop) with the outcome.
    using Done = std::function<void(const StoreOutcome &)>;

    // The temporary files of its writes are told to `record`, when given; it must
    // outlive the writer.
    explicit ReturnWriter(fileio::TemporaryFileRecord *record = nullptr);
    // Finishes the returns that wait (see finish()).
    ~ReturnWriter();

    // Queues a return; `done` runs on this thread's event loop when it is stored.
    void submit(std::shared_ptr<const ReturnToStore> job, Done done);
    // Stores every return still queued, then calls the `done` of every return stored
    // and not yet reported, here and now. Later submits are stored at once, here.
    void finish();

private:
    struct Queued {
        std::shared_ptr<const ReturnToStore> job;
        Done done;
    };
    struct Stored {
        StoreOutcome outcome;
        Done done;
    };
    void run();
    void deliver();

    fileio::TemporaryFileRecord *const m_record;
    QObject m_receiver; // lives on the owner's thread; delivery calls go through it
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Queued> m_queue;
    std::deque<Stored> m_stored;
    bool m_stopping = false;
    bool m_finished = false;
    std::thread m_thread;
};

} // namespace qb::serve
