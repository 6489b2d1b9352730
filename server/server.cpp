#include "server/server.h"

#include "base/secure_wipe.h"

#include "server/conflict_file.h"
#include "server/log_text.h"
#include "server/serve_session.h"

#include "protocol/wire_protocol.h"

#include <QFile>
#include <QSslSocket>
#include <QTcpSocket>

#include <sodium.h>
#include <sys/socket.h>

namespace qb::serve {

namespace {

// How much is taken from a socket at once; also the cap of its read buffer, so a
// client that floods the server is held back by TCP instead of filling memory.
constexpr qint64 kReadChunk = 64 * 1024;

// The most of a push a connection's socket holds at once.
constexpr qint64 kSendBuffer = 1024 * 1024;

// An IPv4 client on a dual-stack socket shows as its IPv4 address.
QHostAddress plainAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

QByteArray addressText(const QHostAddress &address, quint16 port)
{
    const QHostAddress plain = plainAddress(address);
    const QByteArray host = plain.toString().toUtf8();
    const QByteArray shown = plain.protocol() == QAbstractSocket::IPv6Protocol ? '[' + host + ']' : host;
    return shown + ':' + QByteArray::number(port);
}

} // namespace

// One client: its socket, its session and its timers. Lives until the socket
// closes; then it leaves the server's table and deletes itself.
class Connection : public QObject {
public:
    Connection(Server *server, quint64 id, QTcpSocket *socket, QByteArray address)
        : QObject(server),
          m_server(server),
          m_id(id),
          m_socket(socket),
          m_address(std::move(address)),
          m_session(server->m_catalog, server->m_out, id, SessionOrigin{fileNamePeer(m_address, socket->peerPort())}),
          m_peer(addressText(socket->peerAddress(), socket->peerPort()))
    {
        m_socket->setParent(this);
        m_socket->setReadBufferSize(kReadChunk);
        connect(m_socket, &QTcpSocket::readyRead, this, &Connection::readInput);
        connect(m_socket, &QTcpSocket::bytesWritten, this, &Connection::sendPush);
        connect(m_socket, &QTcpSocket::disconnected, this, &Connection::onDisconnected);
        if (auto *tls = qobject_cast<QSslSocket *>(m_socket)) {
            // Output waits encrypted in the socket too: the push goes on as that drains.
            connect(tls, &QSslSocket::encryptedBytesWritten, this, &Connection::sendPush);
            connect(tls, &QSslSocket::errorOccurred, this, [this, tls] {
                if (!tls->isEncrypted() && !m_closing) {
                    // A plain client, another protocol or a bad handshake: nothing of it is read.
                    log("TLS handshake failed: " + tls->errorString().toUtf8());
                    closeNow();
                }
            });
        }

        m_loginTimer.setSingleShot(true);
        connect(&m_loginTimer, &QTimer::timeout, this, [this] {
            log("No log-in within " + QByteArray::number(m_server->options().loginTimeout.count())
                + " ms; closing the connection");
            closeNow();
        });
        m_loginTimer.start(m_server->options().loginTimeout);

        log("Connection accepted");
        if (auto *tls = qobject_cast<QSslSocket *>(m_socket)) {
            tls->setSslConfiguration(*m_server->options().tls);
            m_tls = TlsStart::FirstByte; // the handshake starts when the client's first byte shows one
        }
    }

    ~Connection() override
    {
        // The socket is deleted after this object's members; keep its last
        // signals from reaching them.
        m_socket->disconnect(this);
    }

    const QByteArray &address() const { return m_address; }

    void loginChecked(bool accepted)
    {
        if (accepted) {
            m_loggedIn = true;
            m_server->loggedIn(m_id);
        }
        run(m_session.loginChecked(accepted));
        if (accepted)
            readInput(); // the socket may hold input that waited for the check
    }

    void closeToMakeRoom(const QByteArray &forWhat)
    {
        log("Closed before its log-in to make room for " + forWhat);
        closeNow();
    }

    // The return it handed over is stored (or held): go on reading.
    void storeDone()
    {
        run(m_session.storeDone());
        readInput();
    }

    void wake() { run(m_session.wake()); }

private:
    // Until the log-in is accepted, what is logged about a connection is counted by
    // address rather than written each time, so that a connect loop can't flood the
    // log.
    void log(const QByteArray &line)
    {
        if (m_loggedIn)
            writeLogLine(m_peer + ": " + line);
        else
            m_server->logBeforeLogin(m_address, m_peer, line);
    }

    void readInput()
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
    void startTls()
    {
        if (m_tls == TlsStart::RefusedPlain) {
            m_socket->skip(m_socket->bytesAvailable());
            return;
        }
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

    void run(SessionActions actions)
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
                m_server->checkLogin(m_id, std::move(action.bytes), std::move(action.secret));
                break;
            case SessionAction::Kind::RejectLogin: {
                // Answer late, later with each refusal from this address, so that
                // guessing costs time; read nothing meanwhile.
                m_closing = true;
                m_loginTimer.stop();
                QTimer::singleShot(m_server->loginRefused(m_id), this, [this] { closeNow(); });
                break;
            }
            case SessionAction::Kind::Store:
                m_server->store(std::move(action.store), m_peer, m_id);
                break;
            case SessionAction::Kind::RetryPush:
                // Closing a connection that has not logged in frees a descriptor at
                // once; without one to close, a while later.
                QTimer::singleShot(m_server->makeRoom() ? 0 : 1000, this, [this] { wake(); });
                break;
            case SessionAction::Kind::Close:
                closeNow();
                break;
            }
        }
    }

    // Hands the push to the socket as it drains, so that it holds at most
    // kSendBuffer bytes of it: a client that does not read costs that much.
    void sendPush()
    {
        while (m_push && !m_closing) {
            if (m_push->finished()) {
                m_push.reset();
                run(m_session.pushSent());
                return;
            }
            if (pendingOutput() > kSendBuffer / 2)
                return;
            m_socket->write(m_push->next(kSendBuffer / 2));
        }
    }

    // What the socket holds that has not gone to the kernel yet; for TLS, both
    // what waits to be encrypted and what waits encrypted.
    qint64 pendingOutput() const
    {
        const auto *tls = qobject_cast<const QSslSocket *>(m_socket);
        return m_socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
    }

    void closeNow()
    {
        m_closing = true;
        m_socket->abort(); // emits disconnected() when the socket was connected
        finish();
    }

    void onDisconnected()
    {
        if (!m_finished) {
            endSession();
            log("Disconnected");
        }
        finish();
    }

    void endSession()
    {
        if (m_sessionEnded)
            return;
        m_sessionEnded = true;
        m_push.reset();
        for (const SessionAction &action : m_session.connectionClosed())
            if (action.kind == SessionAction::Kind::Log)
                log(action.bytes);
    }

    void finish()
    {
        if (m_finished)
            return;
        endSession();
        m_finished = true;
        m_closing = true;
        m_loginTimer.stop();
        m_server->forget(m_id);
        deleteLater();
    }

    Server *m_server;
    quint64 m_id;
    QTcpSocket *m_socket;
    QByteArray m_address; // the client's address, as the admission counts it
    ServeSession m_session;
    QByteArray m_peer;
    QTimer m_loginTimer;
    std::shared_ptr<PushStream> m_push; // being handed to the socket
    // Where the TLS handshake of a --tls connection stands; Started for a plain one.
    enum class TlsStart { FirstByte, Started, RefusedPlain };
    TlsStart m_tls = TlsStart::Started;
    bool m_loggedIn = false;
    bool m_closing = false;      // no more input is looked at
    bool m_sessionEnded = false; // the session was told the connection is gone
    bool m_finished = false;     // left the server's table
};

Server::Server(ServedFiles files, PasswordFile passwords, ServerOptions options, QObject *parent)
    : QObject(parent),
      m_catalog(std::move(files)),
      m_out(options.out),
      m_passwords(std::move(passwords)),
      m_options(options),
      m_admission(m_options.admission)
{
    m_options.maxConcurrentLoginChecks = qMax(1, m_options.maxConcurrentLoginChecks);
    m_loginChecks.setMaxThreadCount(m_options.maxConcurrentLoginChecks);
    m_heldChecksTimer.setSingleShot(true);
    connect(&m_heldChecksTimer, &QTimer::timeout, this, &Server::startChecks);
    m_listener.makesTlsSockets = m_options.tls.has_value();
    m_listener.onAccepted = [this](QTcpSocket *socket) { accept(socket); };
    m_listener.onOutOfDescriptors = [this] { return makeRoom(); };
    m_listener.onLog = [this](const QByteArray &line) { logBeforeLogin({}, {}, line); };
    connect(&m_logTimer, &QTimer::timeout, this, [this] {
        for (const QByteArray &line : m_logThrottle.due(LogThrottle::Clock::now()))
            writeLogLine(line);
        if (m_logThrottle.isEmpty())
            m_logTimer.stop();
    });

    // The folder is a live queue: what appears in it is pushed without a reconnect.
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, &Server::refreshFolder);
    const QByteArray &folder = m_catalog.folder();
    if (!folder.isEmpty()) {
        connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
            if (!m_refreshTimer.isActive())
                m_refreshTimer.start(m_options.folderQuietTime);
        });
        if (!m_watcher.addPath(QFile::decodeName(folder))) {
            writeLogLine("Can't watch " + printable(folder, 4096) + " for new files; looking at it every "
                         + QByteArray::number(m_options.folderPollInterval.count()) + " ms instead");
            connect(&m_pollTimer, &QTimer::timeout, this, &Server::refreshFolder);
            m_pollTimer.start(m_options.folderPollInterval);
        }
    }
    for (const QByteArray &line : m_catalog.refresh().logLines)
        writeLogLine(line);

    connect(&m_retryTimer, &QTimer::timeout, this, &Server::retryHeld);
}

Server::~Server()
{
    m_listener.close();
    m_loginChecks.waitForDone();
    for (WaitingCheck &check : m_waitingChecks)
        wipe(check.password);
    const QList<Connection *> open = m_connections.values();
    m_connections.clear();
    qDeleteAll(open);
    // Every return read whole is stored before the server goes.
    m_writer.finish();
    storeHeldAtStop();
    for (const QByteArray &line : m_logThrottle.flush())
        writeLogLine(line);
}

Result<> Server::listen()
{
    // A backlog as large as the room: a small one drops the SYNs of a crowd logging
    // in at once, and each dropped one waits a second for its retry.
    const Result<> listening =
        m_listener.listen(m_options.address, m_options.port, qMax(50, m_options.admission.maxConnections));
    if (!listening)
        return listening;
    writeLogLine("Listening on " + addressText(m_listener.address(), m_listener.port()));
    return {};
}

quint16 Server::port() const
{
    return m_listener.port();
}

void Server::accept(QTcpSocket *socket)
{
    const QByteArray address = plainAddress(socket->peerAddress()).toString().toUtf8();
    const quint64 id = m_nextId++;
    const AddressAdmission::Decision decision = m_admission.admit(id, address, AddressAdmission::Clock::now());
    if (!decision.admitted) {
        logBeforeLogin(address, addressText(socket->peerAddress(), socket->peerPort()), decision.reason);
        socket->setParent(this); // gone with the server at the latest
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (decision.closeToMakeRoom)
        if (Connection *crowded = m_connections.value(*decision.closeToMakeRoom))
            crowded->closeToMakeRoom("a connection from another address");
    m_connections.insert(id, new Connection(this, id, socket, address));
}

void Server::logBeforeLogin(const QByteArray &address, const QByteArray &peer, const QByteArray &line)
{
    if (!m_logThrottle.admit(address, line, LogThrottle::Clock::now()))
        return;
    writeLogLine(peer.isEmpty() ? line : peer + ": " + line);
    if (!m_logTimer.isActive())
        m_logTimer.start(1000);
}

bool Server::makeRoom()
{
    const std::optional<quint64> crowded = m_admission.makeRoom();
    Connection *connection = crowded ? m_connections.value(*crowded) : nullptr;
    if (!connection)
        return false;
    connection->closeToMakeRoom("others: the server is out of descriptors");
    return true;
}

void Server::checkLogin(quint64 connectionId, QByteArray user, QByteArray password)
{
    const Connection *connection = m_connections.value(connectionId);
    if (!connection) {
        wipe(password);
        return;
    }
    m_waitingChecks.insert(connectionId, {std::move(user), std::move(password)});
    m_checkQueue.push(connection->address(), connectionId);
    startChecks();
}

void Server::startChecks()
{
    const auto now = AddressAdmission::Clock::now();
    const auto mayCheck = [&](const QByteArray &address) { return m_admission.checksAllowedFrom(address) <= now; };
    while (m_checksRunning < m_options.maxConcurrentLoginChecks) {
        const std::optional<quint64> next = m_checkQueue.takeNext(mayCheck);
        if (!next)
            break;
        const quint64 id = *next;
        WaitingCheck check = m_waitingChecks.take(id);
        const QByteArray address = m_connections.value(id)->address();
        ++m_checksRunning;
        m_loginChecks.start([this, id, address, check = std::move(check)]() mutable {
            const bool accepted = m_passwords.verify(check.user, check.password);
            wipe(check.password);
            // The server outlives every check (its destructor waits for them).
            QMetaObject::invokeMethod(
                this, [this, id, address, accepted] { checkDone(id, address, accepted); }, Qt::QueuedConnection);
        });
    }

    // Checks of held addresses only: wake when the first of them may go on.
    if (m_checksRunning < m_options.maxConcurrentLoginChecks && !m_checkQueue.isEmpty()) {
        auto first = AddressAdmission::Clock::time_point::max();
        for (const QByteArray &address : m_checkQueue.addresses())
            first = std::min(first, m_admission.checksAllowedFrom(address));
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - now);
        m_heldChecksTimer.start(std::max(wait, std::chrono::milliseconds(0)));
    }
}

void Server::checkDone(quint64 connectionId, const QByteArray &address, bool accepted)
{
    --m_checksRunning;
    if (Connection *connection = m_connections.value(connectionId))
        connection->loginChecked(accepted);
    else if (!accepted) // the client left without waiting: its address still pays
        m_admission.refused(address, AddressAdmission::Clock::now());
    startChecks();
}

std::chrono::milliseconds Server::loginRefused(quint64 connectionId)
{
    const Connection *connection = m_connections.value(connectionId);
    return connection ? m_admission.refused(connection->address(), AddressAdmission::Clock::now())
                      : m_options.admission.firstRefusalDelay;
}

void Server::loggedIn(quint64 connectionId)
{
    m_admission.loggedIn(connectionId);
}

void Server::wake(quint64 connectionId)
{
    if (Connection *connection = m_connections.value(connectionId))
        connection->wake();
}

void Server::refreshFolder()
{
    const ServedCatalog::Update update = m_catalog.refresh();
    for (const QByteArray &line : update.logLines)
        writeLogLine(line);
    if (update.refreshIn
        && (!m_refreshTimer.isActive() || m_refreshTimer.remainingTimeAsDuration() > *update.refreshIn))
        m_refreshTimer.start(*update.refreshIn);
    if (!update.added)
        return;
    // Each connection that waits for a file pushes the next one (a wake may close
    // a connection, which then leaves the table).
    const QList<quint64> open = m_connections.keys();
    for (quint64 id : open)
        wake(id);
}

void Server::store(std::shared_ptr<const ReturnToStore> job, const QByteArray &peer, quint64 connectionId)
{
    m_writer.submit(job, [this, job, peer, connectionId](const StoreOutcome &outcome) {
        if (outcome.kind == StoreOutcome::Kind::Failed)
            hold(job, peer, outcome.line);
        else
            writeLogLine(peer + ": " + outcome.line);
        if (Connection *connection = m_connections.value(connectionId))
            connection->storeDone();
    });
}

void Server::hold(std::shared_ptr<const ReturnToStore> job, const QByteArray &peer, const QByteArray &failure)
{
    const qsizetype bytes = job->body.size();
    if (m_heldBytes + bytes > m_options.maxHeldReturnBytes) {
        writeLogLine(peer + ": " + failure + "; the return (" + QByteArray::number(bytes)
                     + " bytes) is lost, as the returns held until they can be stored fill the "
                     + QByteArray::number(m_options.maxHeldReturnBytes) + " bytes kept for them");
        return;
    }
    writeLogLine(peer + ": " + failure + "; the return (" + QByteArray::number(bytes)
                 + " bytes) is held in memory and stored as soon as it can be (tried every "
                 + QByteArray::number(m_options.heldRetryInterval.count()) + " ms)");
    m_heldBytes += bytes;
    m_held.push_back({std::move(job), peer, failure, false});
    if (!m_retryTimer.isActive())
        m_retryTimer.start(m_options.heldRetryInterval);
}

void Server::retryHeld()
{
    for (auto held = m_held.begin(); held != m_held.end(); ++held) {
        if (held->retrying)
            continue;
        held->retrying = true;
        m_writer.submit(held->job, [this, held](const StoreOutcome &outcome) {
            held->retrying = false;
            if (outcome.kind == StoreOutcome::Kind::Failed) {
                if (outcome.line != held->lastFailure)
                    writeLogLine(held->peer + ": Still held: " + outcome.line);
                held->lastFailure = outcome.line;
                return;
            }
            writeLogLine(held->peer + ": Stored a held return: " + outcome.line);
            m_heldBytes -= held->job->body.size();
            m_held.erase(held);
            if (m_held.empty())
                m_retryTimer.stop();
        });
    }
}

void Server::storeHeldAtStop()
{
    for (HeldReturn &held : m_held) {
        const StoreOutcome outcome = storeReturn(*held.job);
        if (outcome.kind != StoreOutcome::Kind::Failed) {
            writeLogLine(held.peer + ": Stored a held return: " + outcome.line);
            continue;
        }
        writeLogLine(held.peer + ": Not stored, lost as the server stops: the return of " + printable(held.job->name)
                     + " (" + QByteArray::number(held.job->lines) + (held.job->lines == 1 ? " line, " : " lines, ")
                     + QByteArray::number(held.job->body.size()) + " bytes): " + outcome.line);
    }
    m_held.clear();
    m_heldBytes = 0;
}

void Server::forget(quint64 connectionId)
{
    m_connections.remove(connectionId);
    m_admission.closed(connectionId);
    m_checkQueue.remove(connectionId);
    if (auto check = m_waitingChecks.find(connectionId); check != m_waitingChecks.end()) {
        wipe(check->password);
        m_waitingChecks.erase(check);
    }
}

} // namespace qb::serve
