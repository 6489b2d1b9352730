#pragma once
// A non-blocking TCP client with the notification contract the window relies on:
//  1. host() and port() are plain settings while inactive; the connection uses the
//     low 16 bits of port().
//  2. open() returns at once; the lookup and the connect run asynchronously and their
//     outcome arrives later as a notification.
//  3. active() is false until the connection is up; it turns true just before
//     connected() is emitted and false just before disconnected() is emitted.
//  4. close() on an active socket emits disconnected() before it returns; on an
//     inactive socket it does nothing.
//  5. disconnected() follows every close of a socket this object created: the user's
//     close, the peer's close, and a close after a failure.
//  6. sendText() on a socket that is not connected sends nothing and reports nothing.
//  7. A failure is first offered to errorOccurred() with the operation and an error
//     code; when the handler leaves the code non-zero a SocketError is raised.
// Signals are emitted synchronously; handlers connected to them run inside the
// socket's own guarded slot, so an error they raise reaches the error box.
//
// The failures and what follows each (codes are errno values, lookup codes those of
// getaddrinfo):
//  - empty host: errorOccurred(Lookup, EDESTADDRREQ), disconnected(), then
//    "No address specified", all inside open();
//  - lookup fails: errorOccurred(Lookup), disconnected(), then
//    "Windows socket error: <text> (<code>), on API 'ASync Lookup'";
//  - no socket can be made: "Can't create new socket", no notification;
//  - connect() fails at once for a reason other than those below: disconnected(), then
//    "Windows socket error: <text> (<code>), on API 'connect'";
//  - the attempt is refused, unreachable or times out (even when connect() says so at
//    once): errorOccurred(Connect), then "Asynchronous socket error <code>"; no
//    disconnected(), the socket stays inactive;
//  - a send or receive on the open connection fails: errorOccurred(Send / Receive),
//    disconnected(), then "Windows socket error: <text> (<code>), on API 'send' / 'recv'";
//  - the peer closes the connection: disconnected() alone, after every byte that
//    arrived before it has been offered through dataArrived();
//  - the peer resets the connection: after every byte that arrived before it has been
//    offered, connectionLost(), then errorOccurred(Disconnect, ECONNRESET), then
//    "Asynchronous socket error <code>". The socket stays active with nothing under
//    it (usable() is false, sendText() sends nothing) until close(), which emits
//    disconnected() as for any open connection.
//
// TLS (setTls(true) before open(); client_socket_tls.cpp, run by OpenSSL over the
// descriptor in tls_connection.cpp): once the TCP connection is up, a TLS handshake
// (1.2 or later) naming host(). It is part of the attempt,
// which stays pending (cancelAttempt() drops it without a notification) until the
// owner trusts the server; nothing is sent for the owner before that:
//  - the handshake completes: serverPresented() comes from the event loop with the
//    server's certificate fingerprint and whether a CA of the system's store vouches
//    for it and the host; the owner calls trustServer(), which makes the socket
//    active and emits connected() as for a plain connection, or cancelAttempt();
//  - the handshake fails, takes longer than kHandshakeTimeoutMs, or the server closes
//    the connection before it is trusted: errorOccurred(Connect, EPROTO), then
//    "No secure connection (TLS) to <host> port <port>: <why in plain words>"; no
//    disconnected(), the socket stays inactive, as after a refused attempt.
// Once connected, a TLS connection behaves as a plain one, a reset included; the
// server ending its TLS session (close_notify) is its close, whether or not the TCP
// connection goes with it. The handshake offers the application protocols of
// setTlsProtocols() (ALPN); negotiatedProtocol() says which one the server took.
//
// Every connection, plain or TLS, has TCP keep-alive and a user time-out
// (kDeadLinkWithinAMinute): a link that dies without a word ends the connection with
// ETIMEDOUT within about a minute, idle or not, as a failed receive (or send) does.
#include "base/tcp_keepalive.h"
#include "base/unique_fd.h"
#include "platform/mailbox.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;
class QTcpSocket;
class QTimer;

namespace qb {

class TlsConnection;

enum class SocketErrorEvent { General, Send, Receive, Connect, Disconnect, Accept, Lookup };

// What a TLS server showed in its handshake, for the owner to decide on.
struct TlsServerInfo {
    QByteArray fingerprint;   // fingerprintText() of its certificate
    QString protocol;         // "TLS 1.3" or "TLS 1.2"
    bool trustedByCa = false; // its chain ends at a CA of the system's store and names the host
};

class ClientSocket : public QObject {
    Q_OBJECT
public:
    explicit ClientSocket(QObject *parent = nullptr);
    // Destruction closes an open connection without emitting disconnected().
    ~ClientSocket() override;

    QString host() const { return m_host; }
    void setHost(const QString &host) { m_host = host; }
    int port() const { return m_port; }
    void setPort(int port) { m_port = port; }
    bool tls() const { return m_tls; }
    void setTls(bool on) { m_tls = on; }
    // The ALPN protocols a TLS handshake offers, most wanted first; none by default.
    void setTlsProtocols(const QList<QByteArray> &protocols) { m_tlsProtocols = protocols; }
    // The protocol the server selected of those offered, for the open TLS connection;
    // empty when it selected none, and for plain TCP.
    const QByteArray &negotiatedProtocol() const { return m_negotiatedProtocol; }

    // How long a TLS handshake may take.
    static constexpr int kHandshakeTimeoutMs = 20'000;

    bool active() const { return m_active; }

    // Starts the lookup and the connection. Throws SocketError for failures that
    // happen at once (an empty host emits errorOccurred(Lookup) and disconnected()
    // first, then throws "No address specified"). Does nothing on an active socket;
    // an attempt still pending is dropped without a notification.
    void open();
    // Closes an active connection (pending output is still delivered in the
    // background). A pending attempt is not cancelled by it.
    void close();
    // Drops an attempt that is still looking up or connecting, without a notification:
    // nothing is ever sent on it. Returns whether there was one.
    bool cancelAttempt();
    // A lookup or connection attempt is under way.
    bool attemptPending() const { return m_pending; }
    // Trusts the TLS server that serverPresented() showed: the connection comes up.
    // Raises the attempt's failure when the server closed it meanwhile; does nothing
    // when no server is waiting for an answer.
    void trustServer();
    // Active and still connected: bytes given to sendText() go out. False after a
    // reset by the peer, while the socket stays active until it is closed.
    bool usable() const { return m_active && (m_socket || m_tlsConnection); }
    // Why the last TLS attempt failed, in plain words, as its error says it; set
    // before errorOccurred(Connect, EPROTO) is offered.
    const QString &tlsFailure() const { return m_tlsFailure; }

    // Queues the bytes on the open connection, whole and in order, and hands the
    // kernel as much as it takes at once; a failure shows here (SocketError).
    void sendText(const QByteArray &bytes);
    // Every byte given to sendText() on the open connection has been acknowledged by
    // the peer's TCP: none waits in our buffers, and the kernel holds none it has not
    // seen acknowledged (SIOCOUTQ). False without a connection, and after a reset
    // (which empties the kernel's queue without any acknowledgement).
    bool allSentAcknowledged() const;
    // The same, as it stood when the last connection ended (by either side).
    bool endedWithAllAcknowledged() const { return m_endedAcknowledged; }
    // The keep-alive settings of the open connection, as its socket reads them back.
    std::optional<KeepAlive> keepAlive() const;
    // Everything readable right now (may be empty), in the socket's own buffer: valid
    // until the next call, or until the socket goes.
    QByteArrayView receiveText();

signals:
    void connected();
    void disconnected();
    void dataArrived();
    // The peer reset the open connection: no byte will come or go on it any more,
    // although the socket stays active until close(). The error follows.
    void connectionLost();
    void errorOccurred(qb::SocketErrorEvent event, int &errorCode);
    // A TLS handshake completed; the attempt waits for trustServer().
    void serverPresented(const qb::TlsServerInfo &server);

private:
    struct LookupResult;

    // "Windows socket error: <text> (<code>), on API '<api>'".
    static QString windowsSocketError(const QString &text, int code, const char *api);

    // Opening (client_socket_opening.cpp).
    static LookupResult resolve(const QByteArray &name, bool numericOnly);
    void dropPendingAttempt();
    void startLookup(quint64 attempt);
    void onLookupDone(quint64 attempt, const LookupResult &result);
    void startConnect(quint64 attempt, const LookupResult &address);
    void onConnectReady();
    void failAttemptLater(quint64 attempt, int code);
    void failAttempt(int code);

    // The connected descriptor becomes the open connection (or a TLS handshake).
    void establish(UniqueFd descriptor);
    bool adoptDescriptor(QTcpSocket *socket, UniqueFd descriptor);
    void activate(QTcpSocket *socket);

    // The TLS handshake and the open TLS connection (client_socket_tls.cpp).
    void startHandshake(UniqueFd descriptor);
    void presentServer(quint64 attempt);
    void handshakeEnded(const QString &why);
    void failHandshake(QString why); // by value: it may be m_handshakeLost, which it clears
    void dropHandshake();
    void activateTls(TlsConnection *connection);
    void onTlsReadable();

    // Decrypted or received bytes the handler has not taken yet, and bytes given to
    // sendText() that are not in the kernel's hands yet.
    qint64 bytesWaiting() const;
    qint64 bytesWaitingToGo() const;
    void onReadyRead();
    void deliverData();
    void onSocketError();
    void onSocketDisconnected();
    void takePeerClose();
    void failConnection(SocketErrorEvent event, int code, const char *api);
    void finishPeerClose();
    bool peerResetConnection() const;

    enum class Retirement { Graceful, Abort };
    struct RetiredSocket {
        QPointer<QTcpSocket> socket;
        Retirement how;
    };
    // Counts the slots for QTcpSocket signals running on the stack.
    class SocketSlotScope {
    public:
        explicit SocketSlotScope(ClientSocket &owner);
        ~SocketSlotScope();
        SocketSlotScope(const SocketSlotScope &) = delete;
        SocketSlotScope &operator=(const SocketSlotScope &) = delete;

    private:
        ClientSocket &m_owner;
    };
    void retireSocket(Retirement how);
    void releaseRetired();

    int offerError(SocketErrorEvent event, int code);

    QString m_host;
    int m_port = 4006;
    bool m_tls = false;
    QList<QByteArray> m_tlsProtocols;
    QByteArray m_negotiatedProtocol;
    bool m_active = false;
    // The open connection: plain TCP through Qt, or TLS through OpenSSL.
    QTcpSocket *m_socket = nullptr;
    TlsConnection *m_tlsConnection = nullptr;
    // A second descriptor of the open connection's socket. Qt reports a reset by the
    // peer as an ordinary close and closes its own descriptor at once, and TLS takes
    // both for the server's end; through this one the socket's TCP state still tells
    // the two apart (a reset leaves it closed, an orderly close waiting for our side).
    UniqueFd m_watch;

    // The attempt in flight: every asynchronous step carries the number of the attempt
    // it belongs to, and a result for any other number is dropped.
    quint64 m_attempt = 0;
    quint16 m_attemptPort = 0;
    bool m_pending = false;
    UniqueFd m_connectDescriptor;
    QSocketNotifier *m_connectNotifier = nullptr;
    Mailbox m_lookupAnswers{this}; // lookup threads outlive the socket
    // The TLS handshake of the attempt, until the server is trusted.
    TlsConnection *m_handshake = nullptr;
    QTimer *m_handshakeTimer = nullptr;
    bool m_presented = false; // serverPresented() went out; waiting for trustServer()
    QString m_handshakeLost;  // why the server went while waiting; empty while it is there
    QString m_tlsFailure;     // why the last handshake failed

    // Delivery state of the open connection.
    bool m_delivering = false;
    bool m_peerClosed = false;
    quint64 m_bytesTaken = 0;
    bool m_endedAcknowledged = false;
    QByteArray m_received; // what receiveText() gave last, its room kept
    // Set while sendText() hands bytes to the socket; failures then surface there.
    bool m_sending = false;
    int m_sendFailure = 0;

    // Sockets done with, deleted when no slot for a socket is running any more.
    std::vector<RetiredSocket> m_retired;
    int m_socketSlotDepth = 0;
};

} // namespace qb
