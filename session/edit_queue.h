#pragma once
// The edits of received files on their way through an editor and back: each file
// waits for an editor (at most kMaxRunningEditors run at once; further files wait
// their turn in the order they came), its editor runs on a thread of its own, and
// when it ends the file goes back on the connection the session has open then, when
// that is a connection of the account the file came from. Otherwise it is kept, with
// a line that names it and says where. Every edit sent is copied to the folder of
// sent copies, when there is one.
//
// With an outbox (useOutbox()), every file is recorded at its arrival and every edit
// goes into the outbox when its editor ends, and leaves it only once its server has
// it (waiting_edits.h): an edit that can't go out now goes on the next connection of
// its account instead of staying behind in the temporary folder.
//
// A server that answers every return (quillbox/2) says what became of each: the
// queue matches each answer to its return by name and by the SHA-256 of the body sent
// (return_ledger.h), says it in the log, and with an outbox lets the edit go only
// once it is stored or kept as a conflict copy.
//
// The queue keeps no socket: the session gives it a function that sends a file
// return and one that tells the connection as it stands. It reports its log lines
// and changes of the files in editors as signals.
#include "session/editor_run.h"
#include "session/received_file.h"
#include "session/return_ledger.h"
#include "session/sent_copies.h"
#include "session/server_account.h"
#include "session/waiting_edits.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qb {

struct PushBackText;

class EditQueue : public QObject {
    Q_OBJECT
public:
    // Editors running at once; further received files wait for one to end.
    static constexpr int kMaxRunningEditors = 16;
    // Received files open in an editor or waiting for one, at most: each costs a
    // file in the temporary folder, a record in the outbox (written and synced on the
    // window thread) and a place in the queue, so a server that pushes without end
    // is refused more once this many are held. quillbox-serve has at most 256 files
    // out with a user.
    static constexpr int kMostFilesHeld = 1000;

    using Connection = ReturnConnection;

    EditQueue(SendReturn send, CurrentConnection connection, QObject *parent = nullptr);
    ~EditQueue() override;

    // Keeps a copy of every edit sent in `directory` (see SentCopies); without one,
    // no copies are kept. Prunes the old copies there at once and then every hour,
    // off this thread.
    void keepSentCopiesIn(const QByteArray &directory);
    // Keeps every edit in the outbox `directory` until its server has it, and takes
    // over what earlier runs left there. `now` and `self` as WaitingEdits takes them.
    void useOutbox(const QByteArray &directory, WaitingEdits::Clock now = {},
                   const ProcessIdentity &self = ownProcessIdentity());
    // The outbox, when there is one.
    WaitingEdits *waitingEdits() const { return m_waitingEdits.get(); }

    // A connection has logged in, or the open one ended (and whether its peer had
    // every byte sent on it by then).
    void connectionUp();
    void connectionEnded(bool allAcknowledged);

    // A line the server sent between files on a connection that answers returns,
    // without its LF (`cut`: only its beginning came).
    void answerArrived(QByteArrayView line, bool cut);
    // The names of the files of `account` open in an editor (from earlier connections,
    // the outbox, or an earlier run of Quillbox), each once: a server that answers
    // returns is told not to push them again.
    QList<QByteArray> filesHeldFor(const ServerAccount &account) const;

    // Queues a received file for `editor` (an empty one behaves as an editor that
    // can't be started) and starts its editor when one is free.
    void add(ReceivedFile file, QByteArray editor);

    // The server's names of the files open in an editor and then of those waiting
    // for one, in the order they came.
    QList<QByteArray> filesInEditors() const;
    // How many of those wait for an editor (the last ones of filesInEditors()).
    qsizetype filesWaitingForEditor() const { return qsizetype(m_waiting.size()); }
    // The editors started and not yet back: at most kMaxRunningEditors.
    int editorsRunning() const { return int(m_running.size()); }
    // As many files are open in an editor or waiting for one as may be: a further
    // received file is not to be taken.
    bool full() const { return qsizetype(m_running.size() + m_waiting.size()) >= m_mostFilesHeld; }
    // The most files held (kMostFilesHeld; tests make it smaller).
    void setMostFilesHeld(qsizetype most) { m_mostFilesHeld = most; }
    qsizetype mostFilesHeld() const { return m_mostFilesHeld; }
    // The names of those that came from `account`, in the same order.
    QList<QByteArray> filesInEditorsFrom(const ServerAccount &account) const;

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
        QByteArray editor;        // as the account holds it
        QByteArray recordId = {}; // its record in the outbox, if any
    };

    void startWaiting();
    bool finish(quint64 id, const EditorOutcome &outcome);
    bool pushBack(const ReceivedFile &file, const QByteArray &recordId, const EditorOutcome &outcome);
    // The push-back with an outbox, once the file has been read.
    bool pushIntoOutbox(const ReceivedFile &file, const QByteArray &recordId, const EditorOutcome &outcome,
                        const PushBackText &text, qint64 tooLongBytes);
    bool keepSentCopy(const ReceivedFile &file, const QByteArray &body);

    SendReturn m_send; // and keeps what went out in the ledger, where answers come
    CurrentConnection m_connection;
    ReturnLedger m_ledger;
    bool m_unreadableAnswerSaid = false; // on the open connection
    QTimer m_sentCopiesPruneTimer;
    std::unique_ptr<SentCopies> m_sentCopies;
    std::unique_ptr<WaitingEdits> m_waitingEdits;
    std::vector<Edit> m_running; // at most kMaxRunningEditors
    std::deque<Edit> m_waiting;
    quint64 m_lastId = 0;
    qsizetype m_mostFilesHeld = kMostFilesHeld;
};

} // namespace qb
