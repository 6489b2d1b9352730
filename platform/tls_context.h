#pragma once
// The OpenSSL context that every TLS client connection of Quillbox is made from:
// TLS 1.2 or later, the system's CA store (OpenSSL's default paths, so SSL_CERT_FILE
// and SSL_CERT_DIR are honoured as by any OpenSSL program), no renegotiation, no
// session cache (each connection shows its certificate again), whole network reads.
#include <openssl/types.h>

namespace qb::tls {

// The context, made on first use (loading the system's CA file takes tens of
// milliseconds) and made again when SSL_CERT_FILE or SSL_CERT_DIR changed. Each
// SSL made from it holds a reference of its own. Null when OpenSSL can't make one.
SSL_CTX *clientContext();

} // namespace qb::tls
