#pragma once
// The account a connection was opened for, as far as the server is concerned: host,
// port, user and transport, and for TLS the server's certificate. Each received file
// remembers the one it came from, and its edit goes back only on a connection of the
// same account: never to another server or user, never in clear when it came
// encrypted, never to a server with another certificate.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace qb {

struct ServerAccount {
    QString host;     // as the account gives it; compared exactly
    quint16 port = 0; // the port connected to
    QByteArray user;  // the account's bytes, as they went to the server
    bool tls = false;
    QByteArray fingerprint = {}; // of the TLS server's certificate; empty for plain TCP

    friend bool operator==(const ServerAccount &, const ServerAccount &) = default;
};

} // namespace qb
