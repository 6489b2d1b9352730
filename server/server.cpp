#include "server/server.h"

#include "server/log_text.h"
#include "server/serve_session.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sodium.h>

namespace qb::serve {

namespace {

// How much is taken from a socket at once; also the cap of its read buffer, so a
// client that floods the server is held back by TCP instead of filling memory.
constexpr qint64 kReadChunk = 64 * 1024;

QByteArray addressText(const QHostAddress &address, quint16 port)
{
    QHostAddress plain = address;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        plain = QHostAddress(v4);
    const QByteArray host = plain.toString().toUtf8();
    const QByteArray shown = plain.protocol() == QAbstractSocket::IPv6Protocol ? '[' + host + ']' : host;
    return shown + ':' + QByteArray::number(port);
}

} // namespace

// One client: its socket, its session and its timers. Lives until the socket
// closes; then it leaves the server's table and deletes itself.
class Connection : public QObject {
public:
    Connection(Server *server, quint64 id, QTcpSocket *socket)
        : QObject(server)
        , m_server(server)
        , m_id(id)
        , m_socket(socket)
        , m_session(server->m_files)
        , m_peer(addressText(socket->peerAddress(), socket->peerPort()))
    {
        m_socket->setParent(this);
        m_socket->setReadBufferSize(kReadChunk);
        connect(m_socket, &QTcpSocket::readyRead, this, &Connection::readInput);
        connect(m_socket, &QTcpSocket::disconnected, this, &Connection::onDisconnected);

        m_loginTimer.setSingleShot(true);
        connect(&m_loginTimer, &QTimer::timeout, this, [this] {
            log("No log-in within " + QByteArray::number(m_server->options().loginTimeout.count())
                + " ms; closing the connection");
            closeNow();
        });
        m_loginTimer.start(m_server->options().loginTimeout);

        log("Connection accepted");
    }

    ~Connection() override
    {
        // The socket is deleted after this object's members; keep its last
        // signals from reaching them.
        m_socket->disconnect(this);
    }

    void loginChecked(bool accepted)
    {
        if (accepted)
            m_loginTimer.stop();
        run(m_session.loginChecked(accepted));
        if (accepted)
            readInput(); // the socket may hold input that waited for the check
    }

private:
    void log(const QByteArray &line) { writeLogLine(m_peer + ": " + line); }

    void readInput()
    {
        while (!m_closing && m_socket->bytesAvailable() > 0) {
            const QByteArray chunk = m_socket->read(kReadChunk);
            if (chunk.isEmpty())
                break;
            run(m_session.receive(chunk));
        }
    }

    void run(SessionActions actions)
    {
        for (SessionAction &action : actions) {
            if (m_closing)
                return;
            switch (action.kind) {
            case SessionAction::Kind::Send:
                m_socket->write(action.bytes);
                break;
            case SessionAction::Kind::Log:
                log(action.bytes);
                break;
            case SessionAction::Kind::VerifyLogin:
                m_server->checkLogin(m_id, std::move(action.bytes), std::move(action.secret));
                break;
            case SessionAction::Kind::RejectLogin:
                // Answer late, so that guessing costs time; read nothing meanwhile.
                m_closing = true;
                m_loginTimer.stop();
                QTimer::singleShot(m_server->options().rejectDelay, this, [this] { closeNow(); });
                break;
            case SessionAction::Kind::Close:
                closeNow();
                break;
            }
        }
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
            for (const SessionAction &action : m_session.connectionClosed())
                if (action.kind == SessionAction::Kind::Log)
                    log(action.bytes);
            log("Disconnected");
        }
        finish();
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_closing = true;
        m_loginTimer.stop();
        m_server->forget(m_id);
        deleteLater();
    }

    Server *m_server;
    quint64 m_id;
    QTcpSocket *m_socket;
    ServeSession m_session;
    QByteArray m_peer;
    QTimer m_loginTimer;
    bool m_closing = false;  // no more input is looked at
    bool m_finished = false; // left the server's table
};

Server::Server(ServedFiles files, PasswordFile passwords, ServerOptions options, QObject *parent)
    : QObject(parent)
    , m_files(std::move(files))
    , m_passwords(std::move(passwords))
    , m_options(options)
    , m_listener(new QTcpServer(this))
{
    m_loginChecks.setMaxThreadCount(qMax(1, m_options.maxConcurrentLoginChecks));
    connect(m_listener, &QTcpServer::newConnection, this, &Server::acceptConnections);
}

Server::~Server()
{
    m_listener->close();
    m_loginChecks.waitForDone();
    const QList<Connection *> open = m_connections.values();
    m_connections.clear();
    qDeleteAll(open);
}

Result<> Server::listen()
{
    if (!m_listener->listen(m_options.address, m_options.port))
        return Failure{m_listener->errorString().toUtf8()};
    writeLogLine("Listening on " + addressText(m_listener->serverAddress(), m_listener->serverPort()));
    return {};
}

void Server::acceptConnections()
{
    while (QTcpSocket *socket = m_listener->nextPendingConnection()) {
        if (m_connections.size() >= m_options.maxConnections) {
            writeLogLine(addressText(socket->peerAddress(), socket->peerPort())
                         + ": Too many connections; closed at once");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const quint64 id = m_nextId++;
        m_connections.insert(id, new Connection(this, id, socket));
    }
}

void Server::checkLogin(quint64 connectionId, QByteArray user, QByteArray password)
{
    m_loginChecks.start([this, connectionId, user = std::move(user),
                         password = std::move(password)]() mutable {
        const bool accepted = m_passwords.verify(user, password);
        sodium_memzero(password.data(), size_t(password.size()));
        // The server outlives every check (its destructor waits for them), and a
        // connection that closed meanwhile is no longer in the table.
        QMetaObject::invokeMethod(
            this,
            [this, connectionId, accepted] {
                if (Connection *connection = m_connections.value(connectionId))
                    connection->loginChecked(accepted);
            },
            Qt::QueuedConnection);
    });
}

void Server::forget(quint64 connectionId)
{
    m_connections.remove(connectionId);
}

} // namespace qb::serve
