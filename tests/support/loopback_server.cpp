/*
 * Listens on the loopback interface, plain or with TLS, and adopts one client at a time. New
 * connections lead to takeConnections(), which clears what the previous client left and wires the
 * new one's bytes into m_received. The wait functions check that buffer, while sending and closing
 * act on the current peer. Bytes arrive through the event loop, so it must run for a test to see
 * them.
 */
#include "support/loopback_server.h"

#include "support/wait_until.h"

#include <QSslServer>
#include <QTcpSocket>
#include <QTest>

#include <sys/socket.h>

LoopbackServer::LoopbackServer(const std::optional<QSslConfiguration> &tls, quint16 port)
{
    if (tls) {
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(*tls);
        // A TLS connection is taken once its handshake is done.
        connect(server.get(), &QSslServer::pendingConnectionAvailable, this, &LoopbackServer::takeConnections);
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<QTcpServer>();
        connect(m_server.get(), &QTcpServer::newConnection, this, &LoopbackServer::takeConnections);
    }
    m_server->listen(QHostAddress::LocalHost, port);
}

LoopbackServer::~LoopbackServer()
{
    // Deleted in the body, while the members still exist: closing an open socket can emit
    // disconnected, whose handler writes m_clientClosed.
    delete m_peer;
}

void LoopbackServer::takeConnections()
{
    while (QTcpSocket *peer = m_server->nextPendingConnection()) {
        ++m_connections;
        if (m_peer && m_peer->state() != QAbstractSocket::UnconnectedState)
            continue; // one client at a time; a second one is left waiting
        delete m_peer;
        m_peer = peer;
        // Without a parent the socket no longer goes with the server; this class deletes it, on
        // replacement or destruction.
        m_peer->setParent(nullptr);
        m_received.clear();
        m_clientClosed = false;
        m_paused = false;
        connect(peer, &QTcpSocket::readyRead, this, [this, peer] {
            if (peer != m_peer || m_paused)
                return;
            m_received += peer->readAll();
            if (onReceived)
                onReceived(*peer);
        });
        connect(peer, &QTcpSocket::disconnected, this, [this, peer] {
            if (peer == m_peer)
                m_clientClosed = true;
        });
        if (onConnection)
            onConnection(*peer);
    }
}

QByteArray LoopbackServer::returned() const
{
    // The marker is five bytes long: in "x\nPUSH\nabc" it stands at 2, and mid(7) gives "abc".
    const qsizetype push = m_received.indexOf("PUSH\n");
    return push < 0 ? QByteArray() : m_received.mid(push + 5);
}

bool LoopbackServer::waitForLogin(int timeoutMs)
{
    return waitUntil([this] { return m_peer && m_received.contains("PUSH\n"); }, timeoutMs);
}

bool LoopbackServer::waitForReturned(const QByteArray &expected, int timeoutMs) const
{
    // Waits on the size, then compares: when "ab" is expected, "abc" ends the wait and gives
    // false.
    return waitUntil([&] { return returned().size() >= expected.size(); }, timeoutMs) && returned() == expected;
}

void LoopbackServer::send(const QByteArray &data)
{
    if (!m_peer)
        return;
    m_peer->write(data);
    m_peer->flush();
}

void LoopbackServer::sendByteByByte(const QByteArray &data)
{
    for (char byte : data) {
        send(QByteArray(1, byte));
        QTest::qWait(2);
    }
}

void LoopbackServer::closeConnection()
{
    if (m_peer)
        m_peer->disconnectFromHost();
}

void LoopbackServer::reset()
{
    if (!m_peer)
        return;
    // Linger on with a zero timeout makes the close drop unsent data and send an RST. It is set
    // before abort(), which gives up the descriptor.
    const linger resetOnClose{1, 0};
    ::setsockopt(int(m_peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    m_peer->abort();
}

void LoopbackServer::pauseReading()
{
    if (!m_peer)
        return;
    // Without the flag the readyRead handler would keep emptying Qt's buffer, and the one-byte
    // limit would hold nothing back.
    m_paused = true;
    m_peer->setReadBufferSize(1); // Qt takes no more from the kernel than this
}

void LoopbackServer::limitReceiveBuffer(int bytes)
{
    // Accepted connections take the listening socket's buffer size.
    ::setsockopt(int(m_server->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool LoopbackServer::peerClosed() const
{
    // Also true before the first client has come, unlike clientClosed().
    return !m_peer || m_peer->state() == QAbstractSocket::UnconnectedState;
}

quint16 unusedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}
