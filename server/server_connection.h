#pragma once
// One client of the server: its socket, its session and its timers. Lives until the
// socket closes; then it tells its host (connection_host.h) and deletes itself.
#include "server/connection_host.h"
#include "server/serve_session.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <memory>

class QTcpSocket;

namespace qb::serve {

class PushStream;

class Connection : public QObject {
public:
    // Takes the socket over. `address` is the client's address as the admission
    // counts it; `peer` starts the client's log lines ("address:port"). The host
    // outlives the connection.
    Connection(ConnectionHost &host, const ConnectionSettings &settings, quint64 id, QTcpSocket *socket,
               QByteArray address, QByteArray peer, QObject *parent = nullptr);
    ~Connection() override;

    const QByteArray &address() const { return m_address; }

    // The answer of the log-in check the session asked for.
    void loginChecked(bool accepted);
    // Ends a connection that has not logged in, for one that needs its place.
    void closeToMakeRoom(const QByteArray &forWhat);
    // Ends a connection whose user is no longer in the password file.
    void closeForRemovedUser();
    bool loggedIn() const { return m_loggedIn; }
    // The return it handed over is stored (or held): go on reading.
    void storeDone(const ReturnAnswer &answer);
    // A return held earlier went somewhere (on this connection or a closed one).
    void answerLater(const ReturnAnswer &answer);
    const ServeSession &session() const { return m_session; }
    // The folder has new files, or room was made for a push that waited for a
    // descriptor: push the next file if the connection waits for one.
    void wake();

private:
    // `kind`: see ConnectionHost::logBeforeLogin().
    void log(const QByteArray &line, const QByteArray &kind = {});
    void readInput();
    void startTls();
    void run(SessionActions actions);
    void runActions(SessionActions actions);
    void armWake();
    void sendPush();
    qint64 pendingOutput() const;
    void send(const QByteArray &line);
    void closeWithLine(const QByteArray &line);
    void closeNow();
    void onDisconnected();
    void endSession();
    void finish();

    ConnectionHost &m_host;
    quint64 m_id;
    QTcpSocket *m_socket;
    QByteArray m_address; // the client's address, as the admission counts it
    ServeSession m_session;
    QByteArray m_peer;
    std::chrono::milliseconds m_loginTimeout;
    int m_connectionsPerUser;
    QTimer m_loginTimer;
    QTimer m_wakeTimer;                 // for what the session waits to do at a time (wakeAt())
    QTimer m_outputCheck;               // TLS: ends a connection whose output waits beyond any push's
    std::shared_ptr<PushStream> m_push; // being handed to the socket
    QByteArray m_waitingLines;          // status lines held back until the push is out
    // Where the TLS handshake of a --tls connection stands; Started for a plain one.
    enum class TlsStart { FirstByte, Started, RefusedPlain };
    TlsStart m_tls = TlsStart::Started;
    bool m_loggedIn = false;
    bool m_closing = false;      // no more input is looked at
    bool m_sessionEnded = false; // the session was told the connection is gone
    bool m_finished = false;     // the host was told it is gone
};

} // namespace qb::serve
