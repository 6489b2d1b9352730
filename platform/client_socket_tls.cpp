// The TLS handshake of a ClientSocket attempt: from the TCP connection to a server
// the owner trusts (see the contract in client_socket.h).
#include "platform/client_socket.h"

#include "base/fingerprint.h"
#include "platform/error_guard.h"
#include "platform/platform_error.h"

#include <QMetaObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <cerrno>

namespace qb {

namespace {

QString protocolName(QSsl::SslProtocol protocol)
{
    switch (protocol) {
    case QSsl::TlsV1_3:
        return QStringLiteral("TLS 1.3");
    case QSsl::TlsV1_2:
        return QStringLiteral("TLS 1.2");
    default:
        return QStringLiteral("TLS");
    }
}

const QString kNotTls = QStringLiteral(
    "a server that does not speak TLS, or another program on that port, answers like this: check that it is a "
    "quillbox-serve started with --tls");

} // namespace

void ClientSocket::startHandshake(UniqueFd descriptor)
{
    auto *socket = new QSslSocket(this);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // The chain is checked against the system's CAs and the host name as usual, but
    // a server they don't vouch for may still be trusted by its fingerprint: the
    // errors are kept for the owner's decision and the handshake goes on. Nothing is
    // sent on it before that decision.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setAllowedNextProtocols(m_tlsProtocols);
    socket->setSslConfiguration(configuration);
    socket->setPeerVerifyName(m_host);
    if (!adoptDescriptor(socket, std::move(descriptor)))
        return;

    m_pending = true;
    m_handshake = socket;
    m_handshakeErrors.clear();
    m_presented = false;
    m_handshakeLost.clear();
    const quint64 attempt = m_attempt;
    connect(socket, &QSslSocket::sslErrors, this, [this, socket](const QList<QSslError> &errors) {
        m_handshakeErrors = errors;
        socket->ignoreSslErrors();
    });
    connect(socket, &QSslSocket::encrypted, this, [this, attempt] {
        m_handshakeTimer->stop();
        // From the event loop: the owner may ask the user, in a box with an event
        // loop of its own, and the socket's signal is over by then.
        QMetaObject::invokeMethod(
            this, [this, attempt] { presentServer(attempt); }, Qt::QueuedConnection);
    });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            handshakeEnded(socket->isEncrypted()
                               ? QStringLiteral("the server closed the connection before it was trusted. Connect "
                                                "again")
                               : QStringLiteral("the server closed the connection during the TLS handshake; ")
                                   + kNotTls);
        else if (error == QAbstractSocket::SslHandshakeFailedError)
            handshakeEnded(QStringLiteral("the TLS handshake failed (%1); ").arg(socket->errorString()) + kNotTls);
        else
            handshakeEnded(socket->errorString());
    });
    connect(socket, &QSslSocket::disconnected, this, [this] {
        handshakeEnded(QStringLiteral("the server closed the connection before it was trusted. Connect again"));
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
    socket->startClientEncryption();
}

// The handshake's socket is gone or failed. While the owner decides on the server,
// the reason waits for trustServer(); before that, the attempt fails now.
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
    server.fingerprint = fingerprintText(m_handshake->peerCertificate().digest(QCryptographicHash::Sha256));
    server.protocol = protocolName(m_handshake->sessionProtocol());
    server.trustedByCa = m_handshakeErrors.isEmpty() && !m_handshake->peerCertificate().isNull();
    m_presented = true;
    runGuarded([&] { emit serverPresented(server); });
}

void ClientSocket::trustServer()
{
    if (!m_handshake || !m_presented)
        return;
    if (!m_handshakeLost.isEmpty() || m_handshake->state() != QAbstractSocket::ConnectedState) {
        failHandshake(m_handshakeLost.isEmpty() ? QStringLiteral("the server closed the connection before it was "
                                                                 "trusted. Connect again")
                                                : m_handshakeLost);
        return;
    }
    QSslSocket *socket = m_handshake;
    socket->disconnect(this);
    m_handshake = nullptr;
    dropHandshake(); // its timer
    m_pending = false;
    activate(socket);
    if (m_socket == socket && socket->bytesAvailable() > 0)
        onReadyRead();
}

// The attempt ends without a connection: offered, then raised, as an attempt that
// was refused.
void ClientSocket::failHandshake(const QString &why)
{
    dropHandshake();
    m_pending = false;
    m_tlsFailure = why;
    const int left = offerError(SocketErrorEvent::Connect, EPROTO);
    if (left != 0)
        throw SocketError(QStringLiteral("No secure connection (TLS) to %1 port %2: %3")
                              .arg(m_host, QString::number(m_attemptPort), why));
}

// A TLS socket announces each record it decrypts (4 KiB at most), all of them in one
// go for what one read from the network brought. They are offered together, a turn
// of the event loop later: one handler call per read, not per record. A close that
// comes first offers them itself (onSocketDisconnected()).
void ClientSocket::offerDecryptedLater()
{
    if (m_deliveryQueued)
        return;
    m_deliveryQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this, socket = QPointer<QTcpSocket>(m_socket)] {
            m_deliveryQueued = false;
            if (!socket || socket != m_socket || m_delivering || m_socket->bytesAvailable() == 0)
                return;
            const SocketSlotScope scope(*this);
            deliverData();
            if (m_peerClosed)
                finishPeerClose();
        },
        Qt::QueuedConnection);
}

void ClientSocket::dropHandshake()
{
    if (m_handshakeTimer) {
        m_handshakeTimer->stop();
        m_handshakeTimer->deleteLater();
        m_handshakeTimer = nullptr;
    }
    if (QSslSocket *socket = std::exchange(m_handshake, nullptr)) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater(); // we may be inside one of its signals
    }
    m_presented = false;
    m_handshakeLost.clear();
}

} // namespace qb
