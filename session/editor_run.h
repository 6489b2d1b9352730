#pragma once
// One editor run per received file, on a thread of its own: it runs the account's
// editor on the temporary file and waits for it, has the main thread send the edited
// file back through the session, then deletes the temporary file and ends.
//
// Error rule: the push-back runs on the main thread; an exception it raises (a send
// that fails) is carried back to the run, which then ends at once and keeps the file.
#include <QByteArray>
#include <QPointer>
#include <QString>

namespace qb {

class ClientSession;

class EditorRun {
public:
    // Starts a detached thread for one file. The push-back goes to `session` if it
    // still exists when the editor ends (otherwise the file is kept). Raises
    // std::system_error when no thread can be made; the file then stays as it is.
    static void start(ClientSession *session, const QString &editor, const QString &tempFileName,
                      const QByteArray &remoteFileName);

    // Editor runs started and not yet ended, in the whole program.
    static int runningCount();

private:
    EditorRun(ClientSession *session, QString editor, QString tempFileName, QByteArray remoteFileName);
    void execute();

    // Only read on the main thread (inside the handed-over push-back).
    QPointer<ClientSession> m_session;
    const QString m_editor;
    const QString m_tempFileName;
    const QByteArray m_remoteFileName;
};

} // namespace qb
