#pragma once
// One client's connection to its server: connecting, logging in, disconnecting, the
// file receiver fed from the connection, and an editor run for every file received.
//
// The session keeps no widgets. It reports every log line and whether the controls
// that follow the connection are locked (account list and Connect disabled,
// Disconnect enabled) as signals, and asks for the selected account through a
// callback each time it needs one: the host and port when it connects, the user and
// password when the connection comes up, the editor when a file is complete.
//
// Error rule: like every handler of the client, connectSelected() and disconnect()
// raise PlatformError for what the platform reports (a port that is not a number, a
// socket error), and the caller's guard (qb::guarded) shows it. The socket's
// notifications are handled inside guards of the session's own.
#include "accounts/account.h"
#include "protocol/file_receiver.h"
#include "session/editor_run.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qb {

class ClientSocket;
enum class SocketErrorEvent;

class ClientSession : public QObject {
    Q_OBJECT
public:
    // The account that is selected right now: a value only when exactly one is.
    using SelectedAccount = std::function<std::optional<Account>()>;

    // Received files go to `tempDirectory`, a path in file-system bytes.
    ClientSession(QByteArray tempDirectory, SelectedAccount selectedAccount, QObject *parent = nullptr);
    // An open connection closes without a notification: nothing more is logged or sent.
    ~ClientSession() override;

    // Locks the controls and opens the connection to the selected account (nothing
    // at all without one). Raises ConvertError for a port that is not a number, with
    // the controls left locked; SocketError for what the socket reports at once.
    void connectSelected();
    // Closes an active connection (logging "Trying to disconnect..." and, from the
    // close, "Connection closed.") and unlocks the controls in every case.
    void disconnect();

    bool connected() const;
    bool controlsLocked() const { return m_locked; }

    // Sends the edited file at `tempPath` (file-system bytes) back on the connection
    // that is open now, and logs what became of it. Main thread only; called by
    // editor runs through the event loop, with how their editor ended. Returns true
    // when the temporary file has done its work and may be deleted, false when it
    // must stay: it holds an edit that was not delivered, or an editor may still have
    // it open. Every file kept gets one line of the log that says why and where.
    bool pushFileBack(const QByteArray &tempPath, const QByteArray &remoteFileName,
                      const EditorOutcome &outcome = {});

signals:
    void logLine(const QString &text);
    // Emitted at every change of the controls' state, and each time the state is set
    // again (the controls are set in this order: list, Connect, Disconnect).
    void controlsLockedChanged(bool locked);

private:
    void setControlsLocked(bool locked);
    void onConnected();
    void onDisconnected();
    void onDataArrived();
    void carryOut(const ReceiverStep &step);
    void startEditorRun(const QByteArray &tempPath, const QByteArray &remoteFileName);

    SelectedAccount m_selectedAccount;
    ClientSocket *m_socket;
    // The receiver's state lives as long as the session, across connections.
    FileReceiver m_receiver;
    bool m_locked = false;
};

} // namespace qb
