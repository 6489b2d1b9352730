#pragma once
// The edits of received files on their way through an editor and back: each file
// waits for an editor (at most kMaxRunningEditors run at once; further files wait
// their turn in the order they came), its editor runs on a thread of its own, and
// when it ends the file goes back on the connection the session has open then, when
// that is a connection of the account the file came from. Otherwise it is kept, with
// a line that names it and says where. Every edit sent is copied to the folder of
// sent copies, when there is one.
//
// The queue keeps no socket: the session gives it a function that sends a file
// return and one that tells the connection as it stands. It reports its log lines
// and changes of the files in editors as signals.
#include "session/editor_run.h"
#include "session/sent_copies.h"
#include "session/server_account.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qb {

// A complete file as the receiver handed it over, and the account it came from.
struct ReceivedFile {
    QByteArray tempPath;   // file-system bytes
    QByteArray remoteName; // the server's name for it, as the header gave it
    ServerAccount from;
    QByteArray privateFolder = {}; // the folder it came in, to go with it; or empty
};

class EditQueue : public QObject {
    Q_OBJECT
public:
    // Editors running at once; further received files wait for one to end.
    static constexpr int kMaxRunningEditors = 16;

    // The session's connection as an edit finds it when its editor ends.
    struct Connection {
        bool active = false;                  // open as far as the user is concerned
        bool usable = false;                  // bytes sent on it go out (false after a reset)
        std::optional<ServerAccount> account; // the account it logged in as
    };
    using CurrentConnection = std::function<Connection()>;
    // Sends a file return, whole, on the open connection. Raises SocketError when the
    // send fails; the connection has then been closed (and its close logged).
    using SendReturn = std::function<void(const QByteArray &fileReturn)>;

    EditQueue(SendReturn send, CurrentConnection connection, QObject *parent = nullptr);
    ~EditQueue() override;

    // Keeps a copy of every edit sent in `directory` (see SentCopies); without one,
    // no copies are kept. Prunes the old copies there.
    void keepSentCopiesIn(const QByteArray &directory);

    // Queues a received file for `editor` (an empty one behaves as an editor that
    // can't be started) and starts its editor when one is free.
    void add(ReceivedFile file, QString editor);

    // The server's names of the files open in an editor and then of those waiting
    // for one, in the order they came.
    QList<QByteArray> filesInEditors() const;
    // How many of those wait for an editor (the last ones of filesInEditors()).
    qsizetype filesWaitingForEditor() const { return qsizetype(m_waiting.size()); }

    // Sends the edited file back on the connection that is open now, when it is a
    // connection of the account the file came from, and logs what became of it. Main
    // thread only; called by editor runs through the event loop, with how their editor
    // ended. Returns true when the temporary file has done its work and may be
    // deleted, false when it must stay: it holds an edit that was not delivered, or
    // an editor may still have it open. Every file kept gets one line of the log that
    // names it and says why and where.
    bool pushFileBack(const ReceivedFile &file, const EditorOutcome &outcome = {});

signals:
    void logLine(const QString &text);
    // The files open in an editor or waiting for one changed.
    void filesInEditorsChanged();

private:
    // One received file on its way through an editor.
    struct Edit {
        quint64 id = 0;
        ReceivedFile file;
        QString editor;
    };

    void startWaiting();
    bool finish(quint64 id, const EditorOutcome &outcome);
    bool keepSentCopy(const ReceivedFile &file, const QByteArray &body);

    SendReturn m_send;
    CurrentConnection m_connection;
    std::unique_ptr<SentCopies> m_sentCopies;
    std::vector<Edit> m_running; // at most kMaxRunningEditors
    std::deque<Edit> m_waiting;
    quint64 m_lastId = 0;
};

} // namespace qb
