#include "platform/tls_context.h"

#include <QByteArray>

#include <cstdlib>
#include <mutex>
#include <openssl/ssl.h>

namespace qb::tls {

namespace {

// OpenSSL's own read buffer: with read-ahead it takes this much from the socket in
// one call rather than two calls for every record (its header, then the rest).
constexpr long kReadAheadBytes = 256 << 10;

QByteArray environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? QByteArray(value) : QByteArray();
}

SSL_CTX *makeContext()
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return nullptr;
    // The chain is verified against the system's CAs and the host name, but a
    // failure does not end the handshake: the owner may still trust the server by
    // its fingerprint, and reads the verdict with SSL_get_verify_result().
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // A server's TCP close without close_notify is its close, as it is for Qt's
    // sockets: the messages say themselves where they end. Without this option
    // OpenSSL answers such an end with an alert, which the closed peer meets with a
    // reset, and the close would read as one.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, kReadAheadBytes);
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(context) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

} // namespace

SSL_CTX *clientContext()
{
    static std::mutex mutex;
    static SSL_CTX *context = nullptr;
    static QByteArray madeForFile;
    static QByteArray madeForDirectory;
    const std::lock_guard lock(mutex);
    const QByteArray file = environment("SSL_CERT_FILE");
    const QByteArray directory = environment("SSL_CERT_DIR");
    if (!context || file != madeForFile || directory != madeForDirectory) {
        SSL_CTX_free(context); // connections made from it keep their own reference
        context = makeContext();
        madeForFile = file;
        madeForDirectory = directory;
    }
    return context;
}

} // namespace qb::tls
