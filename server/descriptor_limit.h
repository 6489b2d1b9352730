#pragma once
// Open descriptors: each connection takes one, so the limit on them is a limit on
// connections. At start the soft limit is raised to the hard one, and the door
// admits no more connections than fit under it with room to spare for the rest
// (the listening socket, the log, the folder's watch, files being read and written),
// so that a crowd of idle connections can't use up every descriptor.
#include "server/result.h"

#include <sys/resource.h>

namespace qb::serve {

// Descriptors kept for everything but connections.
inline constexpr rlim_t kReservedDescriptors = 32;
// The fewest connections the server starts with.
inline constexpr int kFewestConnections = 8;

// Raises the soft limit on open descriptors to the hard one; returns the limit in
// force afterwards.
Result<rlim_t> raiseDescriptorLimit();

// How many connections fit under `limit` descriptors, at most `wanted`; 0 when
// fewer than kFewestConnections do.
int connectionsWithin(rlim_t limit, int wanted);

} // namespace qb::serve
