#include "server/server_connection.h"

#include "server/conflict_file.h"
#include "server/log_text.h"
#include "server/push_stream.h"

#include "protocol/wire_protocol.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <chrono>
#include <sys/socket.h>
#include <utility>

namespace qb::serve {

namespace {

// How much is taken from a socket at once; also the cap of its read buffer, so a
// client that floods the server is held back by TCP instead of filling memory.
constexpr qint64 kReadChunk = 64 * 1024;

// The most of a push a connection's socket holds at once.
constexpr qint64 kSendBuffer = 1024 * 1024;

// A TLS socket keeps what it is given, then the same encrypted in OpenSSL's buffer
// (which keeps its size) and in its TCP socket: a push goes to it in pieces of this
// size, each once the one before is encrypted.
constexpr qint64 kTlsPiece = 64 * 1024;

// A TLS client can make the server answer without a push (a key update asks for one)
// and read none of it. Output beyond what a push can leave waiting ends the
// connection; it is looked at this often.
constexpr qint64 kMaxWaitingOutput = kSendBuffer + kTlsPiece;
constexpr std::chrono::seconds kOutputCheckInterval{1};

// Status lines that may wait behind a push: some hundred answers.
constexpr qsizetype kMaxWaitingLines = 64 * 1024;

// How long a last line may take to go out before the connection is cut all the same.
constexpr std::chrono::seconds kLastLineTime{5};

} // namespace

Connection::Connection(ConnectionHost &host, const ConnectionSettings &settings, quint64 id, QTcpSocket *socket,
                       QByteArray address, QByteArray peer, QObject *parent)
    : QObject(parent),
      m_host(host),
      m_id(id),
      m_socket(socket),
      m_address(std::move(address)),
      m_session(host.catalog(), host.outFiles(), id, SessionOrigin{fileNamePeer(m_address, socket->peerPort())},
                settings.session),
      m_peer(std::move(peer)),
      m_loginTimeout(settings.loginTimeout),
      m_connectionsPerUser(settings.connectionsPerUser)
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kReadChunk);
    connect(m_socket, &QTcpSocket::readyRead, this, &Connection::readInput);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &Connection::sendPush);
    connect(m_socket, &QTcpSocket::disconnected, this, &Connection::onDisconnected);
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket)) {
        // Output waits encrypted in the socket too: the push goes on as that drains.
        connect(tls, &QSslSocket::encryptedBytesWritten, this, &Connection::sendPush);
        connect(tls, &QSslSocket::encrypted, this, [this, tls] {
            // With Qt 6.4 a server's ALPN choice always "succeeds": the status says
            // whether the client offered the protocol at all.
            const QSslConfiguration configuration = tls->sslConfiguration();
            if (configuration.nextProtocolNegotiationStatus() == QSslConfiguration::NextProtocolNegotiationNegotiated
                && configuration.nextNegotiatedProtocol() == wire::kQuillbox2Protocol)
                m_session.useQuillbox2();
        });
        connect(tls, &QSslSocket::errorOccurred, this, [this, tls] {
            if (m_closing)
                return;
            // A plain client, another protocol or a bad handshake: nothing of it is read.
            // After the handshake any error (a bad record, the client's close_notify)
            // leaves OpenSSL reading nothing more, while Qt goes on moving the client's
            // bytes into OpenSSL's buffer: end the connection.
            if (!tls->isEncrypted())
                log("TLS handshake failed: " + tls->errorString().toUtf8(), "TLS handshake failed");
            closeNow();
        });
        connect(&m_outputCheck, &QTimer::timeout, this, [this] {
            if (!m_closing && pendingOutput() > kMaxWaitingOutput) {
                log("Closed: the client reads nothing of what it is sent");
                closeNow();
            }
        });
        m_outputCheck.start(kOutputCheckInterval);
    }

    m_wakeTimer.setSingleShot(true);
    connect(&m_wakeTimer, &QTimer::timeout, this, &Connection::wake);
    m_loginTimer.setSingleShot(true);
    connect(&m_loginTimer, &QTimer::timeout, this, [this] {
        log("No log-in within " + QByteArray::number(m_loginTimeout.count()) + " ms; closing the connection");
        closeNow();
    });
    m_loginTimer.start(m_loginTimeout);

    log("Connection accepted");
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket)) {
        tls->setSslConfiguration(settings.tls.value_or(QSslConfiguration()));
        m_tls = TlsStart::FirstByte; // the handshake starts when the client's first byte shows one
    }
}

Connection::~Connection()
{
    // The socket is deleted after this object's members; keep its last
    // signals from reaching them.
    m_socket->disconnect(this);
}

void Connection::loginChecked(bool accepted)
{
    if (accepted && !m_host.userHasRoom(m_session.user())) {
        log("Closed after its log-in: user \"" + printable(m_session.user()) + "\" has "
            + QByteArray::number(m_connectionsPerUser) + " connections, the most one user may have");
        closeNow();
        return;
    }
    if (accepted) {
        m_loggedIn = true;
        m_host.loggedIn(m_id);
    }
    run(m_session.loginChecked(accepted));
    if (accepted)
        readInput(); // the socket may hold input that waited for the check
}

void Connection::closeToMakeRoom(const QByteArray &forWhat)
{
    log("Closed before its log-in to make room for " + forWhat);
    closeNow();
}

void Connection::closeForRemovedUser()
{
    log("Closed: user \"" + printable(m_session.user()) + "\" is no longer in the password file");
    closeNow();
}

void Connection::storeDone(const ReturnAnswer &answer)
{
    run(m_session.storeDone(answer));
    readInput();
}

void Connection::answerLater(const ReturnAnswer &answer)
{
    run(m_session.answerLater(answer));
}

void Connection::wake()
{
    run(m_session.wake());
}

// Until the log-in is accepted, what is logged about a connection is counted by
// address rather than written each time, so that a connect loop can't flood the
// log.
void Connection::log(const QByteArray &line, const QByteArray &kind)
{
    if (m_loggedIn)
        writeLogLine(m_peer + ": " + line);
    else
        m_host.logBeforeLogin(m_address, m_peer, line, kind);
}

void Connection::readInput()
{
    if (m_tls != TlsStart::Started) {
        startTls();
        return;
    }
    while (!m_closing && m_session.state() != ServeSession::State::Storing && m_socket->bytesAvailable() > 0) {
        const QByteArray chunk = m_socket->read(kReadChunk);
        if (chunk.isEmpty())
            break;
        run(m_session.receive(chunk));
    }
}

// A TLS client speaks first, with a handshake record (type 22). Anything else is
// not read, let alone taken for a log-in: the client hears in clear that this port
// speaks TLS only, and the connection ends when it closes (or the log-in time is up).
void Connection::startTls()
{
    if (m_tls == TlsStart::RefusedPlain)
        return; // left unread: TCP holds the client back until it closes or its time is up
    char first = 0;
    if (m_closing || m_socket->peek(&first, 1) != 1)
        return;
    if (first == 22) {
        m_tls = TlsStart::Started;
        static_cast<QSslSocket *>(m_socket)->startServerEncryption();
        return;
    }
    m_tls = TlsStart::RefusedPlain;
    m_closing = true; // and its close is no failed handshake
    log("Not a TLS client (an account without \"Secure connection (TLS)\", or another program): nothing of it "
        "is read");
    m_socket->skip(m_socket->bytesAvailable());
    m_socket->write(wire::kTlsOnlyAnswer);
    m_socket->flush();
    ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
}

void Connection::run(SessionActions actions)
{
    runActions(std::move(actions));
    armWake();
}

void Connection::armWake()
{
    const std::optional<std::chrono::system_clock::time_point> at = m_session.wakeAt();
    if (!at || m_closing) {
        m_wakeTimer.stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::system_clock::now());
    m_wakeTimer.start(std::max(wait, std::chrono::milliseconds(0)));
}

void Connection::runActions(SessionActions actions)
{
    for (SessionAction &action : actions) {
        if (m_closing)
            return;
        switch (action.kind) {
        case SessionAction::Kind::Push:
            m_push = std::move(action.push);
            sendPush();
            break;
        case SessionAction::Kind::Log:
            log(action.bytes);
            break;
        case SessionAction::Kind::VerifyLogin:
            // The log-in line is in; a check held behind others is not the
            // client's delay.
            m_loginTimer.stop();
            m_host.checkLogin(m_id, std::move(action.bytes), std::move(action.secret));
            break;
        case SessionAction::Kind::RejectLogin: {
            // Answer late, later with each refusal from this address, so that
            // guessing costs time; read nothing meanwhile.
            m_closing = true;
            m_loginTimer.stop();
            QTimer::singleShot(m_host.loginRefused(m_id), this, [this] { closeWithLine(wire::kLoginRefusedAnswer); });
            break;
        }
        case SessionAction::Kind::Store:
            m_host.store(std::move(action.store), m_peer, m_id);
            break;
        case SessionAction::Kind::RetryPush:
            // Closing a connection that has not logged in frees a descriptor at
            // once; without one to close, a while later.
            QTimer::singleShot(m_host.makeRoom() ? 0 : 1000, this, [this] { wake(); });
            break;
        case SessionAction::Kind::Close:
            closeNow();
            break;
        case SessionAction::Kind::Send:
            send(action.bytes);
            break;
        }
    }
}

// Hands the push to the socket as it drains, so that it holds at most
// kSendBuffer bytes of it: a client that does not read costs that much. A TLS
// socket gets a piece once it has encrypted the one before.
void Connection::sendPush()
{
    const bool tls = qobject_cast<const QSslSocket *>(m_socket) != nullptr;
    while (m_push && !m_closing) {
        if (m_push->finished()) {
            m_push.reset();
            m_socket->write(m_waitingLines);
            m_waitingLines.clear();
            run(m_session.pushSent());
            return;
        }
        if (pendingOutput() > kSendBuffer / 2 || (tls && m_socket->bytesToWrite() > 0))
            return;
        m_socket->write(m_push->next(tls ? kTlsPiece : kSendBuffer / 2));
    }
}

// A status line goes out between pushes, never inside one: the client reads a push
// by its count of lines.
void Connection::send(const QByteArray &line)
{
    if (!m_push) {
        m_socket->write(line);
        return;
    }
    // Only a client that sends returns faster than it reads pushes gets here often.
    if (m_waitingLines.size() + line.size() > kMaxWaitingLines) {
        log("Closed: the client sends returns without reading the answers");
        closeNow();
        return;
    }
    m_waitingLines += line;
}

// What the socket holds that has not gone to the kernel yet; for TLS, both
// what waits to be encrypted and what waits encrypted.
qint64 Connection::pendingOutput() const
{
    const auto *tls = qobject_cast<const QSslSocket *>(m_socket);
    return m_socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

// Says why in one last line, then closes once it is sent. What the client sent
// meanwhile is dropped unread first: a socket closed with unread input answers
// with a reset, which may take the line with it.
void Connection::closeWithLine(const QByteArray &line)
{
    m_closing = true;
    m_socket->skip(m_socket->bytesAvailable());
    m_socket->write(line);
    m_socket->disconnectFromHost();
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        QTimer::singleShot(kLastLineTime, this, [this] { closeNow(); });
}

void Connection::closeNow()
{
    m_closing = true;
    m_socket->abort(); // emits disconnected() when the socket was connected
    finish();
}

void Connection::onDisconnected()
{
    if (!m_finished) {
        endSession();
        log("Disconnected");
    }
    finish();
}

void Connection::endSession()
{
    if (m_sessionEnded)
        return;
    m_sessionEnded = true;
    m_push.reset();
    for (const SessionAction &action : m_session.connectionClosed())
        if (action.kind == SessionAction::Kind::Log)
            log(action.bytes);
}

void Connection::finish()
{
    if (m_finished)
        return;
    endSession();
    m_finished = true;
    m_closing = true;
    m_loginTimer.stop();
    m_host.forget(m_id);
    deleteLater();
}

} // namespace qb::serve
