#pragma once
// What a connection (server_connection.h) asks of the server that holds it: the
// files every session shares, the door's decisions about its log-in, the storing of
// its returns, and its leaving. The server is the one host; a test can give a
// connection a small host of its own.
//
// Every call comes from the connection's thread, which is the host's, and may come
// from inside a call the host made into the connection.
#include "server/out_files.h"
#include "server/return_store.h"
#include "server/serve_session.h"
#include "server/served_catalog.h"

#include <QByteArray>
#include <QSslConfiguration>

#include <chrono>
#include <memory>
#include <optional>

namespace qb::serve {

// What every connection of a server is set up with.
struct ConnectionSettings {
    // A client that sends no complete log-in line in this time is closed.
    std::chrono::milliseconds loginTimeout{30'000};
    // With a configuration, the connection is TLS from its first byte.
    std::optional<QSslConfiguration> tls;
    SessionLimits session;
    // The most logged-in connections one user may have (AdmissionLimits::perUser()).
    int connectionsPerUser = 128;
};

class ConnectionHost {
public:
    // Shared by the sessions of every connection.
    virtual ServedCatalog &catalog() = 0;
    virtual OutFiles &outFiles() = 0;

    // A line about a connection that has not logged in; `kind` as
    // Server::logBeforeLogin() takes it.
    virtual void logBeforeLogin(const QByteArray &address, const QByteArray &peer, const QByteArray &line,
                                const QByteArray &kind) = 0;
    // Checks the log-in line; the answer comes through Connection::loginChecked().
    virtual void checkLogin(quint64 connectionId, QByteArray user, QByteArray password) = 0;
    // The log-in was refused: how long to wait before the connection says so.
    virtual std::chrono::milliseconds loginRefused(quint64 connectionId) = 0;
    virtual void loggedIn(quint64 connectionId) = 0;
    // The user's logged-in connections leave room for one more.
    virtual bool userHasRoom(const QByteArray &user) const = 0;
    // Closes a connection that has not logged in, to free a descriptor; false when
    // there is none to close.
    virtual bool makeRoom() = 0;

    // Stores a return; the answer comes through Connection::storeDone() if the
    // connection is still there.
    virtual void store(std::shared_ptr<const ReturnToStore> job, const QByteArray &peer, quint64 connectionId) = 0;

    // The connection has ended and deletes itself once back in the event loop:
    // nothing may call it from now on.
    virtual void forget(quint64 connectionId) = 0;

protected:
    ~ConnectionHost() = default;
};

} // namespace qb::serve
