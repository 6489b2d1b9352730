#pragma once
// libsodium started once for the whole program, by whichever caller needs it first.
#include <sodium.h>

namespace qb {

// True when libsodium is initialised (sodium_init() runs on the first call only).
// Thread-safe.
inline bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace qb
