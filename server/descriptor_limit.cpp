/*
 * Lifts the process's soft descriptor limit where the system allows it, and separately turns a
 * given limit into a number of connections; no state is kept between the two.
 */
#include "server/descriptor_limit.h"

#include "base/error_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qb::serve {

Result<rlim_t> raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Failure{QByteArray("can't read the limit on open descriptors: ") + errorText(errno)};
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return raised.rlim_cur;
        // A hard limit of "unlimited" may be above what the kernel takes (nr_open).
    }
    return limit.rlim_cur;
}

int connectionsWithin(rlim_t limit, int wanted)
{
    // With 100 wanted, a limit of 132 or more gives 100, 50 gives 18, and 39 leaves 7, too few, so
    // 0.
    if (limit == RLIM_INFINITY || limit >= rlim_t(wanted) + kReservedDescriptors)
        return wanted;
    const rlim_t room = limit > kReservedDescriptors ? limit - kReservedDescriptors : 0;
    return room >= rlim_t(kFewestConnections) ? int(room) : 0;
}

} // namespace qb::serve
