#include "session/editor_run.h"

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "session/editor_process.h"

#include <QCoreApplication>
#include <QHashFunctions>
#include <QMetaObject>

#include <atomic>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qb {

namespace {

// The object that editor runs hand their push-backs to, which then check that their
// own context still exists. It belongs to the main thread and is never destroyed, so
// a run still waiting on its editor when the program ends never reaches a deleted
// object.
QObject *mainThreadContext()
{
    static QObject *context = [] {
        auto *object = new QObject;
        object->moveToThread(QCoreApplication::instance()->thread());
        return object;
    }();
    return context;
}

std::atomic<int> runningRuns{0};

// What saving a file changes: its size, its modification time or its bytes (kept as
// a hash, so that a large file costs no memory, and a fast one, as the editor waits
// for it to start).
struct FileFingerprint {
    qint64 size = 0;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanoseconds = 0;
    size_t contentHash = 0;

    friend bool operator==(const FileFingerprint &, const FileFingerprint &) = default;
};

// The fingerprint of the regular file at `path`; nothing when there is none or it
// can't be read. Opened as the push-back opens it: no link followed, no FIFO waited on.
std::optional<FileFingerprint> fingerprint(const QByteArray &path)
{
    const UniqueFd fd(fileio::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::optional<FileFingerprint> result;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) {
        // Whole chunks, so the same bytes always hash the same way.
        char chunk[16384];
        size_t hash = 0;
        qsizetype n = 0;
        while ((n = fileio::readFully(fd.get(), chunk, sizeof chunk)) > 0)
            hash = qHash(QByteArrayView(chunk, n), hash);
        if (n == 0)
            result = FileFingerprint{info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, hash};
    }
    return result;
}

} // namespace

EditorRun::EditorRun(QObject *context, QString editor, QByteArray tempPath, PushBack pushBack, QByteArray folder)
    : m_context(context), m_editor(std::move(editor)), m_tempPath(std::move(tempPath)),
      m_pushBack(std::move(pushBack)), m_folder(std::move(folder))
{
}

void EditorRun::start(QObject *context, const QString &editor, const QByteArray &tempPath, PushBack pushBack,
                      const QByteArray &folder)
{
    mainThreadContext(); // made on the main thread, before any run needs it
    auto run = std::unique_ptr<EditorRun>(new EditorRun(context, editor, tempPath, std::move(pushBack), folder));
    runningRuns.fetch_add(1);
    try {
        std::thread([run = run.get()] {
            run->execute();
            delete run;
            runningRuns.fetch_sub(1);
        }).detach();
    } catch (...) {
        runningRuns.fetch_sub(1);
        throw; // no thread took the run over; the file stays where it is
    }
    run.release();
}

int EditorRun::runningCount()
{
    return runningRuns.load();
}

EditorOutcome EditorRun::runEditor() const
{
    // Taken before the start, to tell afterwards whether the editor saved anything.
    const std::optional<FileFingerprint> before = fingerprint(m_tempPath);
    const auto started = std::chrono::steady_clock::now();
    const EditorExit exit = runEditorAndWait(m_editor, m_tempPath);
    if (!exit.started)
        return {EditorOutcome::Kind::CouldNotStart, m_editor, exit.failure};
    // A failure says more than a quick return does (an editor that could not reach
    // its server, say).
    if (exit.status != 0 || exit.signal != 0)
        return {EditorOutcome::Kind::Failed, m_editor, lastErrorLine(exit.errorOutput), exit.status, exit.signal};
    // A quick return that changed the file is an ordinary edit, however quick.
    const bool quick = std::chrono::steady_clock::now() - started < kQuickEditorReturn;
    if (quick && before && fingerprint(m_tempPath) == before)
        return {EditorOutcome::Kind::ReturnedAtOnce, m_editor, {}};
    return {EditorOutcome::Kind::Ended, m_editor, {}};
}

void EditorRun::execute()
{
    const EditorOutcome outcome = runEditor();

    // The main thread runs the push-back between two of its events. The file stays
    // when the push-back says so, when it raised, and when it never ran (the context
    // is gone, or the event loop is: the program is ending): the edit was not sent.
    bool deleteFile = false;
    QMetaObject::invokeMethod(
        mainThreadContext(),
        [this, &outcome, &deleteFile] {
            if (!m_context)
                return;
            try {
                deleteFile = m_pushBack(outcome);
            } catch (...) {
                deleteFile = false;
            }
        },
        Qt::BlockingQueuedConnection);
    if (deleteFile) {
        ::unlink(m_tempPath.constData());
        // Only when empty: whatever else an editor left there (a backup, a swap
        // file) stays with it.
        if (!m_folder.isEmpty())
            ::rmdir(m_folder.constData());
    }
}

} // namespace qb
