#pragma once
// One client's connection to its server: connecting, logging in, disconnecting, the
// file receiver fed from the connection, and an editor run for every file received.
//
// The session keeps no widgets. It reports every log line and whether the controls
// that follow the connection are locked (account list and Connect disabled,
// Disconnect enabled) as signals, and asks for the selected account through a
// callback: when Connect is pressed (the account is then the connection's, whatever
// is selected later) and when a file is complete (its editor).
//
// What belongs to one server stays with it (the edits through the edit queue,
// edit_queue.h):
//  - Disconnect while the attempt is pending cancels it: nothing is sent on it;
//  - the log-in goes out with the account the connection was opened for;
//  - a file that its connection ends before it is complete is kept and named in the
//    log; the next connection starts with no file half received;
//  - an edit goes back only on a connection of the account (host, port, user,
//    transport and TLS certificate: server_account.h) that the file came from: on
//    the same connection, or on a later one to that account. Otherwise it is kept,
//    with a line that names it and says where.
//
// An account with a secure connection speaks TLS: the log-in goes out only once the
// server is trusted (known_servers.h): a CA vouches for it, or its fingerprint is the
// one remembered for its host and port, or the user accepts it at the first
// connection (a question through the callback, then remembered). A fingerprint other
// than the one remembered is refused with an error that names both.
//
// Error rule: like every handler of the client, connectSelected() and disconnect()
// raise PlatformError for what the platform reports (a port that is not a number, a
// socket error), and the caller's guard (qb::guarded) shows it. The socket's
// notifications are handled inside guards of the session's own.
#include "accounts/account.h"
#include "protocol/file_receiver.h"
#include "platform/client_socket.h"
#include "session/edit_queue.h"
#include "session/known_servers.h"
#include "session/received_file_store.h"
#include "session/server_account.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

namespace qb {

// How far the file being received has come.
struct ReceivingProgress {
    QByteArray remoteName; // the server's name for it, as the header gave it
    qint64 linesArrived = 0;
    qint32 linesAnnounced = 0;
};

class ClientSession : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRunningEditors = EditQueue::kMaxRunningEditors;
    // The longest pause between two tries to connect again.
    static constexpr int kLongestReconnectDelaySeconds = 60;

    // The account that is selected right now: a value only when exactly one is.
    using SelectedAccount = std::function<std::optional<Account>()>;
    // Asks the user a yes-or-no question; true for yes.
    using AskUser = std::function<bool(const QString &question)>;

    // Received files go to `tempDirectory`, a path in file-system bytes.
    ClientSession(QByteArray tempDirectory, SelectedAccount selectedAccount, QObject *parent = nullptr);
    // An open connection closes without a notification: nothing more is logged or sent.
    ~ClientSession() override;

    // Keeps a copy of every edit sent in `directory` (see SentCopies); without one,
    // no copies are kept. Prunes the old copies there at once and then every hour,
    // off this thread.
    void keepSentCopiesIn(const QByteArray &directory) { m_edits.keepSentCopiesIn(directory); }
    // Keeps every edit in the outbox `directory` until its server has it (see
    // EditQueue::useOutbox()); takes over what earlier runs left there.
    void useOutbox(const QByteArray &directory) { m_edits.useOutbox(directory); }
    // Where the fingerprints of trusted TLS servers are remembered; without a file,
    // none is, and every TLS server no CA vouches for is asked about.
    void rememberServersIn(const QString &knownServersFile) { m_knownServers.emplace(knownServersFile); }
    // Asks whether to trust a TLS server seen for the first time; without it, no
    // such server is trusted.
    void setServerQuestion(AskUser ask) { m_askUser = std::move(ask); }
    // How long held bytes that make a whole header wait for more (tests shorten it).
    void setHeaderQuietTime(int milliseconds) { m_quietTimer.setInterval(milliseconds); }

    // Locks the controls and opens the connection to the selected account (nothing
    // at all without one). Raises ConvertError for a port that is not a number or is
    // outside 0 to 65535, with the controls left locked; SocketError for what the
    // socket reports at once.
    void connectSelected();
    // Closes an active connection (logging "Trying to disconnect..." and, from the
    // close, "Connection closed."), or cancels an attempt still pending (no line), and
    // unlocks the controls in every case.
    void disconnect();

    bool connected() const;
    // The controls are locked, but no attempt is under way and no connection usable:
    // after a refused or failed attempt, a port that is not a number, a reset. Only
    // Disconnect gets out of it. As stalledChanged() announced it: the state settles
    // once the handler that changed it is over, so a moment in the middle of one (the
    // controls locked before the attempt starts, or not yet freed after a close) never
    // reads as stalled.
    bool stalled() const { return m_stalled; }
    // The account of the open connection; nothing while none is open.
    const std::optional<ServerAccount> &connectionAccount() const { return m_connectionAccount; }
    // While Quillbox waits to connect again after a drop: the seconds until the next
    // try, and the host it goes to.
    std::optional<int> secondsUntilReconnect() const;
    QString reconnectHost() const;

    // The edits of the files received, on their way through an editor and back.
    EditQueue &edits() { return m_edits; }
    // The server's names of the files open in an editor and then of those waiting
    // for one, in the order they came.
    QList<QByteArray> filesInEditors() const { return m_edits.filesInEditors(); }
    // How many of those wait for an editor (the last ones of filesInEditors()).
    qsizetype filesWaitingForEditor() const { return m_edits.filesWaitingForEditor(); }
    // The file being received, and how far it has come; nothing between files. Cheap
    // enough to be asked a few times a second while a file comes in.
    std::optional<ReceivingProgress> fileBeingReceived() const;

signals:
    void logLine(const QString &text);
    // Emitted at every change of the controls' state, and each time the state is set
    // again (the controls are set in this order: list, Connect, Disconnect).
    void controlsLockedChanged(bool locked);
    // The files open in an editor or waiting for one changed.
    void filesInEditorsChanged();
    // A file began to be received, or ended (complete or not). Its lines arriving
    // emit nothing: fileBeingReceived() says how far it has come.
    void receivingChanged();
    // A connection came up, or the open one closed (see connected()).
    void connectedChanged();
    // stalled() changed; announced from the event loop once the change has settled.
    void stalledChanged();
    // Trying to connect again began, ended, or came a second nearer its next try.
    void reconnectingChanged();

private:
    void setControlsLocked(bool locked);
    // Logs a line of ours about an error that is about to be shown in the error box.
    void logAfterTheBox(const QString &line);
    bool stalledNow() const;
    void checkStallLater();
    void onSocketError(SocketErrorEvent event, int code);
    // Opens the connection to `account` (the host and port set, the log-in to come).
    void openConnection(const Account &account);
    // Connecting again after a drop, with a growing pause between tries.
    void startReconnecting();
    void scheduleReconnect();
    void tryReconnect();
    void reconnectFailed(const QString &why);
    // Ends the tries; `say` logs that it did, when there were any.
    void stopReconnecting(bool say);
    void onServerPresented(const TlsServerInfo &server);
    void onConnected();
    void onDisconnected();
    void onConnectionLost();
    void onDataArrived();
    void endReceiving();
    void carryOut(const ReceiverStep &step);
    // The file in the store ends before all its lines came: it stays, with a line.
    void nameIncompleteFile(qint64 linesArrived, qint32 linesAnnounced);
    void queueEdit(const QByteArray &tempPath, const QByteArray &privateFolder, const QByteArray &remoteFileName,
                   const std::optional<FileFingerprint> &asWritten);

    SelectedAccount m_selectedAccount;
    ClientSocket *m_socket;
    // The account Connect was pressed for, and the one the open connection logged in as.
    std::optional<Account> m_connectingAccount;
    quint16 m_connectingPort = 0;
    std::optional<ServerAccount> m_connectionAccount;
    std::optional<KnownServers> m_knownServers;
    AskUser m_askUser;
    QString m_encryptionLine;           // the log line of a trusted TLS server, for its connection
    QByteArray m_connectingFingerprint; // of the trusted TLS server, for its connection
    // What a plain connection brought so far while it is all the beginning of
    // quillbox-serve's TLS-only answer; nothing once it can't be.
    std::optional<QByteArray> m_tlsOnlyWatch;
    // ... and while it is all the beginning of quillbox-serve's refusal of the log-in.
    std::optional<QByteArray> m_refusalWatch;
    // The open connection speaks quillbox/2: the server answers every file return.
    bool m_answersReturns = false;
    FileReceiver m_receiver;
    ReceivedFileStore m_store;
    // The server's name of the file being stored; nothing once it is complete or named
    // as incomplete.
    std::optional<QByteArray> m_fileInStore;
    quint64 m_streamsEnded = 0; // counts endReceiving(), so a step can tell it happened
    qint64 m_storedBytes = 0;   // of the file being received
    char m_storedLastByte = 0;
    quint64 m_connectionNumber = 0; // counts the connections that came up
    // The account of the last connection established, while it has the setting to
    // connect again; the port it connected to.
    std::optional<Account> m_reconnectAccount;
    quint16 m_reconnectPort = 0;
    // Tries since the last connection that lasted: one that drops within
    // kLongestReconnectDelaySeconds counts as a try that failed, so a server that
    // drops every connection at once is not logged in to once a second.
    int m_reconnectAttempts = 0;
    QElapsedTimer m_connectedSince;
    bool m_tryPending = false;  // a try to connect again is under way
    bool m_userClosing = false; // the user's Disconnect is closing the connection
    QTimer m_reconnectTimer;
    QTimer m_countdownTimer;
    QTimer m_quietTimer;
    EditQueue m_edits;
    bool m_locked = false;
    bool m_stalled = false; // as last announced
    bool m_stallCheckQueued = false;
};

} // namespace qb
