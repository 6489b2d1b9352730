#pragma once
// One TLS client connection, run by OpenSSL over a connected non-blocking TCP
// descriptor and driven by the event loop: the handshake, what the server's
// certificate says, reading into a bounded buffer, writing whatever it is given, and
// an orderly end. It decides nothing about trust: its owner looks at the server once
// the handshake is done, and nothing is written before the owner writes.
//
// Reading: decrypted bytes collect in a buffer of at most readLimit bytes; take()
// hands them all over and the buffer fills again behind them. While it is full
// nothing is read, so the server waits in TCP's flow control. What take() gave stays
// valid until the next take().
//
// Signals come from the event loop, never from inside a call of the owner's.
#include "base/unique_fd.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <openssl/types.h>

class QSocketNotifier;
class QTimer;

namespace qb {

struct TlsSocketIo;

class TlsConnection : public QObject {
    Q_OBJECT
public:
    // Why a handshake did not complete.
    struct HandshakeFailure {
        enum class Kind {
            PeerClosed, // the server closed (or reset) the connection
            Refused,    // the TLS exchange failed: an alert, or bytes that are no TLS
            System,     // a system call failed
        };
        Kind kind = Kind::System;
        QString detail; // OpenSSL's reason, or the system's text
    };
    // How an established connection ended.
    enum class End {
        Open,
        ByPeer, // close_notify, the TCP connection closed, or reset
        Failed, // failure() says why
    };

    // Takes `descriptor` (closed with this object). The certificate must name `host`
    // (a name, or an IPv4 or IPv6 address); `protocols` are offered by ALPN.
    TlsConnection(UniqueFd descriptor, const QString &host, const QList<QByteArray> &protocols, qsizetype readLimit,
                  QObject *parent = nullptr);
    ~TlsConnection() override;
    TlsConnection(const TlsConnection &) = delete;
    TlsConnection &operator=(const TlsConnection &) = delete;

    int descriptor() const { return m_descriptor.get(); }

    // Starts the handshake from the event loop; handshakeDone() or handshakeFailed()
    // follows.
    void startHandshake();
    bool established() const { return m_phase == Phase::Established; }

    // Of the completed handshake.
    QByteArray certificateDigest() const; // SHA-256 of the server's certificate (DER)
    QString protocolName() const;         // "TLS 1.3" or "TLS 1.2"
    // The chain ends at a CA of the system's store and names the host.
    bool verifiedByCa() const;
    // The ALPN protocol the server selected of those offered; empty when none.
    QByteArray negotiatedProtocol() const;

    qsizetype bytesAvailable() const { return m_inSize; }
    QByteArrayView take();

    // Queues the bytes and writes what the kernel takes now, the rest as it takes
    // more. 0, or the errno value of the failure (ECONNRESET for a peer that reset or
    // went, EIO for a TLS failure).
    int write(QByteArrayView bytes);
    // Bytes given to write() that are not in the kernel's hands yet.
    qsizetype bytesToWrite() const { return m_out.size() - m_outDone; }

    End end() const { return m_end; }
    // The errno value of a failed connection, and whether a write met it.
    int failure() const { return m_failure; }
    bool failedInSend() const { return m_failedInSend; }

    // Ends the connection as the owner's close: what waits is written, then
    // close_notify, and TCP's side closed; what comes after is read and dropped
    // until the server closes or lingerMs passed. Then the object deletes itself.
    void finish(int lingerMs);
    // Ends the connection at once; nothing more is read, written or signalled.
    void abort();
    // Deletes the object once none of its own slots is running.
    void dispose();

signals:
    void handshakeDone();
    void handshakeFailed(const qb::TlsConnection::HandshakeFailure &failure);
    // Decrypted bytes wait, or the connection ended (end()); both may hold at once,
    // and then the bytes came before the end.
    void readable();

private:
    enum class Phase { Handshaking, Established, Finishing, Dead };

    // Counts the own slots running on the stack, so that dispose() can wait for them.
    class SlotScope {
    public:
        explicit SlotScope(TlsConnection &owner);
        ~SlotScope();
        SlotScope(const SlotScope &) = delete;
        SlotScope &operator=(const SlotScope &) = delete;

    private:
        TlsConnection &m_owner;
    };

    void setUpPeerName(const QString &host);
    void setUpProtocols(const QList<QByteArray> &protocols);

    void onReadable();
    void onWritable();
    bool stepUnlessEstablished();
    void stepHandshake();
    HandshakeFailure handshakeFailureOf(int sslError);
    bool readMore();
    void fillLater();
    int flush();
    bool flushFromLoop();
    int failureOf(int sslError);
    void proceedFinishing();
    void endWith(End end, int failure, bool inSend);
    void updateNotifiers();

    UniqueFd m_descriptor;
    std::unique_ptr<TlsSocketIo> m_io;
    SSL *m_ssl = nullptr;
    bool m_peerNameChecked = false; // the host could be given to the verification
    QList<QByteArray> m_protocols;
    Phase m_phase = Phase::Handshaking;
    End m_end = End::Open;
    int m_failure = 0;
    bool m_failedInSend = false;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer *m_lingerTimer = nullptr;

    // What the last OpenSSL call waits for.
    bool m_handshakeWantsRead = false;
    bool m_handshakeWantsWrite = false;
    bool m_readWantsWrite = false;
    bool m_writeWantsRead = false;
    bool m_writeBlocked = false;

    // Decrypted bytes: m_in fills, m_given is what take() gave last.
    qsizetype m_readLimit;
    std::unique_ptr<char[]> m_in;
    qsizetype m_inSize = 0;
    std::unique_ptr<char[]> m_given;
    bool m_stoppedFull = false; // the last fill stopped at the limit, not for want of bytes
    bool m_fillQueued = false;

    QByteArray m_out;
    qsizetype m_outDone = 0;
    bool m_closeNotifySent = false;
    bool m_drained = false; // while finishing: the peer closed its side

    int m_slotDepth = 0;
    bool m_disposed = false;
};

} // namespace qb
