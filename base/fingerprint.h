#pragma once
// A certificate's fingerprint as people compare it: the SHA-256 digest of the
// certificate (its DER form) in upper-case hex pairs joined by ':', as quillbox-serve
// prints it at start and the client shows it before it trusts a server.
#include <QByteArray>
#include <QByteArrayView>

namespace qb {

// "5F:3A:...", 95 characters for a SHA-256 digest.
inline QByteArray fingerprintText(QByteArrayView sha256)
{
    return sha256.toByteArray().toHex(':').toUpper();
}

} // namespace qb
