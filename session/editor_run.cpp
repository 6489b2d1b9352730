#include "session/editor_run.h"

#include "platform/eight_bit_text.h"
#include "session/editor_process.h"
#include "session/editor_wait_option.h"

#include <QMetaObject>

#include <atomic>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qb {

// Where a run hands its push-back over: a mailbox object, a child of the run's
// context, so that it goes with the context. The run's thread reaches it only through
// the channel, which the mailbox empties as it goes, under the lock that a post is
// made under: a post either lands before the mailbox goes (and is then dropped with
// it) or finds it gone.
struct PushBackChannel {
    std::mutex mutex;
    QObject *mailbox = nullptr;
};

namespace {

class Mailbox : public QObject {
public:
    Mailbox(QObject *context, std::shared_ptr<PushBackChannel> channel)
        : QObject(context),
          m_channel(std::move(channel))
    {
        m_channel->mailbox = this;
    }
    ~Mailbox() override
    {
        const std::lock_guard lock(m_channel->mutex);
        m_channel->mailbox = nullptr;
    }

private:
    std::shared_ptr<PushBackChannel> m_channel;
};

std::atomic<int> runningRuns{0};

} // namespace

EditorRun::EditorRun(std::shared_ptr<PushBackChannel> channel, QByteArray editor, QByteArray tempPath,
                     PushBack pushBack, QByteArray folder, Started started, std::optional<FileFingerprint> asWritten)
    : m_channel(std::move(channel)),
      m_editor(std::move(editor)),
      m_tempPath(std::move(tempPath)),
      m_pushBack(std::move(pushBack)),
      m_folder(std::move(folder)),
      m_started(std::move(started)),
      m_asWritten(std::move(asWritten))
{
}

void EditorRun::start(QObject *context, const QByteArray &editor, const QByteArray &tempPath, PushBack pushBack,
                      const QByteArray &folder, Started started, const std::optional<FileFingerprint> &asWritten)
{
    auto channel = std::make_shared<PushBackChannel>();
    auto *mailbox = new Mailbox(context, channel);
    auto run = std::unique_ptr<EditorRun>(
        new EditorRun(channel, editor, tempPath, std::move(pushBack), folder, std::move(started), asWritten));
    runningRuns.fetch_add(1);
    try {
        std::thread([run = run.get()] {
            run->execute();
            delete run;
            runningRuns.fetch_sub(1);
        }).detach();
    } catch (...) {
        runningRuns.fetch_sub(1);
        delete mailbox;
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
    // To tell afterwards whether the editor saved anything: the file as it was written
    // when it came, or else as it is read now, before the start.
    const std::optional<FileFingerprint> before = m_asWritten ? m_asWritten : readFingerprint(m_tempPath);
    const auto started = std::chrono::steady_clock::now();
    const EditorExit exit = runEditorAndWait(m_editor, m_tempPath, [this](pid_t pid) {
        if (!m_started)
            return;
        // Read at once: an editor that has already ended (a zombie until it is
        // waited for) has nothing to be watched, and gets no identity.
        const std::optional<ProcessIdentity> identity = processIdentity(pid);
        if (!identity)
            return;
        const std::lock_guard lock(m_channel->mutex);
        if (QObject *mailbox = m_channel->mailbox)
            QMetaObject::invokeMethod(
                mailbox, [started = m_started, editor = *identity] { started(editor); }, Qt::QueuedConnection);
    });
    const QString editor = shownText(m_editor);
    if (!exit.started)
        return {EditorOutcome::Kind::CouldNotStart, editor, exit.failure};
    // A failure says more than a quick return does (an editor that could not reach
    // its server, say).
    if (exit.status != 0 || exit.signal != 0)
        return {EditorOutcome::Kind::Failed, editor, firstErrorLine(exit.errorOutput, exit.errorOutputCut), exit.status,
                exit.signal};
    // A quick return that changed the file is an ordinary edit, however quick.
    const bool quick = std::chrono::steady_clock::now() - started < kQuickEditorReturn;
    if (quick && before && fileMatches(m_tempPath, *before))
        return {EditorOutcome::Kind::ReturnedAtOnce, editor, waitOptionAdvice(editor)};
    return {EditorOutcome::Kind::Ended, editor, {}};
}

void EditorRun::execute()
{
    const EditorOutcome outcome = runEditor();

    // The context's thread runs the push-back between two of its events, and the
    // mailbox goes with it. The file stays when the push-back says so, when it
    // raised, and when it never ran (the context is gone, or the event loop is: the
    // program is ending): the edit was not sent.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> mayGo = answer->get_future();
    bool posted = false;
    {
        const std::lock_guard lock(m_channel->mutex);
        if (QObject *mailbox = m_channel->mailbox) {
            QMetaObject::invokeMethod(
                mailbox,
                [mailbox, pushBack = m_pushBack, outcome, answer = std::move(answer)] {
                    bool result = false;
                    try {
                        result = pushBack(outcome);
                    } catch (...) {
                        result = false;
                    }
                    answer->set_value(result);
                    mailbox->deleteLater(); // its run is done with it
                },
                Qt::QueuedConnection);
            posted = true;
        }
    }
    bool deleteFile = false;
    if (posted) {
        try {
            deleteFile = mayGo.get();
        } catch (const std::future_error &) {
            deleteFile = false; // dropped with the mailbox before it ran
        }
    }
    if (deleteFile) {
        ::unlink(m_tempPath.constData());
        // Only when empty: whatever else an editor left there (a backup, a swap
        // file) stays with it.
        if (!m_folder.isEmpty())
            ::rmdir(m_folder.constData());
    }
}

} // namespace qb
