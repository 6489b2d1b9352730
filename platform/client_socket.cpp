#include "platform/client_socket.h"

#include "base/error_text.h"

#include "platform/error_guard.h"
#include "platform/platform_error.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qb {

// The answer of one name lookup: an address, or a failure code. A failure code is a
// getaddrinfo code, or an errno value when the resolver failed in a system call.
struct ClientSocket::LookupResult {
    int code = 0;
    bool codeIsErrno = false;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Where a lookup thread leaves its answer. The thread may outlive the socket, so the
// socket clears `owner` on destruction; the lock makes posting and clearing exclusive,
// and Qt drops a call posted to an object that is destroyed before it runs.
struct ClientSocket::LookupMailbox {
    std::mutex mutex;
    ClientSocket *owner = nullptr;
};

namespace {

// The read buffer holds at most this much that the handler has not taken yet; beyond
// it the socket stops reading, so a fast server can't make the client's memory grow
// while a handler is busy (a modal error box, for instance).
constexpr qint64 kReadBufferBytes = 1 << 20;
// A TLS socket holds the bytes it decrypted and, before them, encrypted ones (in its
// TCP socket and in OpenSSL): a smaller limit keeps the three together in a few MiB,
// and the speed is the same (bench_transfer).
constexpr qint64 kTlsReadBufferBytes = 256 << 10;

// A closed connection may go on delivering its queued output for this long.
constexpr int kLingerMs = 30000;

QString windowsSocketError(const QString &text, int code, const char *api)
{
    return QStringLiteral("Windows socket error: %1 (%2), on API '%3'").arg(text).arg(code).arg(QLatin1String(api));
}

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

// The outcomes of an attempt that the connect call may also report at once; they are
// the attempt's failure, reported like any other attempt failure.
bool isAttemptOutcome(int errnoCode)
{
    switch (errnoCode) {
    case ECONNREFUSED:
    case ETIMEDOUT:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return true;
    default:
        return false;
    }
}

void setAddressPort(sockaddr_storage &address, quint16 port)
{
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in &>(address).sin_port = htons(port);
    else if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(port);
}

} // namespace

// getaddrinfo for a stream socket. Of the addresses found the first IPv4 one is used
// (servers of this kind commonly listen on IPv4 only), else the first one.
ClientSocket::LookupResult ClientSocket::resolve(const QByteArray &name, bool numericOnly)
{
    LookupResult result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    addrinfo *list = nullptr;
    const int code = ::getaddrinfo(name.constData(), nullptr, &hints, &list);
    if (code != 0) {
        if (code == EAI_SYSTEM && errno != 0) {
            result.code = errno;
            result.codeIsErrno = true;
        } else {
            result.code = code;
        }
        return result;
    }
    const addrinfo *chosen = list;
    for (const addrinfo *entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            chosen = entry;
            break;
        }
    }
    std::memcpy(&result.address, chosen->ai_addr, chosen->ai_addrlen);
    result.length = chosen->ai_addrlen;
    ::freeaddrinfo(list);
    return result;
}

ClientSocket::ClientSocket(QObject *parent)
    : QObject(parent),
      m_mailbox(std::make_shared<LookupMailbox>())
{
    m_mailbox->owner = this;
}

ClientSocket::~ClientSocket()
{
    {
        std::lock_guard lock(m_mailbox->mutex);
        m_mailbox->owner = nullptr;
    }
    dropPendingAttempt();
    m_watch.reset();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort(); // deleted with its parent, as retired ones are
    }
    m_active = false;
}

// ---------------------------------------------------------------- opening

void ClientSocket::open()
{
    if (m_active)
        return;
    dropPendingAttempt();
    const quint64 attempt = ++m_attempt;
    m_attemptPort = quint16(m_port & 0xFFFF); // the low 16 bits: 65536 + n is n, -1 is 65535

    if (m_host.isEmpty()) {
        const int code = offerError(SocketErrorEvent::Lookup, EDESTADDRREQ);
        emit disconnected();
        if (code != 0)
            raise(QStringLiteral("No address specified"));
        return;
    }

    // A dotted (or IPv6) address needs no lookup; a name is resolved on a thread.
    const LookupResult literal = resolve(m_host.toUtf8(), true);
    if (literal.code == 0)
        startConnect(attempt, literal);
    else
        startLookup(attempt);
}

bool ClientSocket::cancelAttempt()
{
    const bool wasPending = m_pending;
    dropPendingAttempt();
    return wasPending;
}

void ClientSocket::dropPendingAttempt()
{
    // A lookup still running is dropped by the attempt number when it answers.
    m_pending = false;
    dropHandshake();
    if (m_connectNotifier) {
        m_connectNotifier->setEnabled(false);
        delete m_connectNotifier;
        m_connectNotifier = nullptr;
    }
    if (m_connectDescriptor >= 0) {
        ::close(m_connectDescriptor);
        m_connectDescriptor = -1;
    }
}

void ClientSocket::startLookup(quint64 attempt)
{
    m_pending = true;
    const QByteArray name = m_host.toUtf8();
    try {
        std::thread([mailbox = m_mailbox, attempt, name] {
            const LookupResult result = resolve(name, false);
            std::lock_guard lock(mailbox->mutex);
            if (ClientSocket *owner = mailbox->owner) {
                QMetaObject::invokeMethod(
                    owner, [owner, attempt, result] { owner->onLookupDone(attempt, result); }, Qt::QueuedConnection);
            }
        }).detach();
    } catch (const std::system_error &error) {
        m_pending = false;
        emit disconnected();
        const int code = error.code().value();
        raise(windowsSocketError(errorString(code), code, "ASync Lookup"));
    }
}

void ClientSocket::onLookupDone(quint64 attempt, const LookupResult &result)
{
    if (attempt != m_attempt || !m_pending)
        return;
    runGuarded([&] {
        if (result.code == 0) {
            startConnect(attempt, result);
            return;
        }
        m_pending = false;
        const QString text =
            result.codeIsErrno ? errorString(result.code) : QString::fromLocal8Bit(::gai_strerror(result.code));
        const int code = offerError(SocketErrorEvent::Lookup, result.code);
        emit disconnected();
        if (code != 0)
            raise(windowsSocketError(text, code, "ASync Lookup"));
    });
}

void ClientSocket::startConnect(quint64 attempt, const LookupResult &found)
{
    LookupResult target = found;
    setAddressPort(target.address, m_attemptPort);

    const int descriptor = ::socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        m_pending = false;
        raise(QStringLiteral("Can't create new socket"));
    }
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&target.address), target.length) != 0
        && errno != EINPROGRESS && errno != EINTR) {
        const int code = errno;
        ::close(descriptor);
        if (isAttemptOutcome(code)) {
            m_pending = true;
            failAttemptLater(attempt, code);
            return;
        }
        m_pending = false;
        emit disconnected();
        raise(windowsSocketError(errorString(code), code, "connect"));
    }

    // Even a connect that completes at once is announced from the event loop, so
    // open() never emits connected() itself.
    m_pending = true;
    m_connectDescriptor = descriptor;
    m_connectNotifier = new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Write, this);
    connect(m_connectNotifier, &QSocketNotifier::activated, this, &ClientSocket::onConnectReady);
}

void ClientSocket::onConnectReady()
{
    const int descriptor = m_connectDescriptor;
    m_connectDescriptor = -1;
    m_connectNotifier->setEnabled(false);
    m_connectNotifier->deleteLater(); // we are inside its signal
    m_connectNotifier = nullptr;
    m_pending = false;

    int code = 0;
    socklen_t length = sizeof code;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &code, &length) != 0)
        code = errno;
    runGuarded([&] {
        if (code != 0) {
            ::close(descriptor);
            failAttempt(code);
            return;
        }
        establish(descriptor);
    });
}

void ClientSocket::failAttemptLater(quint64 attempt, int code)
{
    QMetaObject::invokeMethod(
        this,
        [this, attempt, code] {
            if (attempt != m_attempt || !m_pending)
                return;
            m_pending = false;
            runGuarded([&] { failAttempt(code); });
        },
        Qt::QueuedConnection);
}

void ClientSocket::failAttempt(int code)
{
    // The attempt is over but nothing was opened for the user: no disconnected().
    const int left = offerError(SocketErrorEvent::Connect, code);
    if (left != 0)
        raise(QStringLiteral("Asynchronous socket error %1").arg(left));
}

void ClientSocket::establish(int descriptor)
{
    if (m_tls) {
        startHandshake(descriptor);
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (adoptDescriptor(socket, descriptor))
        activate(socket);
}

// Hands the connected descriptor to the socket; on failure the descriptor is closed,
// disconnected() emitted and the error raised.
bool ClientSocket::adoptDescriptor(QTcpSocket *socket, int descriptor)
{
    socket->setReadBufferSize(qobject_cast<QSslSocket *>(socket) ? kTlsReadBufferBytes : kReadBufferBytes);
    if (!socket->setSocketDescriptor(descriptor)) {
        const int code = errnoFor(socket->error());
        delete socket;
        ::close(descriptor);
        emit disconnected();
        raise(windowsSocketError(errorString(code), code, "connect"));
    }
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
    m_encrypted = qobject_cast<QSslSocket *>(socket) != nullptr;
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
    if (!m_active || !m_socket || bytes.isEmpty())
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

QByteArray ClientSocket::receiveText()
{
    if (!m_socket)
        return {};
    const QByteArray bytes = m_socket->readAll();
    m_bytesTaken += quint64(bytes.size());
    return bytes;
}

void ClientSocket::onReadyRead()
{
    const SocketSlotScope scope(*this);
    if (m_delivering)
        return;
    if (m_encrypted) {
        offerDecryptedLater();
        return;
    }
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
        if (!m_socket || m_socket->bytesAvailable() == 0 || m_bytesTaken == takenBefore)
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
    // The peer's close (or reset) is followed by disconnected(), handled there.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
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
    m_peerClosed = true;
    if (m_delivering)
        return; // onReadyRead() finishes the close once the handler has the data
    if (m_socket->bytesAvailable() > 0)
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
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    m_peerClosed = false;
    // Before Qt closes its descriptor: the connection ends only with the last one.
    m_watch.reset();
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
