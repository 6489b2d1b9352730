// The TLS handshake of a ClientSocket attempt, from the TCP connection to a server
// the owner trusts, and the open TLS connection's part (see the contract in
// client_socket.h). OpenSSL runs the connection (tls_connection.cpp): Qt's TLS socket
// copies every byte through three buffers of its own.
#include "platform/client_socket.h"

#include "base/error_text.h"
#include "base/fingerprint.h"
#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "platform/tls_connection.h"

#include <QMetaObject>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qb {

namespace {

// The open connection's read limit, as for plain TCP (client_socket.cpp).
constexpr qsizetype kTlsReadBufferBytes = 256 << 10;

const QString kNotTls = QStringLiteral(
    "a server that does not speak TLS, or another program on that port, answers like this: check that it is a "
    "quillbox-serve started with --tls");

const QString kClosedBeforeTrust =
    QStringLiteral("the server closed the connection before it was trusted. Connect again");

QString handshakeFailureText(const TlsConnection::HandshakeFailure &failure)
{
    switch (failure.kind) {
    case TlsConnection::HandshakeFailure::Kind::PeerClosed:
        return QStringLiteral("the server closed the connection during the TLS handshake; ") + kNotTls;
    case TlsConnection::HandshakeFailure::Kind::Refused:
        return QStringLiteral("the TLS handshake failed (%1); ").arg(failure.detail) + kNotTls;
    case TlsConnection::HandshakeFailure::Kind::System:
        break;
    }
    return failure.detail;
}

} // namespace

void ClientSocket::startHandshake(UniqueFd descriptor)
{
    // The chain is checked against the system's CAs and the host name, but a server
    // they don't vouch for may still be trusted by its fingerprint: the verdict is
    // kept for the owner's decision and the handshake goes on. Nothing is sent on it
    // before that decision.
    // Every message is handed over whole, so none should wait for the peer's
    // acknowledgement of the one before (Nagle's rule delays small writes).
    const int on = 1;
    ::setsockopt(descriptor.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto *connection = new TlsConnection(std::move(descriptor), m_host, m_tlsProtocols, kTlsReadBufferBytes, this);
    m_pending = true;
    m_handshake = connection;
    m_presented = false;
    m_handshakeLost.clear();
    const quint64 attempt = m_attempt;
    connect(connection, &TlsConnection::handshakeDone, this, [this, attempt] {
        m_handshakeTimer->stop();
        // From the event loop: the owner may ask the user, in a box with an event
        // loop of its own, and the connection's signal is over by then.
        QMetaObject::invokeMethod(
            this, [this, attempt] { presentServer(attempt); }, Qt::QueuedConnection);
    });
    connect(connection, &TlsConnection::handshakeFailed, this,
            [this](const TlsConnection::HandshakeFailure &failure) { handshakeEnded(handshakeFailureText(failure)); });
    // What the server sends before it is trusted waits in the connection (up to its
    // read limit); only its end matters now.
    connect(connection, &TlsConnection::readable, this, [this, connection] {
        if (connection->end() == TlsConnection::End::ByPeer)
            handshakeEnded(kClosedBeforeTrust);
        else if (connection->end() == TlsConnection::End::Failed)
            handshakeEnded(errorString(connection->failure()));
    });

    m_handshakeTimer = new QTimer(this);
    m_handshakeTimer->setSingleShot(true);
    connect(m_handshakeTimer, &QTimer::timeout, this, [this] {
        runGuarded([this] {
            failHandshake(
                QStringLiteral("no answer to the TLS handshake within %1 seconds; ").arg(kHandshakeTimeoutMs / 1000)
                + kNotTls);
        });
    });
    m_handshakeTimer->start(kHandshakeTimeoutMs);
    connection->startHandshake();
}

// The handshake's connection is gone or failed. While the owner decides on the
// server, the reason waits for trustServer(); before that, the attempt fails now.
void ClientSocket::handshakeEnded(const QString &why)
{
    if (!m_handshake)
        return;
    if (m_presented) {
        if (m_handshakeLost.isEmpty())
            m_handshakeLost = why;
        return;
    }
    runGuarded([&] { failHandshake(why); });
}

void ClientSocket::presentServer(quint64 attempt)
{
    if (attempt != m_attempt || !m_handshake || m_presented)
        return;
    TlsServerInfo server;
    server.fingerprint = fingerprintText(m_handshake->certificateDigest());
    server.protocol = m_handshake->protocolName();
    server.trustedByCa = m_handshake->verifiedByCa();
    m_presented = true;
    runGuarded([&] { emit serverPresented(server); });
}

void ClientSocket::trustServer()
{
    if (!m_handshake || !m_presented)
        return;
    if (!m_handshakeLost.isEmpty() || m_handshake->end() != TlsConnection::End::Open) {
        failHandshake(m_handshakeLost.isEmpty() ? kClosedBeforeTrust : m_handshakeLost);
        return;
    }
    TlsConnection *connection = std::exchange(m_handshake, nullptr);
    connection->disconnect(this);
    dropHandshake(); // its timer
    m_pending = false;
    activateTls(connection);
    if (m_tlsConnection == connection && connection->bytesAvailable() > 0)
        onTlsReadable();
}

// The attempt ends without a connection: offered, then raised, as an attempt that
// was refused.
void ClientSocket::failHandshake(QString why)
{
    dropHandshake();
    m_pending = false;
    m_tlsFailure = why;
    const int left = offerError(SocketErrorEvent::Connect, EPROTO);
    if (left != 0)
        throw SocketError(QStringLiteral("No secure connection (TLS) to %1 port %2: %3")
                              .arg(m_host, QString::number(m_attemptPort), why));
}

void ClientSocket::dropHandshake()
{
    if (m_handshakeTimer) {
        m_handshakeTimer->stop();
        m_handshakeTimer->deleteLater();
        m_handshakeTimer = nullptr;
    }
    if (TlsConnection *connection = std::exchange(m_handshake, nullptr)) {
        connection->disconnect(this);
        connection->abort();
        connection->dispose(); // we may be inside one of its signals
    }
    m_presented = false;
    m_handshakeLost.clear();
}

// The trusted connection becomes the open one.
void ClientSocket::activateTls(TlsConnection *connection)
{
    m_watch.reset(::fcntl(connection->descriptor(), F_DUPFD_CLOEXEC, 0));
    m_tlsConnection = connection;
    m_negotiatedProtocol = connection->negotiatedProtocol();
    m_peerClosed = false;
    connect(connection, &TlsConnection::readable, this, &ClientSocket::onTlsReadable);
    m_active = true;
    emit connected();
}

// What was decrypted is offered first; then the end, if it came: the server's
// close_notify, its TCP close or a reset (finishPeerClose() tells them apart by the
// socket's TCP state), or a failure of the connection.
void ClientSocket::onTlsReadable()
{
    const SocketSlotScope scope(*this);
    if (m_delivering || !m_tlsConnection)
        return;
    if (m_tlsConnection->bytesAvailable() > 0)
        deliverData();
    if (!m_tlsConnection)
        return;
    switch (m_tlsConnection->end()) {
    case TlsConnection::End::Open:
        return;
    case TlsConnection::End::ByPeer:
        finishPeerClose();
        return;
    case TlsConnection::End::Failed:
        break;
    }
    const bool inSend = m_tlsConnection->failedInSend();
    const int code = m_tlsConnection->failure();
    runGuarded([&] {
        failConnection(inSend ? SocketErrorEvent::Send : SocketErrorEvent::Receive, code, inSend ? "send" : "recv");
    });
}

} // namespace qb
