#pragma once
// One editor run per received file, on a thread of its own: it runs the account's
// editor on the temporary file and waits for it, hands the push-back to the thread of
// a context object and waits for it there, then deletes the temporary file (when the
// push-back says it may go) and ends.
//
// Error rule: the push-back says whether the file may go; when it raises instead, or
// never runs because its context is gone, the run ends and keeps the file.
#include "platform/mailbox.h"
#include "session/file_fingerprint.h"
#include "session/process_identity.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qb {

// An editor that ends this soon after its start, leaving the file as it was, most
// likely handed the file to a program already running (an editor started without
// its wait option) and is not done with it.
inline constexpr std::chrono::milliseconds kQuickEditorReturn{1000};

// How the editor of one run ended, as far as the return of its file is concerned.
struct EditorOutcome {
    enum class Kind {
        Ended,          // the file goes back as the editor left it
        CouldNotStart,  // no editor ran (`reason` says why); the file goes back as it came
        ReturnedAtOnce, // ended within kQuickEditorReturn and left the file as it was;
                        // `reason` says how to make it wait, when that is known
        Failed,         // ended with a status other than 0 (`status`) or by a signal
                        // (`signal`); `reason` is the first line of its error output.
                        // The file goes back as the editor left it.
    };
    Kind kind = Kind::Ended;
    QString editor; // the editor text as the account holds it, as shown
    QString reason;
    int status = 0;
    int signal = 0;
};

class EditorRun {
public:
    // Sends the edited file back, on the context's thread; returns whether the
    // temporary file may be deleted.
    using PushBack = std::function<bool(const EditorOutcome &)>;
    // Told the editor's process once it runs, on the context's thread (not at all
    // when the context is gone by then).
    using Started = std::function<void(const ProcessIdentity &editor)>;

    // Starts a detached thread that runs `editor` on the file at `tempPath`
    // (file-system bytes). When the editor has ended, `pushBack` runs on the thread of
    // `context` if the context still exists then; otherwise the file is kept. A file
    // deleted takes `folder` with it, when one is given (the private folder it came
    // in). `asWritten`, the file's fingerprint as it was written, spares reading it
    // before the editor starts (to tell a quick return that changed nothing). Raises
    // std::system_error when no thread can be made; nothing has run then.
    // `editor` is the account's text, in its bytes.
    static void start(QObject *context, const QByteArray &editor, const QByteArray &tempPath, PushBack pushBack,
                      const QByteArray &folder = {}, Started started = {},
                      const std::optional<FileFingerprint> &asWritten = {});

    // The name of each run's thread, as the system shows it.
    static constexpr char kThreadName[] = "editor run";

private:
    EditorRun(Mailbox context, QByteArray editor, QByteArray tempPath, PushBack pushBack, QByteArray folder,
              Started started, std::optional<FileFingerprint> asWritten);
    void execute();
    EditorOutcome runEditor() const;

    // How the push-back reaches the context's thread; it closes with the context.
    const Mailbox m_context;
    const QByteArray m_editor;
    const QByteArray m_tempPath;
    const PushBack m_pushBack;
    const QByteArray m_folder;
    const Started m_started;
    const std::optional<FileFingerprint> m_asWritten;
};

} // namespace qb
