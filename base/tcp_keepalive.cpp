/*
 * Turns keep-alive and its timing on for a socket, or reads the same five options back, through
 * two small wrappers that reduce each system call to an errno or an optional.
 */
#include "base/tcp_keepalive.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <tuple>

namespace qb {

namespace {

int setOption(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

std::optional<int> option(int fd, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0)
        return std::nullopt;
    return value;
}

} // namespace

int setKeepAlive(int fd, const KeepAlive &settings)
{
    // The first element names std::tuple because the list's type is deduced from it; the bare
    // braces after it could not supply one.
    for (const auto &[level, name, value] : {std::tuple{SOL_SOCKET, SO_KEEPALIVE, 1},
                                             {IPPROTO_TCP, TCP_KEEPIDLE, settings.idleSeconds},
                                             {IPPROTO_TCP, TCP_KEEPINTVL, settings.intervalSeconds},
                                             {IPPROTO_TCP, TCP_KEEPCNT, settings.probes},
                                             {IPPROTO_TCP, TCP_USER_TIMEOUT, settings.userTimeoutMs}}) {
        // Options set before the failing one stay set: if TCP_KEEPCNT is refused, keep-alive is
        // already on with the new idle and interval times.
        if (const int error = setOption(fd, level, name, value))
            return error;
    }
    return 0;
}

std::optional<KeepAlive> keepAliveOf(int fd)
{
    const std::optional<int> on = option(fd, SOL_SOCKET, SO_KEEPALIVE);
    const std::optional<int> idle = option(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    const std::optional<int> interval = option(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    const std::optional<int> probes = option(fd, IPPROTO_TCP, TCP_KEEPCNT);
    const std::optional<int> userTimeout = option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
    // One unreadable option discards the whole answer, so a default 0 never passes for a setting.
    if (!on || *on == 0 || !idle || !interval || !probes || !userTimeout)
        return std::nullopt;
    return KeepAlive{*idle, *interval, *probes, *userTimeout};
}

} // namespace qb
