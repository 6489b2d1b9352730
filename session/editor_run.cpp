#include "session/editor_run.h"

#include "platform/eight_bit_text.h"
#include "session/editor_process.h"
#include "session/editor_wait_option.h"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <future>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qb {

EditorRun::EditorRun(Mailbox context, QByteArray editor, QByteArray tempPath, PushBack pushBack, QByteArray folder,
                     Started started, std::optional<FileFingerprint> asWritten)
    : m_context(std::move(context)),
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
    const Mailbox mailbox(context);
    auto run = std::unique_ptr<EditorRun>(
        new EditorRun(mailbox, editor, tempPath, std::move(pushBack), folder, std::move(started), asWritten));
    try {
        std::thread thread([run = run.get()] {
            run->execute();
            delete run;
        });
        // Named for whoever looks at the program's threads (ps -L, top -H, a debugger).
        ::pthread_setname_np(thread.native_handle(), kThreadName);
        thread.detach();
    } catch (...) {
        mailbox.close();
        throw; // no thread took the run over; the file stays where it is
    }
    run.release();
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
        m_context.post([started = m_started, editor = *identity] { started(editor); });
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

    // The context's thread runs the push-back between two of its events. The file
    // stays when the push-back says so, when it raised, and when it never ran (the
    // context is gone, or the event loop is: the program is ending): the edit was
    // not sent.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> mayGo = answer->get_future();
    const bool posted =
        m_context.post([context = m_context, pushBack = m_pushBack, outcome, answer = std::move(answer)] {
            bool result = false;
            try {
                result = pushBack(outcome);
            } catch (...) {
                result = false;
            }
            answer->set_value(result);
            context.close(); // its run is done with it
        });
    bool deleteFile = false;
    if (posted) {
        try {
            deleteFile = mayGo.get();
        } catch (const std::future_error &) {
            deleteFile = false; // dropped with the context before it ran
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
