#include "platform/tls_connection.h"

#include "base/error_text.h"
#include "platform/tls_context.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <utility>

namespace qb {

// The descriptor as OpenSSL's BIO sees it, and the errno value of the last system
// call that failed (OpenSSL's error queue doesn't keep it).
struct TlsSocketIo {
    int descriptor = -1;
    int lastErrno = 0;
    bool endOfStream = false;
};

namespace {

// One SSL_write hands OpenSSL at most this much; it makes records of it until the
// kernel takes no more.
constexpr qsizetype kWriteChunk = 1 << 20;
// Written bytes are removed from the front of the queue once this many collected.
constexpr qsizetype kCompactAfter = 1 << 20;
// What a closing connection reads and drops in one turn of the event loop.
constexpr qsizetype kDrainPerTurn = 1 << 20;

TlsSocketIo &ioOf(BIO *bio)
{
    return *static_cast<TlsSocketIo *>(BIO_get_data(bio));
}

int socketRead(BIO *bio, char *data, size_t size, size_t *done)
{
    TlsSocketIo &io = ioOf(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(io.descriptor, data, size, 0);
        if (n > 0) {
            *done = size_t(n);
            return 1;
        }
        if (n == 0) {
            io.endOfStream = true;
            io.lastErrno = 0;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        io.lastErrno = errno;
        return 0;
    }
}

// send() with MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE
// that ends the program (OpenSSL's own socket BIO uses write()).
int socketWrite(BIO *bio, const char *data, size_t size, size_t *done)
{
    TlsSocketIo &io = ioOf(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(io.descriptor, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            *done = size_t(n);
            return 1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        io.lastErrno = errno;
        return 0;
    }
}

long socketControl(BIO *bio, int command, long, void *)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return ioOf(bio).endOfStream ? 1 : 0;
    default:
        return 0;
    }
}

const BIO_METHOD *socketMethod()
{
    static BIO_METHOD *const method = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillbox socket");
        if (made) {
            BIO_meth_set_read_ex(made, socketRead);
            BIO_meth_set_write_ex(made, socketWrite);
            BIO_meth_set_ctrl(made, socketControl);
        }
        return made;
    }();
    return method;
}

bool isPeerGone(int code)
{
    return code == 0 || code == ECONNRESET || code == EPIPE;
}

bool isUnexpectedEnd(unsigned long error)
{
    return ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

} // namespace

TlsConnection::SlotScope::SlotScope(TlsConnection &owner)
    : m_owner(owner)
{
    ++m_owner.m_slotDepth;
}

TlsConnection::SlotScope::~SlotScope()
{
    if (--m_owner.m_slotDepth == 0 && m_owner.m_disposed)
        m_owner.deleteLater();
}

TlsConnection::TlsConnection(UniqueFd descriptor, const QString &host, const QList<QByteArray> &protocols,
                             qsizetype readLimit, QObject *parent)
    : QObject(parent),
      m_descriptor(std::move(descriptor)),
      m_io(std::make_unique<TlsSocketIo>()),
      m_protocols(protocols),
      m_readLimit(readLimit)
{
    m_io->descriptor = m_descriptor.get();
    SSL_CTX *context = tls::clientContext();
    const BIO_METHOD *method = socketMethod();
    BIO *bio = context && method ? BIO_new(method) : nullptr;
    m_ssl = bio ? SSL_new(context) : nullptr;
    if (!m_ssl) {
        BIO_free(bio);
        return; // startHandshake() reports it
    }
    BIO_set_data(bio, m_io.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_connect_state(m_ssl);
    setUpPeerName(host);
    setUpProtocols(protocols);

    m_readNotifier = new QSocketNotifier(qintptr(m_descriptor.get()), QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(qintptr(m_descriptor.get()), QSocketNotifier::Write, this);
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { onWritable(); });
}

TlsConnection::~TlsConnection()
{
    SSL_free(m_ssl); // and its BIO; the descriptor closes with m_descriptor
}

// The name the certificate must carry, checked by OpenSSL's verification: an address
// against the certificate's IP entries, a name (in its ASCII form) against its DNS
// entries, which the server also gets by SNI to choose its certificate.
void TlsConnection::setUpPeerName(const QString &host)
{
    const QByteArray text = host.toUtf8();
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), text.constData()) == 1) {
        m_peerNameChecked = true;
        return;
    }
    const QByteArray name = QUrl::toAce(host);
    if (name.isEmpty())
        return; // no name to check: no CA vouches for this host
    SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    m_peerNameChecked = SSL_set1_host(m_ssl, name.constData()) == 1;
    SSL_set_tlsext_host_name(m_ssl, name.constData());
}

void TlsConnection::setUpProtocols(const QList<QByteArray> &protocols)
{
    QByteArray wire; // each name after its length, as ALPN lists them
    for (const QByteArray &protocol : protocols) {
        if (protocol.isEmpty() || protocol.size() > 255)
            continue;
        wire.append(char(protocol.size()));
        wire.append(protocol);
    }
    if (!wire.isEmpty())
        SSL_set_alpn_protos(m_ssl, reinterpret_cast<const unsigned char *>(wire.constData()), unsigned(wire.size()));
}

void TlsConnection::startHandshake()
{
    if (!m_ssl) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                const SlotScope scope(*this);
                m_phase = Phase::Dead;
                m_descriptor.reset();
                emit handshakeFailed(
                    {HandshakeFailure::Kind::System, QStringLiteral("OpenSSL could not start a TLS connection")});
            },
            Qt::QueuedConnection);
        return;
    }
    // The connected socket is writable at once: the first step sends the greeting
    // from the event loop.
    m_handshakeWantsWrite = true;
    updateNotifiers();
}

QByteArray TlsConnection::certificateDigest() const
{
    const X509 *certificate = m_ssl ? SSL_get0_peer_certificate(m_ssl) : nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

QString TlsConnection::protocolName() const
{
    switch (m_ssl ? SSL_version(m_ssl) : 0) {
    case TLS1_3_VERSION:
        return QStringLiteral("TLS 1.3");
    case TLS1_2_VERSION:
        return QStringLiteral("TLS 1.2");
    default:
        return QStringLiteral("TLS");
    }
}

bool TlsConnection::verifiedByCa() const
{
    return m_ssl && m_peerNameChecked && SSL_get0_peer_certificate(m_ssl) && SSL_get_verify_result(m_ssl) == X509_V_OK;
}

QByteArray TlsConnection::negotiatedProtocol() const
{
    const unsigned char *data = nullptr;
    unsigned int length = 0;
    if (m_ssl)
        SSL_get0_alpn_selected(m_ssl, &data, &length);
    const QByteArray selected(reinterpret_cast<const char *>(data), int(length));
    // OpenSSL refuses a name that was not offered; the check keeps that true here.
    return length > 0 && m_protocols.contains(selected) ? selected : QByteArray();
}

QByteArrayView TlsConnection::take()
{
    if (m_inSize == 0)
        return {};
    std::swap(m_in, m_given);
    const qsizetype size = std::exchange(m_inSize, 0);
    // Reading stopped at the limit: OpenSSL may hold records that the socket will
    // never announce again.
    if (m_stoppedFull && m_phase == Phase::Established && m_end == End::Open)
        fillLater();
    m_stoppedFull = false;
    updateNotifiers();
    return QByteArrayView(m_given.get(), size);
}

int TlsConnection::write(QByteArrayView bytes)
{
    if (m_phase != Phase::Established || m_end != End::Open || bytes.isEmpty())
        return 0; // an end already seen is reported by readable()
    m_out.append(bytes.data(), bytes.size());
    const int failure = flush();
    if (failure != 0)
        endWith(End::Failed, failure, true);
    updateNotifiers();
    return failure;
}

void TlsConnection::finish(int lingerMs)
{
    if (m_phase != Phase::Established || m_end != End::Open) {
        abort();
        dispose();
        return;
    }
    m_phase = Phase::Finishing;
    m_in.reset(); // what take() gave stays until the object goes
    m_inSize = 0;
    m_lingerTimer = new QTimer(this);
    m_lingerTimer->setSingleShot(true);
    connect(m_lingerTimer, &QTimer::timeout, this, [this] {
        const SlotScope scope(*this);
        abort();
        dispose();
    });
    m_lingerTimer->start(lingerMs);
    proceedFinishing();
}

void TlsConnection::abort()
{
    if (m_phase == Phase::Dead)
        return;
    m_phase = Phase::Dead;
    updateNotifiers();
    if (m_lingerTimer)
        m_lingerTimer->stop();
    m_in.reset();
    m_inSize = 0;
    m_out.clear();
    m_outDone = 0;
    m_io->descriptor = -1;
    m_descriptor.reset();
}

void TlsConnection::dispose()
{
    m_disposed = true;
    if (m_slotDepth == 0)
        deleteLater();
}

// ---------------------------------------------------------------- driven by the loop

// The handshake and the close go one step, whichever way the descriptor became
// ready; true unless the connection is established, which each direction handles.
bool TlsConnection::stepUnlessEstablished()
{
    switch (m_phase) {
    case Phase::Handshaking:
        stepHandshake();
        return true;
    case Phase::Finishing:
        proceedFinishing();
        return true;
    case Phase::Dead:
        return true;
    case Phase::Established:
        break;
    }
    return false;
}

void TlsConnection::onReadable()
{
    const SlotScope scope(*this);
    if (stepUnlessEstablished())
        return;
    bool changed = false;
    if (m_writeWantsRead)
        changed = flushFromLoop();
    if (!changed)
        changed = readMore();
    updateNotifiers();
    if (changed)
        emit readable();
}

void TlsConnection::onWritable()
{
    const SlotScope scope(*this);
    if (stepUnlessEstablished())
        return;
    bool changed = false;
    if (m_readWantsWrite) {
        m_readWantsWrite = false;
        changed = readMore();
    }
    if (m_end == End::Open)
        changed = flushFromLoop() || changed;
    updateNotifiers();
    if (changed)
        emit readable();
}

void TlsConnection::fillLater()
{
    if (m_fillQueued)
        return;
    m_fillQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            const SlotScope scope(*this);
            m_fillQueued = false;
            if (m_phase != Phase::Established)
                return;
            const bool changed = readMore();
            updateNotifiers();
            if (changed)
                emit readable();
        },
        Qt::QueuedConnection);
}

void TlsConnection::stepHandshake()
{
    m_handshakeWantsRead = false;
    m_handshakeWantsWrite = false;
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        m_phase = Phase::Established;
        updateNotifiers();
        // The server's last flight may have brought records along (a session ticket,
        // its first data) that the socket won't announce again.
        fillLater();
        emit handshakeDone();
        return;
    }
    const int error = SSL_get_error(m_ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        m_handshakeWantsRead = error == SSL_ERROR_WANT_READ;
        m_handshakeWantsWrite = error == SSL_ERROR_WANT_WRITE;
        updateNotifiers();
        return;
    }
    const HandshakeFailure failure = handshakeFailureOf(error);
    abort();
    emit handshakeFailed(failure);
}

TlsConnection::HandshakeFailure TlsConnection::handshakeFailureOf(int sslError)
{
    using Kind = HandshakeFailure::Kind;
    if (sslError == SSL_ERROR_ZERO_RETURN)
        return {Kind::PeerClosed, {}};
    const unsigned long error = ERR_peek_error();
    if (sslError == SSL_ERROR_SYSCALL || error == 0) {
        const int code = m_io->lastErrno;
        if (isPeerGone(code))
            return {Kind::PeerClosed, {}};
        return {Kind::System, errorString(code)};
    }
    if (isUnexpectedEnd(error))
        return {Kind::PeerClosed, {}};
    const char *reason = ERR_reason_error_string(error);
    return {Kind::Refused, reason ? QString::fromLatin1(reason) : QStringLiteral("OpenSSL error %1").arg(error)};
}

// Reads and decrypts what the socket and OpenSSL hold, up to the limit. Whether
// bytes came or the connection ended.
bool TlsConnection::readMore()
{
    if (m_end != End::Open)
        return false;
    if (!m_in)
        m_in.reset(new char[size_t(m_readLimit)]);
    const qsizetype before = m_inSize;
    m_stoppedFull = false;
    for (;;) {
        if (m_inSize >= m_readLimit) {
            m_stoppedFull = true;
            break;
        }
        size_t n = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(m_ssl, m_in.get() + m_inSize, size_t(m_readLimit - m_inSize), &n);
        if (result == 1) {
            m_inSize += qsizetype(n);
            continue;
        }
        const int error = SSL_get_error(m_ssl, result);
        if (error == SSL_ERROR_WANT_READ)
            break;
        if (error == SSL_ERROR_WANT_WRITE) {
            m_readWantsWrite = true;
            break;
        }
        // The server's close_notify, its TCP close or reset, or a failure.
        if (error == SSL_ERROR_ZERO_RETURN)
            endWith(End::ByPeer, 0, false);
        else if (const int code = failureOf(error); code == ECONNRESET)
            endWith(End::ByPeer, 0, false);
        else
            endWith(End::Failed, code, false);
        return true;
    }
    return m_inSize != before;
}

// The errno value an OpenSSL failure stands for: ECONNRESET when the peer is gone
// (its close without close_notify included), EIO for a broken TLS exchange.
int TlsConnection::failureOf(int sslError)
{
    const unsigned long error = ERR_peek_error();
    if (sslError == SSL_ERROR_ZERO_RETURN || isUnexpectedEnd(error))
        return ECONNRESET;
    if (sslError == SSL_ERROR_SYSCALL || error == 0)
        return isPeerGone(m_io->lastErrno) ? ECONNRESET : m_io->lastErrno;
    return EIO;
}

// Hands the queue to OpenSSL until the kernel takes no more. 0, or the failure.
int TlsConnection::flush()
{
    m_writeBlocked = false;
    m_writeWantsRead = false;
    while (m_outDone < m_out.size()) {
        // After a write that had to wait, OpenSSL wants at least as many bytes again:
        // the queue only grows behind m_outDone, so this never gets shorter.
        const size_t chunk = size_t(std::min(m_out.size() - m_outDone, kWriteChunk));
        size_t n = 0;
        ERR_clear_error();
        const int result = SSL_write_ex(m_ssl, m_out.constData() + m_outDone, chunk, &n);
        if (result == 1) {
            m_outDone += qsizetype(n);
            continue;
        }
        const int error = SSL_get_error(m_ssl, result);
        if (error == SSL_ERROR_WANT_WRITE) {
            m_writeBlocked = true;
            break;
        }
        if (error == SSL_ERROR_WANT_READ) {
            m_writeWantsRead = true;
            break;
        }
        return failureOf(error);
    }
    if (m_outDone == m_out.size()) {
        m_out.clear();
        m_outDone = 0;
    } else if (m_outDone >= kCompactAfter) {
        // OpenSSL accepts the rest of a waiting write from another address.
        m_out.remove(0, m_outDone);
        m_outDone = 0;
    }
    return 0;
}

// A flush from the event loop: a failure ends the connection. Whether it did.
bool TlsConnection::flushFromLoop()
{
    const int failure = flush();
    if (failure == 0)
        return false;
    if (failure == ECONNRESET)
        endWith(End::ByPeer, 0, true);
    else
        endWith(End::Failed, failure, true);
    return true;
}

// The owner's close, step by step: the queue, close_notify and TCP's FIN out, and
// whatever comes read and dropped, until the peer closes too.
void TlsConnection::proceedFinishing()
{
    // At most kDrainPerTurn bytes per turn of the event loop, however fast the
    // server sends, so that the linger's timer gets its turn.
    char scratch[16 << 10];
    for (qsizetype drained = 0; !m_drained && drained < kDrainPerTurn;) {
        const ssize_t n = ::recv(m_descriptor.get(), scratch, sizeof scratch, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) {
            drained += std::max<ssize_t>(n, 0);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0) {
            abort(); // reset: nothing more goes out either
            dispose();
            return;
        }
        m_drained = true;
    }
    if (flush() != 0) {
        abort();
        dispose();
        return;
    }
    if (bytesToWrite() > 0) {
        updateNotifiers();
        return;
    }
    if (!m_closeNotifySent) {
        ERR_clear_error();
        const int result = SSL_shutdown(m_ssl);
        if (result < 0) {
            if (SSL_get_error(m_ssl, result) == SSL_ERROR_WANT_WRITE) {
                m_writeBlocked = true;
                updateNotifiers();
                return;
            }
            abort();
            dispose();
            return;
        }
        m_closeNotifySent = true;
        ::shutdown(m_descriptor.get(), SHUT_WR);
    }
    if (m_drained) {
        abort();
        dispose();
        return;
    }
    updateNotifiers();
}

void TlsConnection::endWith(End end, int failure, bool inSend)
{
    m_end = end;
    m_failure = failure;
    m_failedInSend = inSend;
}

void TlsConnection::updateNotifiers()
{
    if (!m_readNotifier)
        return;
    bool wantRead = false;
    bool wantWrite = false;
    switch (m_phase) {
    case Phase::Handshaking:
        wantRead = m_handshakeWantsRead;
        wantWrite = m_handshakeWantsWrite;
        break;
    case Phase::Established:
        if (m_end != End::Open)
            break;
        wantRead = (m_inSize < m_readLimit && !m_readWantsWrite) || m_writeWantsRead;
        wantWrite = m_readWantsWrite || (bytesToWrite() > 0 && m_writeBlocked);
        break;
    case Phase::Finishing:
        wantRead = !m_drained;
        wantWrite = m_writeBlocked;
        break;
    case Phase::Dead:
        break;
    }
    if (m_readNotifier->isEnabled() != wantRead)
        m_readNotifier->setEnabled(wantRead);
    if (m_writeNotifier->isEnabled() != wantWrite)
        m_writeNotifier->setEnabled(wantWrite);
}

} // namespace qb
