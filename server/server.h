#pragma once
// The listening server: accepts connections and gives each one a ServeSession,
// checks log-ins on a small thread pool (a hash verification takes about 0.1 s and
// 64 MiB), and carries out what the sessions ask for. Runs on the thread of the
// event loop that owns it.
#include "server/password_file.h"
#include "server/result.h"
#include "server/served_files.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QThreadPool>

#include <chrono>

class QTcpServer;

namespace qb::serve {

class Connection;

struct ServerOptions {
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 4006; // 0: let the system pick one (the log line shows it)
    // Connections beyond this are closed at once: every connection may hold a
    // pending log-in check and up to 64 KiB of unread input.
    int maxConnections = 64;
    // Log-in checks at one time; the others wait their turn.
    int maxConcurrentLoginChecks = 2;
    // A client that sends no complete log-in line in this time is closed.
    std::chrono::milliseconds loginTimeout{30'000};
    // A failed log-in is answered by closing the connection after this delay.
    std::chrono::milliseconds rejectDelay{1'000};
};

class Server : public QObject {
    Q_OBJECT
public:
    Server(ServedFiles files, PasswordFile passwords, ServerOptions options,
           QObject *parent = nullptr);
    // Waits for log-in checks still running, then closes every connection.
    ~Server() override;

    // Starts listening and logs "Listening on <address>:<port>".
    Result<> listen();

    const ServerOptions &options() const { return m_options; }

private:
    friend class Connection;

    void acceptConnections();
    void checkLogin(quint64 connectionId, QByteArray user, QByteArray password);
    void forget(quint64 connectionId);

    ServedFiles m_files;
    PasswordFile m_passwords;
    ServerOptions m_options;
    QTcpServer *m_listener;
    QThreadPool m_loginChecks;
    QHash<quint64, Connection *> m_connections;
    quint64 m_nextId = 1;
};

} // namespace qb::serve
