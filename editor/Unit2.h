#pragma once
// The editor thread: one per received file. It runs the account's editor on the
// temporary file and waits for it, has the main thread send the edited file back,
// then deletes the temporary file and ends.
#include <QByteArray>
#include <QString>

class SpawnEditor {
public:
    // The thread runs only once Start() is called; the fields are set before that.
    explicit SpawnEditor(bool createSuspended = true);

    QString TempFileName;
    QString EditorPath;
    QByteArray RemoteFileName;

    // Runs the thread body on a detached thread; the object deletes itself at its end.
    // Raises std::system_error when no thread can be made; the object is then still
    // the caller's.
    void Start();

    // Editor threads started and not yet ended, in the whole program.
    static int runningCount();

    // Reads the edited file back and sends it on the main window's connection. Main
    // thread only. Raises what the send raises.
    void PushFileBack();

private:
    ~SpawnEditor() = default;
    friend void StartEditorThread(const QString &, const QByteArray &);
    void Execute();

    // Set by PushFileBack when the edit could not be delivered and must stay on disk.
    bool m_keepFile = false;
};

// Hands a complete file to a new editor thread with the editor of the selected account
// (none selected: an empty editor, which behaves as one that can't be started).
void StartEditorThread(const QString &tempFileName, const QByteArray &remoteFileName);
