#pragma once
// The account a connection was opened for, as far as the server is concerned: host,
// port and user. Each received file remembers the one it came from, and its edit goes
// back only on a connection of the same account, never to another server or user.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace qb {

struct ServerAccount {
    QString host;     // as the account gives it; compared exactly
    quint16 port = 0; // the port connected to
    QByteArray user;  // the account's bytes, as they went to the server

    friend bool operator==(const ServerAccount &, const ServerAccount &) = default;
};

} // namespace qb
