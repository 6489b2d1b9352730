#pragma once
// How a TCP connection notices a peer that is gone without a word (a cable pulled, a
// laptop closed, a partition that never heals): keep-alive probes while it is idle,
// and a limit on how long sent data may wait for its acknowledgement, since probes
// don't run while data waits. Qt's own option only turns keep-alive on, with the
// system's two hours of silence; these are set on the descriptor itself.
#include <optional>

namespace qb {

struct KeepAlive {
    int idleSeconds = 0;     // TCP_KEEPIDLE: silence before the first probe
    int intervalSeconds = 0; // TCP_KEEPINTVL: between probes
    int probes = 0;          // TCP_KEEPCNT: unanswered probes that end the connection
    int userTimeoutMs = 0;   // TCP_USER_TIMEOUT: how long sent data may go unacknowledged

    friend bool operator==(const KeepAlive &, const KeepAlive &) = default;
};

// A dead link ends the connection within about a minute, idle or not.
inline constexpr KeepAlive kDeadLinkWithinAMinute{30, 10, 3, 60'000};

// Turns keep-alive on for the socket `fd` with these settings. 0, or the errno of the
// first option that could not be set.
int setKeepAlive(int fd, const KeepAlive &settings);
// The settings as the socket has them; nothing when keep-alive is off or they can't
// be read.
std::optional<KeepAlive> keepAliveOf(int fd);

} // namespace qb
