/*
 * Opens the listening socket and hands each connection to the owner as a Qt socket. The notifier
 * reports waiting connections to acceptPending(), which takes them until none is left, the burst
 * is used up or an error calls for a pause. pause() switches the notifier off and m_resume
 * switches it on again, so accepting depends on a running event loop. The callbacks run inside the
 * accept loop and may change the listener's state.
 */
#include "server/listener.h"

#include "base/error_text.h"
#include "base/tcp_keepalive.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qb::serve {

namespace {

// Connections taken in one go before the event loop gets its turn again.
constexpr int kAcceptBurst = 64;

} // namespace

Listener::Listener(QObject *parent)
    : QObject(parent)
{
    m_resume.setSingleShot(true);
    connect(&m_resume, &QTimer::timeout, this, [this] {
        // Connections still in the backlog make the notifier fire again once it is enabled.
        if (m_notifier)
            m_notifier->setEnabled(true);
    });
}

Listener::~Listener()
{
    close();
}

Result<> Listener::listen(const QHostAddress &address, quint16 port, int backlog)
{
    // The old socket goes first, so the same port can be bound again; if a later step fails, the
    // listener stays closed.
    close();
    sockaddr_storage storage{};
    socklen_t length = 0;
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        if (const QString scope = address.scopeId(); !scope.isEmpty()) {
            // The scope may be an index ("2") or an interface name ("eth0"); a name the system
            // doesn't know gives 0, which is no scope.
            bool numeric = false;
            const uint index = scope.toUInt(&numeric);
            in6->sin6_scope_id = numeric ? index : if_nametoindex(scope.toUtf8().constData());
        }
        length = sizeof *in6;
    } else if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *in4;
    } else {
        return Failure{"not an IPv4 or IPv6 address"};
    }

    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return Failure{errorText(errno)};
    // SO_REUSEADDR lets a restarted server bind its port while old connections linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6) // an IPv6 address means IPv6 only
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&storage), length) != 0 || ::listen(fd.get(), backlog) != 0)
        return Failure{errorText(errno)};
    // Asked back from the kernel because port 0 lets it choose one; port() then tells the real
    // number.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &boundLength);
    m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                      : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    m_address = address;
    // Stored only now that bind() and listen() have succeeded; on the earlier returns the local
    // `fd` closes the socket.
    m_fd = std::move(fd);
    m_notifier = std::make_unique<QSocketNotifier>(m_fd.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &Listener::acceptPending);
    return {};
}

void Listener::close()
{
    // The timer and the notifier go before the descriptor, so nothing watches a number the system
    // may hand out again. address() and port() keep their last values.
    m_resume.stop();
    m_notifier.reset();
    m_fd.reset();
}

void Listener::acceptPending()
{
    // With 100 connections waiting, 64 are taken now and the rest when the notifier fires again.
    // m_fd is tested each round because a callback may have called close().
    for (int taken = 0; taken < kAcceptBurst && m_fd; ++taken) {
        UniqueFd accepted(::accept4(m_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (accepted) {
            // A client that vanished (a laptop closed, a link cut) sends no FIN: without
            // probes its connection would hold a slot and a descriptor for ever. Best
            // effort: a socket that refuses them still serves.
            setKeepAlive(accepted.get(), kDeadLinkWithinAMinute);
            QTcpSocket *socket = makesTlsSockets ? new QSslSocket : new QTcpSocket;
            // Until release() below, `accepted` still owns the descriptor and closes it when the
            // socket won't take it.
            if (!socket->setSocketDescriptor(accepted.get())) {
                delete socket;
                continue;
            }
            accepted.release(); // the socket's now
            if (onAccepted)
                onAccepted(socket);
            continue;
        }
        switch (errno) {
        case EAGAIN:
            return; // nothing more is waiting
        // A retry after making room uses up one of the burst's rounds too, so this can't go on
        // without end.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // Out of descriptors or memory: each try fails at once while the
            // connection waits, so make room, or pause instead of spinning.
            if (onOutOfDescriptors && onOutOfDescriptors())
                continue;
            if (onLog)
                onLog("Can't accept connections for now: " + errorText(errno) + "; trying again in "
                      + QByteArray::number(kPauseWhenFull.count()) + " ms");
            pause();
            return;
        // Linux reports network errors already pending on a new connection through accept()
        // itself.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            continue; // that connection's trouble, not the listener's
        // An unexpected error pauses as well, since the notifier would otherwise fire again at
        // once.
        default:
            if (onLog)
                onLog("Can't accept connections for now: " + errorText(errno) + "; trying again in "
                      + QByteArray::number(kPauseWhenFull.count()) + " ms");
            pause();
            return;
        }
    }
}

void Listener::pause()
{
    // There is no notifier left if a callback closed the listener just before; starting the timer
    // would then serve nothing.
    if (!m_notifier)
        return;
    m_notifier->setEnabled(false);
    m_resume.start(kPauseWhenFull);
}

} // namespace qb::serve
