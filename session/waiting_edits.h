#pragma once
// The edits in the outbox (outbox.h) as this Quillbox holds them: every edit that has
// not reached its server yet. An edit goes in when its editor ends, whether it can go
// out at once or not, and leaves only when its server has it: once the peer's TCP has
// acknowledged every byte of the connection it went out on (the protocol itself
// acknowledges nothing). An edit whose connection ends before that waits for the next
// one of its account, as does one whose editor ended while no such connection was
// open. Right after the log-in of a connection, the edits that wait for its account go
// out, oldest first.
//
// Files still with their editor are recorded at arrival, so that after a crash or a
// Quit the next start finds them: an edit whose editor has ended and whose file
// changed goes into the outbox, one whose editor still runs is watched until it ends,
// an unchanged one is cleaned up.
//
// On a connection whose server answers every return (quillbox/2), an edit sent leaves
// the outbox only when the server says it stored it, or kept it beside the file as a
// conflict copy; TCP's acknowledgement is not enough there. One the server holds
// waits for its STORED or KEPT (and goes again on the next connection, should this
// one end first); one the server did not take waits until the user sends it again.
//
// An edit too long for a file return waits and is never offered to a connection; the
// user saves a copy of it elsewhere, or discards it.
#include "session/outbox.h"
#include "session/received_file.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace qb {

class ProcessWatch;
class SentCopies;
struct PushBackText;

class WaitingEdits : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    // The folder of sent copies, or none; asked at each send.
    using SentCopiesNow = std::function<SentCopies *()>;

    // One edit in the outbox.
    struct Edit {
        QByteArray id;
        OutboxRecord record;
        quint64 sentOn = 0;    // the connection it went out on, until its peer has all of it
        bool inEditor = false; // opened again from the outbox: not sent meanwhile
        // Sent on a connection whose server answers returns: it leaves on the answer,
        // not on TCP's acknowledgement. With the SHA-256 of the body sent.
        bool answerAwaited = false;
        QByteArray sentHash = {};
        // No sent copy could be kept of it: once delivered, its file stays (a line
        // has named it).
        bool keepFileWhenDelivered = false;
    };

    // How often the acknowledgement of edits sent is looked at.
    static constexpr int kAcknowledgementPollMs = 50;

    // `self` is the Quillbox the records name as their holder (tests make it another).
    WaitingEdits(QByteArray directory, SendReturn send, CurrentConnection connection, SentCopiesNow sentCopies,
                 Clock now = {}, ProcessIdentity self = ownProcessIdentity(), QObject *parent = nullptr);
    ~WaitingEdits() override;

    const QByteArray &directory() const { return m_outbox.directory(); }
    QByteArray editPath(const QByteArray &id) const { return m_outbox.editPath(id); }

    // Takes over what Quillbox programs that are no longer running left in the
    // outbox: one line names each edit found. Done at the start and at each new
    // connection.
    void takeOverEarlierRuns();

    // Records a file at its arrival; its id, or empty when the record can't be
    // written (a line says so).
    QByteArray recordArrival(const ReceivedFile &file);
    // Its editor runs.
    void recordEditor(const QByteArray &id, const ProcessIdentity &editor);
    // The file's record goes: there is nothing of it left to deliver.
    void forget(const QByteArray &id);

    // Keeps the edit in `file.tempPath` in the outbox, waiting for `reason` (None:
    // about to go out), in place of the record `id` of its arrival (if any). Its new
    // id, or nothing with `error` set when the outbox can't take it.
    std::optional<QByteArray> keep(const QByteArray &id, const ReceivedFile &file, WaitReason reason, int &error);
    // Sends the kept edit `id` as `text` on the open connection, which the caller
    // found to be of its account. False when the send failed: the edit then waits
    // for the next connection, and a line says so.
    bool send(const QByteArray &id, const PushBackText &text);

    // What a server that answers returns said of one sent on the open connection.
    enum class Answer {
        Stored,     // the file holds it
        Kept,       // kept beside the file as a conflict copy
        Held,       // held until it can be stored
        Refused,    // not taken
        OtherBytes, // a STORED or KEPT that names other bytes than those sent
    };
    // The edit of `name` sent on the open connection with a body of `sentHash`: it
    // leaves the outbox (Stored, Kept), or waits, with `serverReason`. Its path in the
    // outbox while it stays there; nothing when it left, or was not found.
    std::optional<QByteArray> answered(const QByteArray &name, const QByteArray &sentHash, Answer answer,
                                       const QByteArray &serverReason = {});
    // A STORED or KEPT of bytes `hash` that answers no return sent on this connection
    // (one held on an earlier connection, stored now): an edit of `name` for its
    // account that waits with those very bytes has reached the server after all, and
    // leaves the outbox. Whether there was one.
    bool arrivedEarlier(const QByteArray &name, const QByteArray &hash);
    // The files of `account` that this Quillbox holds in an editor from the outbox or
    // from an earlier run: a server that answers returns is told not to push them again.
    QList<QByteArray> openInEditorsFor(const ServerAccount &account) const;

    // A connection has logged in: the edits that wait for its account go out.
    void connectionUp();
    // The connection ended; whether its peer had every byte sent on it by then.
    void connectionEnded(bool allAcknowledged);

    // Oldest first.
    const std::vector<Edit> &edits() const { return m_edits; }
    const Edit *find(const QByteArray &id) const;
    // Sent on a connection that answers returns, and not answered yet (a held one too).
    static bool awaitingAnswer(const Edit &edit) { return edit.sentOn != 0 && edit.answerAwaited; }
    // The edit can go out now: it waits (not too long, not in an editor) and the open
    // connection is of its account.
    bool canSendNow(const QByteArray &id) const;
    void sendNow(const QByteArray &id);
    // Removes the edit from the outbox for good.
    void discard(const QByteArray &id);
    // Copies the edit to `path` (replacing what is there); the system's reason when it
    // can't.
    std::optional<QString> saveCopy(const QByteArray &id, const QByteArray &path) const;
    // Runs `editor` on the edit in the outbox; it is not sent until the editor ends.
    void openInEditor(const QByteArray &id, const QByteArray &editor);

    // "14:02" for a time of today, "2026-12-15 14:02" for one before.
    QString shownTime(qint64 secondsSinceEpoch) const;

signals:
    void logLine(const QString &text);
    // An edit came, went, or changed its state.
    void changed();

private:
    Edit *findEdit(const QByteArray &id);
    void add(Edit edit);
    // Removes the edit from the outbox: its record, and its file unless `keepFile`.
    void drop(const QByteArray &id, bool keepFile = false);
    void setReason(Edit &edit, WaitReason reason, const QByteArray &serverReason = {});
    // Takes the record of a file that an earlier run left with its editor.
    void settleOpen(const QByteArray &id, OutboxRecord record);
    bool sendFromOutbox(const QByteArray &id);
    void checkAcknowledged();
    void delivered(quint64 connection);
    void keepSentCopy(const Edit &edit, const QByteArray &body);

    Outbox m_outbox;
    SendReturn m_send;
    CurrentConnection m_connection;
    SentCopiesNow m_sentCopies;
    Clock m_now;
    ProcessIdentity m_self;
    std::vector<Edit> m_edits;
    // Open files of earlier runs whose editor still runs, by id.
    struct Watched {
        ProcessWatch *watch;
        ServerAccount account;
        QByteArray remoteName;
    };
    std::map<QByteArray, Watched> m_watched;
    bool m_unreadableSaid = false;
    bool m_foreignSaid = false;
    QTimer m_acknowledgementTimer;
};

} // namespace qb
