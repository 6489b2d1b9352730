#pragma once
// Wiping secrets (passwords, keys) from memory before it is given back, in a way the
// compiler can't leave out (libsodium's sodium_memzero).
#include <QByteArray>

#include <cstddef>
#include <sodium.h>

namespace qb {

inline void wipe(void *data, std::size_t size)
{
    sodium_memzero(data, size);
}

// Wipes the bytes the array holds (its size stays).
inline void wipe(QByteArray &secret)
{
    if (!secret.isEmpty())
        wipe(secret.data(), std::size_t(secret.size()));
}

} // namespace qb
