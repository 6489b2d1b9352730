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
// What belongs to one server stays with it:
//  - Disconnect while the attempt is pending cancels it: nothing is sent on it;
//  - the log-in goes out with the account the connection was opened for;
//  - a file that its connection ends before it is complete is kept and named in the
//    log; the next connection starts with no file half received;
//  - an edit goes back only on a connection of the account (host, port, user) that
//    the file came from: on the same connection, or on a later one to that account.
//    Otherwise it is kept, with a line that names it and says where.
// Editors run at most kMaxRunningEditors at a time; further files wait their turn in
// the order they came.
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
#include "session/editor_run.h"
#include "session/known_servers.h"
#include "session/received_file_store.h"
#include "session/sent_copies.h"
#include "session/server_account.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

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
    QByteArray privateFolder = {};                 // the folder it came in, to go with it; or empty
    std::optional<FileFingerprint> asWritten = {}; // as the receiver wrote it, when known
};

// How far the file being received has come.
struct ReceivingProgress {
    QByteArray remoteName; // the server's name for it, as the header gave it
    qint64 linesArrived = 0;
    qint32 linesAnnounced = 0;
};

class ClientSession : public QObject {
    Q_OBJECT
public:
    // Editors running at once; further received files wait for one to end.
    static constexpr int kMaxRunningEditors = 16;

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
    void keepSentCopiesIn(const QByteArray &directory);
    // Where the fingerprints of trusted TLS servers are remembered; without a file,
    // none is, and every TLS server no CA vouches for is asked about.
    void rememberServersIn(const QString &knownServersFile) { m_knownServers.emplace(knownServersFile); }
    // Asks whether to trust a TLS server seen for the first time; without it, no
    // such server is trusted.
    void setServerQuestion(AskUser ask) { m_askUser = std::move(ask); }
    // How long held bytes that make a whole header wait for more (tests shorten it).
    void setHeaderQuietTime(int milliseconds) { m_quietTimer.setInterval(milliseconds); }

    // Locks the controls and opens the connection to the selected account (nothing
    // at all without one). Raises ConvertError for a port that is not a number, with
    // the controls left locked; SocketError for what the socket reports at once.
    void connectSelected();
    // Closes an active connection (logging "Trying to disconnect..." and, from the
    // close, "Connection closed."), or cancels an attempt still pending (no line), and
    // unlocks the controls in every case.
    void disconnect();

    bool connected() const;
    bool controlsLocked() const { return m_locked; }
    // The account of the open connection; nothing while none is open.
    const std::optional<ServerAccount> &connectionAccount() const { return m_connectionAccount; }

    // The server's names of the files open in an editor or waiting for one, in the
    // order they came.
    QList<QByteArray> filesInEditors() const;
    // The file being received, and how far it has come; nothing between files. Cheap
    // enough to be asked a few times a second while a file comes in.
    std::optional<ReceivingProgress> fileBeingReceived() const;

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

private:
    // One received file on its way through an editor.
    struct Edit {
        quint64 id = 0;
        ReceivedFile file;
        QString editor;
    };

    void setControlsLocked(bool locked);
    void onServerPresented(const TlsServerInfo &server);
    void onConnected();
    void onDisconnected();
    void onConnectionLost();
    void onDataArrived();
    void endReceiving();
    void carryOut(const ReceiverStep &step);
    void queueEdit(const QByteArray &tempPath, const QByteArray &privateFolder, const QByteArray &remoteFileName,
                   const std::optional<FileFingerprint> &asWritten);
    void startWaitingEdits();
    bool finishEdit(quint64 id, const EditorOutcome &outcome);
    bool keepSentCopy(const ReceivedFile &file, const QByteArray &body);

    SelectedAccount m_selectedAccount;
    ClientSocket *m_socket;
    // The account Connect was pressed for, and the one the open connection logged in as.
    std::optional<Account> m_connectingAccount;
    quint16 m_connectingPort = 0;
    std::optional<ServerAccount> m_connectionAccount;
    std::optional<KnownServers> m_knownServers;
    AskUser m_askUser;
    QString m_encryptionLine; // the log line of a trusted TLS server, for its connection
    FileReceiver m_receiver;
    ReceivedFileStore m_store;
    quint64 m_streamsEnded = 0; // counts endReceiving(), so a step can tell it happened
    qint64 m_storedBytes = 0;   // of the file being received
    char m_storedLastByte = 0;
    QTimer m_quietTimer;
    QTimer m_sentCopiesPruneTimer;
    std::unique_ptr<SentCopies> m_sentCopies;
    std::vector<Edit> m_runningEdits; // at most kMaxRunningEditors
    std::deque<Edit> m_waitingEdits;
    quint64 m_lastEditId = 0;
    bool m_locked = false;
};

} // namespace qb
