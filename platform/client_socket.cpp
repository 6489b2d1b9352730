#include "platform/client_socket.h"
#include "platform/client_socket_private.h"

#include "base/error_text.h"

#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "platform/tls_connection.h"

#include <QMetaObject>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace qb {

namespace {

// The read buffer holds at most this much that the handler has not taken yet; beyond
// it the socket stops reading, so a fast server can't make the client's memory grow
// while a handler is busy (a modal error box, for instance). A TLS connection has two
// buffers of this size (the one filling, the one the handler was given) besides
// OpenSSL's own read buffer.
constexpr qint64 kReadBufferBytes = 1 << 20;

// A closed connection may go on delivering its queued output for this long.
constexpr int kLingerMs = 30000;

[[noreturn]] void raise(const QString &message)
{
    throw SocketError(message);
}

// Qt reports failures of an open connection by kind, not by errno; this is the errno
// value each kind stands for in the messages and in errorOccurred().
int errnoFor(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::SocketResourceError:
        return ENOBUFS;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return ENETDOWN;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return EOPNOTSUPP;
    case QAbstractSocket::TemporaryError:
        return EAGAIN;
    case QAbstractSocket::OperationError:
        return EINVAL;
    default:
        return EIO;
    }
}

} // namespace

QString ClientSocket::windowsSocketError(const QString &text, int code, const char *api)
{
    return QStringLiteral("Windows socket error: %1 (%2), on API '%3'")
        .arg(text, QString::number(code), QLatin1String(api));
}

ClientSocket::ClientSocket(QObject *parent)
    : QObject(parent)
{
}

ClientSocket::~ClientSocket()
{
    m_lookupAnswers.close();
    dropPendingAttempt();
    m_watch.reset();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort(); // deleted with its parent, as retired ones are
    }
    if (m_tlsConnection) {
        m_tlsConnection->disconnect(this);
        m_tlsConnection->abort();
    }
    m_active = false;
}

void ClientSocket::establish(UniqueFd descriptor)
{
    // A failure leaves the connection as the system makes it: usable, only slower to
    // notice a dead link.
    setKeepAlive(descriptor.get(), kDeadLinkWithinAMinute);
    if (m_tls) {
        startHandshake(std::move(descriptor));
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (adoptDescriptor(socket, std::move(descriptor)))
        activate(socket);
}

// Hands the connected descriptor to the socket; on failure the descriptor is closed,
// disconnected() emitted and the error raised.
bool ClientSocket::adoptDescriptor(QTcpSocket *socket, UniqueFd descriptor)
{
    socket->setReadBufferSize(kReadBufferBytes);
    if (!socket->setSocketDescriptor(descriptor.get())) {
        const int code = errnoFor(socket->error());
        delete socket;
        descriptor.reset();
        emit disconnected();
        raise(windowsSocketError(errorString(code), code, "connect"));
    }
    descriptor.release(); // the socket's now
    // Every message is handed over whole, so none should wait for the peer's
    // acknowledgement of the one before (Nagle's rule delays small writes).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

// The connection is up for the user: the socket becomes the open connection.
void ClientSocket::activate(QTcpSocket *socket)
{
    m_watch.reset(::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0));
    m_socket = socket;
    m_negotiatedProtocol.clear(); // no TLS, no protocol negotiated
    m_peerClosed = false;
    connect(socket, &QTcpSocket::readyRead, this, &ClientSocket::onReadyRead);
    connect(socket, &QTcpSocket::errorOccurred, this, &ClientSocket::onSocketError);
    connect(socket, &QTcpSocket::disconnected, this, &ClientSocket::onSocketDisconnected);
    m_active = true;
    emit connected();
}

// ---------------------------------------------------------------- the open connection

void ClientSocket::close()
{
    if (!m_active)
        return;
    retireSocket(Retirement::Graceful);
    m_active = false;
    emit disconnected();
}

void ClientSocket::sendText(const QByteArray &bytes)
{
    if (!m_active || bytes.isEmpty())
        return;
    if (m_tlsConnection) {
        if (const int failure = m_tlsConnection->write(bytes); failure != 0)
            failConnection(SocketErrorEvent::Send, failure, "send");
        return;
    }
    if (!m_socket)
        return;
    // Failures that Qt signals while we write are collected here and dealt with
    // below, outside Qt's frames.
    m_sending = true;
    m_sendFailure = 0;
    const qint64 queued = m_socket->write(bytes);
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->flush();
    m_sending = false;
    int failure = m_sendFailure;
    if (failure == 0 && queued != bytes.size())
        failure = m_socket ? errnoFor(m_socket->error()) : EIO;
    if (failure != 0)
        failConnection(SocketErrorEvent::Send, failure, "send");
}

bool ClientSocket::allSentAcknowledged() const
{
    if (!m_watch || (!m_socket && !m_tlsConnection) || bytesWaitingToGo() > 0)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(m_watch.get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state == TCP_CLOSE)
        return false;
    int unacknowledged = 0;
    return ::ioctl(m_watch.get(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

std::optional<KeepAlive> ClientSocket::keepAlive() const
{
    if (!m_watch)
        return std::nullopt;
    return keepAliveOf(m_watch.get());
}

QByteArrayView ClientSocket::receiveText()
{
    if (m_tlsConnection) {
        const QByteArrayView decrypted = m_tlsConnection->take();
        m_bytesTaken += quint64(decrypted.size());
        return decrypted;
    }
    if (!m_socket)
        return {};
    // Into one buffer, kept from read to read: readAll() would make a new array for
    // every read (a fresh megabyte mapped and zeroed by the kernel at full speed) and
    // copy into it in chunks.
    const qint64 available = m_socket->bytesAvailable();
    m_received.resize(qsizetype(available));
    const qint64 taken = available > 0 ? m_socket->read(m_received.data(), available) : 0;
    m_received.resize(qsizetype(std::max<qint64>(taken, 0)));
    m_bytesTaken += quint64(m_received.size());
    return m_received;
}

qint64 ClientSocket::bytesWaiting() const
{
    if (m_tlsConnection)
        return m_tlsConnection->bytesAvailable();
    return m_socket ? m_socket->bytesAvailable() : 0;
}

qint64 ClientSocket::bytesWaitingToGo() const
{
    if (m_tlsConnection)
        return m_tlsConnection->bytesToWrite();
    return m_socket ? m_socket->bytesToWrite() : 0;
}

void ClientSocket::onReadyRead()
{
    const SocketSlotScope scope(*this);
    if (m_delivering)
        return;
    deliverData();
    if (m_peerClosed)
        finishPeerClose();
}

// Emits dataArrived() until the handler has taken what is buffered. Qt emits no
// further readyRead() while a handler runs a nested event loop, so bytes that came in
// meanwhile are offered here once it returns. A handler that takes nothing ends it.
void ClientSocket::deliverData()
{
    m_delivering = true;
    for (;;) {
        const quint64 takenBefore = m_bytesTaken;
        runGuarded([&] { emit dataArrived(); });
        if (bytesWaiting() == 0 || m_bytesTaken == takenBefore)
            break;
    }
    m_delivering = false;
}

void ClientSocket::onSocketError()
{
    const SocketSlotScope scope(*this);
    const QAbstractSocket::SocketError error = m_socket->error();
    if (m_sending) {
        if (m_sendFailure == 0)
            m_sendFailure = errnoFor(error);
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError)
        return; // the peer's close (or reset) is followed by disconnected(), handled there
    runGuarded([&] { failConnection(SocketErrorEvent::Receive, errnoFor(error), "recv"); });
}

void ClientSocket::onSocketDisconnected()
{
    const SocketSlotScope scope(*this);
    if (m_sending) {
        if (m_sendFailure == 0)
            m_sendFailure = ECONNRESET;
        return;
    }
    takePeerClose();
}

// What came before the peer's close is offered first; then the close.
void ClientSocket::takePeerClose()
{
    m_peerClosed = true;
    if (m_delivering)
        return; // onReadyRead() finishes the close once the handler has the data
    if (bytesWaiting() > 0)
        deliverData();
    finishPeerClose();
}

void ClientSocket::finishPeerClose()
{
    m_peerClosed = false;
    if (!m_active)
        return; // the handler closed it meanwhile
    const bool reset = peerResetConnection();
    retireSocket(Retirement::Abort);
    if (reset) {
        // An error of the open connection: reported, and the socket stays active
        // (with nothing under it) until the user closes it.
        runGuarded([&] {
            emit connectionLost();
            const int left = offerError(SocketErrorEvent::Disconnect, ECONNRESET);
            if (left != 0)
                raise(QStringLiteral("Asynchronous socket error %1").arg(left));
        });
        return;
    }
    m_active = false;
    runGuarded([&] { emit disconnected(); });
}

// Asked once Qt has seen the connection end, before the second descriptor goes: a
// reset leaves the socket closed, while after the peer's orderly close it waits for
// ours.
bool ClientSocket::peerResetConnection() const
{
    if (!m_watch)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(m_watch.get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    return info.tcpi_state == TCP_CLOSE;
}

// A failed send or receive: the error is offered, the connection closed with the
// notification, and then the error raised.
void ClientSocket::failConnection(SocketErrorEvent event, int code, const char *api)
{
    retireSocket(Retirement::Abort);
    if (!m_active)
        return;
    const int left = offerError(event, code);
    if (m_active) {
        m_active = false;
        emit disconnected();
    }
    if (left != 0)
        raise(windowsSocketError(errorString(left), left, api));
}

// A socket we are done with may still be inside one of its signals further up the
// stack (a handler there runs a nested event loop, for instance an error box), so it
// is deleted only once none of our slots for a socket is running.
void ClientSocket::retireSocket(Retirement how)
{
    m_endedAcknowledged = allSentAcknowledged();
    QTcpSocket *socket = std::exchange(m_socket, nullptr);
    TlsConnection *tls = std::exchange(m_tlsConnection, nullptr);
    m_peerClosed = false;
    // Before the socket closes its descriptor: the connection ends only with the last one.
    m_watch.reset();
    if (tls) {
        // It waits for its own slots to return before it goes.
        tls->disconnect(this);
        if (how == Retirement::Graceful) {
            tls->finish(kLingerMs); // queued output still goes out
        } else {
            tls->abort();
            tls->dispose();
        }
    }
    if (!socket)
        return;
    socket->disconnect(this);
    if (how == Retirement::Graceful && socket->state() != QAbstractSocket::UnconnectedState)
        socket->disconnectFromHost(); // queued output still goes out
    m_retired.push_back({socket, how});
    if (m_socketSlotDepth == 0)
        releaseRetired();
}

void ClientSocket::releaseRetired()
{
    const std::vector<RetiredSocket> retired = std::exchange(m_retired, {});
    for (const RetiredSocket &entry : retired) {
        QTcpSocket *socket = entry.socket.data();
        if (!socket)
            continue;
        if (entry.how == Retirement::Abort || socket->state() == QAbstractSocket::UnconnectedState) {
            // We may still be inside one of its signals at this level: deleteLater() waits
            // for that to return, and the destructor drops whatever is left of it.
            socket->deleteLater();
            continue;
        }
        // Still delivering its output: it deletes itself when done, or gives up.
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kLingerMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
    }
}

ClientSocket::SocketSlotScope::SocketSlotScope(ClientSocket &owner)
    : m_owner(owner)
{
    ++m_owner.m_socketSlotDepth;
}

ClientSocket::SocketSlotScope::~SocketSlotScope()
{
    if (--m_owner.m_socketSlotDepth == 0)
        m_owner.releaseRetired();
}

int ClientSocket::offerError(SocketErrorEvent event, int code)
{
    emit errorOccurred(event, code);
    return code;
}

} // namespace qb
