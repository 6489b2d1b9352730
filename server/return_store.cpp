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

} // namespace

StoreOutcome storeReturn(const ReturnToStore &job)
{
    using Kind = StoreOutcome::Kind;
    const QByteArray name = printable(job.name);
    const QByteArray received = "Received " + name + " (" + lines(job.lines) + ")";
    if (job.pushed && contentHash(job.body) == job.pushed->hash) {
        // Whatever happened to the file since, this return holds no edit to keep.
        return {Kind::Unchanged, received + ", unchanged; nothing to write"};
    }

    QByteArray why;
    if (!job.wasOut) {
        // Nothing says what the edit was made on: unless it is the file as it is, it
        // can only go beside it.
        const Result<SnapshotRead> current = readServedFile(job.path);
        if (current && current->snapshot.hash == contentHash(job.body))
            return {Kind::Unchanged, received + ", the same as the file; nothing to write"};
        why = " was not out with \"" + printable(job.user)
            + "\" (its push was forgotten, or the server's record of it was lost)";
    } else if (!job.pushed) {
        why = " came back before the whole of it was pushed " + job.pushedWhere;
    } else {
        const DiskState disk = compareWithDisk(job.path, *job.pushed);
        struct stat info {};
        if (disk == DiskState::AsSnapshot && lstat(job.path.constData(), &info) == 0 && !(info.st_mode & S_IWUSR)) {
            why = " was made read-only since it was pushed " + job.pushedWhere;
        } else if (disk == DiskState::AsSnapshot) {
            if (const Result<> replaced = replaceFile(job.path, job.body))
                return {Kind::Replaced, received};
            else
                return {Kind::Failed, "Could not replace " + name + ": " + replaced.reason()};
        } else {
            why = (disk == DiskState::Changed ? " changed" : " is no longer a regular file")
                + (" since it was pushed " + job.pushedWhere);
        }
    }

    const QByteArray what = "Conflict: " + name + why;
    const Result<QByteArray> kept = keepBeside(job.path, job.body, job.stamp);
    if (kept)
        return {Kind::KeptBeside,
                what + "; its return (" + lines(job.lines) + ") is kept beside it as " + printable(*kept, 512)};
    return {Kind::Failed,
            what + ", and its return (" + lines(job.lines) + ") could not be kept beside it: " + kept.reason()};
}

ReturnWriter::ReturnWriter()
    : m_thread([this] { run(); })
{
}

ReturnWriter::~ReturnWriter()
{
    finish();
}

void ReturnWriter::submit(std::shared_ptr<const ReturnToStore> job, Done done)
{
    if (m_finished) {
        done(storeReturn(*job));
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
            if (m_queue.empty())
                return; // stopping, and everything is stored
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        StoreOutcome outcome = storeReturn(*next.job);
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
        stored.swap(m_stored);
    }
    for (Stored &each : stored)
        each.done(each.outcome);
}

} // namespace qb::serve
