/*
 * Settles where each return goes and turns the result into a log line and a client answer. A job
 * travels from submit() through m_queue to run() on the worker thread, which calls storeReturn(),
 * puts the outcome in m_stored and posts deliver() to the owner's thread, where the callback runs.
 * m_mutex guards both queues and m_stopping. m_finished has no lock, so submit() and finish()
 * belong on the owner's thread.
 */
#include "server/return_store.h"

#include "server/file_store.h"
#include "server/log_text.h"

#include <QMetaObject>

#include <sys/stat.h>

namespace qb::serve {

namespace {

QByteArray lines(qint64 n)
{
    return QByteArray::number(n) + (n == 1 ? " line" : " lines");
}

// The system's part of a reason "<step>: <system's text>", as the client shows it.
QByteArray systemPart(const QByteArray &reason)
{
    // The last ": " is taken, so a step that itself contains one is cut off whole: "a: b: No space
    // left on device" gives "No space left on device".
    const qsizetype colon = reason.lastIndexOf(": ");
    return colon < 0 ? reason : reason.mid(colon + 2);
}

} // namespace

StoreOutcome storeReturn(const ReturnToStore &job, fileio::TemporaryFileRecord *record)
{
    using Kind = StoreOutcome::Kind;
    const QByteArray name = printable(job.name);
    const QByteArray received = "Received " + name + " (" + lines(job.lines) + ")";
    StoreOutcome outcome;
    outcome.hash = contentHash(job.body);
    // Fills the shared outcome and returns a copy, so hash, keptWhy, keptAs and failure must be
    // set before this is called.
    const auto done = [&](Kind kind, QByteArray line) {
        outcome.kind = kind;
        outcome.line = std::move(line);
        return outcome;
    };
    if (job.pushed && outcome.hash == job.pushed->hash) {
        // Whatever happened to the file since, this return holds no edit to keep.
        return done(Kind::Unchanged, received + ", unchanged; nothing to write");
    }

    QByteArray why;
    // Tested before job.pushed, which is also empty for a file that was not out; the other order
    // would report such a return as early.
    if (!job.wasOut) {
        // Nothing says what the edit was made on: unless it is the file as it is, it
        // can only go beside it.
        const Result<SnapshotRead> current = readServedFile(job.path);
        // A file that can't be read is no failure here: the return then goes beside it like any
        // other conflict.
        if (current && current->snapshot.hash == outcome.hash)
            return done(Kind::Unchanged, received + ", the same as the file; nothing to write");
        why = " was not out with \"" + printable(job.user)
            + "\" (its push was forgotten, or the server's record of it was lost)";
        outcome.keptWhy = ConflictWhy::kNotOut;
    } else if (!job.pushed) {
        why = " came back before the whole of it was pushed " + job.pushedWhere;
        outcome.keptWhy = ConflictWhy::kEarly;
    } else {
        const DiskState disk = compareWithDisk(job.path, *job.pushed);
        struct stat info {};
        // The bytes can still match after a chmod, so the owner's write bit is looked at
        // separately. If lstat() fails, the replacement below is tried and reports its own error.
        if (disk == DiskState::AsSnapshot && lstat(job.path.constData(), &info) == 0 && !(info.st_mode & S_IWUSR)) {
            why = " was made read-only since it was pushed " + job.pushedWhere;
            outcome.keptWhy = ConflictWhy::kReadOnly;
        } else if (disk == DiskState::AsSnapshot) {
            const Result<> replaced = replaceFile(job.path, job.body, std::nullopt, record);
            if (replaced)
                return done(Kind::Replaced, received);
            // A failed replacement does not fall through to a conflict file: the outcome is
            // Failed, which answerOf() turns into Held.
            outcome.failure = systemPart(replaced.reason());
            return done(Kind::Failed, "Could not replace " + name + ": " + replaced.reason());
        } else {
            why = (disk == DiskState::Changed ? " changed" : " is no longer a regular file")
                + (" since it was pushed " + job.pushedWhere);
            outcome.keptWhy = disk == DiskState::Changed ? ConflictWhy::kChanged : ConflictWhy::kGone;
        }
    }

    // For a changed a.txt the finished line starts "Conflict: a.txt changed since it was pushed on
    // this connection".
    const QByteArray what = "Conflict: " + name + why;
    const Result<QByteArray> kept = keepBeside(job.path, job.body, job.stamp, record);
    if (kept) {
        outcome.keptAs = *kept;
        return done(Kind::KeptBeside,
                    what + "; its return (" + lines(job.lines) + ") is kept beside it as " + printable(*kept, 512));
    }
    outcome.failure = systemPart(kept.reason());
    return done(Kind::Failed,
                what + ", and its return (" + lines(job.lines) + ") could not be kept beside it: " + kept.reason());
}

ReturnAnswer answerOf(const ReturnToStore &job, const StoreOutcome &outcome)
{
    ReturnAnswer answer;
    answer.name = job.name;
    answer.hash = outcome.hash;
    switch (outcome.kind) {
    case StoreOutcome::Kind::Unchanged:
    case StoreOutcome::Kind::Replaced:
        answer.kind = ReturnAnswer::Kind::Stored;
        break;
    case StoreOutcome::Kind::KeptBeside:
        answer.kind = ReturnAnswer::Kind::Kept;
        answer.keptAs = outcome.keptAs;
        answer.reason = outcome.keptWhy;
        break;
    case StoreOutcome::Kind::Failed:
        answer.kind = ReturnAnswer::Kind::Held;
        answer.reason = outcome.failure;
        break;
    }
    return answer;
}

// m_thread is declared last, so the mutex, queues and flags exist before run() first touches them.
ReturnWriter::ReturnWriter(fileio::TemporaryFileRecord *record)
    : m_record(record),
      m_thread([this] { run(); })
{
}

// Destroying a std::thread that is still joinable ends the process, so the join in finish() must
// come first. Callbacks may therefore run inside this destructor.
ReturnWriter::~ReturnWriter()
{
    finish();
}

void ReturnWriter::submit(std::shared_ptr<const ReturnToStore> job, Done done)
{
    // With the worker gone, the callback runs before submit() returns.
    if (m_finished) {
        done(storeReturn(*job, m_record));
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back({std::move(job), std::move(done)});
    }
    m_wake.notify_one();
}

void ReturnWriter::finish()
{
    if (m_finished)
        return;
    {
        const std::lock_guard lock(m_mutex);
        // Set under the lock, so it can't slip in between the worker's test and its sleep, which
        // would lose the wake-up and hang join().
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    m_finished = true;
    deliver();
}

void ReturnWriter::run()
{
    for (;;) {
        Queued next;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
            // Stopping alone doesn't end the loop: the queue is emptied first.
            if (m_queue.empty())
                return; // stopping, and everything is stored
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // No lock is held while the disk is busy, so submit() doesn't wait for it.
        StoreOutcome outcome = storeReturn(*next.job, m_record);
        {
            const std::lock_guard lock(m_mutex);
            m_stored.push_back({std::move(outcome), std::move(next.done)});
        }
        QMetaObject::invokeMethod(
            &m_receiver, [this] { deliver(); }, Qt::QueuedConnection);
    }
}

void ReturnWriter::deliver()
{
    std::deque<Stored> stored;
    {
        const std::lock_guard lock(m_mutex);
        // Callbacks run on the swapped-out list without the lock, so one may call submit(). A
        // posted call that comes after its outcome was already delivered finds the list empty.
        stored.swap(m_stored);
    }
    for (Stored &each : stored)
        each.done(each.outcome);
}

} // namespace qb::serve
