#pragma once
// One editor run per received file, on a thread of its own: it runs the account's
// editor on the temporary file and waits for it, has the main thread send the edited
// file back through the session, then deletes the temporary file and ends.
//
// Error rule: the push-back runs on the main thread and says whether the file may go;
// when it raises instead, the run ends at once and keeps the file.
#include <QByteArray>
#include <QPointer>
#include <QString>

#include <chrono>

namespace qb {

class ClientSession;

// An editor that ends this soon after its start, leaving the file as it was, most
// likely handed the file to a program already running (an editor started without
// its wait option) and is not done with it.
inline constexpr std::chrono::milliseconds kQuickEditorReturn{1000};

// How the editor of one run ended, as far as the return of its file is concerned.
struct EditorOutcome {
    enum class Kind {
        Ended,          // the file goes back as the editor left it
        CouldNotStart,  // no editor ran (`reason` says why); the file goes back as it came
        ReturnedAtOnce, // ended within kQuickEditorReturn and left the file as it was
    };
    Kind kind = Kind::Ended;
    QString editor; // the editor text as the account holds it
    QString reason;
};

class EditorRun {
public:
    // Starts a detached thread for the file at `tempPath` (file-system bytes). The
    // push-back goes to `session` if it still exists when the editor ends (otherwise
    // the file is kept). Raises std::system_error when no thread can be made; the file
    // then stays as it is.
    static void start(ClientSession *session, const QString &editor, const QByteArray &tempPath,
                      const QByteArray &remoteFileName);

    // Editor runs started and not yet ended, in the whole program.
    static int runningCount();

private:
    EditorRun(ClientSession *session, QString editor, QByteArray tempPath, QByteArray remoteFileName);
    void execute();
    EditorOutcome runEditor() const;

    // Only read on the main thread (inside the handed-over push-back).
    QPointer<ClientSession> m_session;
    const QString m_editor;
    const QByteArray m_tempPath;
    const QByteArray m_remoteFileName;
};

} // namespace qb
