// Opening a ClientSocket: the name lookup and the non-blocking connect, up to a
// connected descriptor (see the contract in client_socket.h).
#include "platform/client_socket.h"
#include "platform/client_socket_private.h"

#include "base/error_text.h"

#include "platform/error_guard.h"
#include "platform/platform_error.h"

#include <QMetaObject>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qb {

namespace {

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
            throw SocketError(QStringLiteral("No address specified"));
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
    m_connectDescriptor.reset();
}

void ClientSocket::startLookup(quint64 attempt)
{
    m_pending = true;
    const QByteArray name = m_host.toUtf8();
    try {
        std::thread([answers = m_lookupAnswers, owner = this, attempt, name] {
            const LookupResult result = resolve(name, false);
            answers.post([owner, attempt, result] { owner->onLookupDone(attempt, result); });
        }).detach();
    } catch (const std::system_error &error) {
        m_pending = false;
        emit disconnected();
        const int code = error.code().value();
        throw SocketError(windowsSocketError(errorString(code), code, "ASync Lookup"));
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
            throw SocketError(windowsSocketError(text, code, "ASync Lookup"));
    });
}

void ClientSocket::startConnect(quint64 attempt, const LookupResult &found)
{
    LookupResult target = found;
    setAddressPort(target.address, m_attemptPort);

    UniqueFd descriptor(::socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!descriptor) {
        m_pending = false;
        throw SocketError(QStringLiteral("Can't create new socket"));
    }
    if (::connect(descriptor.get(), reinterpret_cast<const sockaddr *>(&target.address), target.length) != 0
        && errno != EINPROGRESS && errno != EINTR) {
        const int code = errno;
        descriptor.reset();
        if (isAttemptOutcome(code)) {
            m_pending = true;
            failAttemptLater(attempt, code);
            return;
        }
        m_pending = false;
        emit disconnected();
        throw SocketError(windowsSocketError(errorString(code), code, "connect"));
    }

    // Even a connect that completes at once is announced from the event loop, so
    // open() never emits connected() itself.
    m_pending = true;
    m_connectDescriptor = std::move(descriptor);
    m_connectNotifier = new QSocketNotifier(qintptr(m_connectDescriptor.get()), QSocketNotifier::Write, this);
    connect(m_connectNotifier, &QSocketNotifier::activated, this, &ClientSocket::onConnectReady);
}

void ClientSocket::onConnectReady()
{
    UniqueFd descriptor = std::move(m_connectDescriptor);
    m_connectNotifier->setEnabled(false);
    m_connectNotifier->deleteLater(); // we are inside its signal
    m_connectNotifier = nullptr;
    m_pending = false;

    int code = 0;
    socklen_t length = sizeof code;
    if (::getsockopt(descriptor.get(), SOL_SOCKET, SO_ERROR, &code, &length) != 0)
        code = errno;
    runGuarded([&] {
        if (code != 0) {
            descriptor.reset();
            failAttempt(code);
            return;
        }
        establish(std::move(descriptor));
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
        throw SocketError(QStringLiteral("Asynchronous socket error %1").arg(left));
}

} // namespace qb
