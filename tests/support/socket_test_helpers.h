#pragma once
// What the client socket's tests share: the byte pattern a large transfer carries, the
// process's resident memory while it runs, and the names of the socket's error events.
#include "platform/client_socket.h"

#include <QByteArray>
#include <QFile>
#include <QString>

// The byte at `offset` of a transfer: a period of 251 (a prime) never lines up with a
// buffer or record size, so a lost, doubled or moved block shows.
inline char patternByte(qint64 offset)
{
    return char(offset % 251);
}

inline QByteArray pattern(qint64 from, qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = patternByte(from + i);
    return bytes;
}

// Resident memory of this process in KiB, or -1.
inline qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

inline QString eventName(qb::SocketErrorEvent event)
{
    switch (event) {
    case qb::SocketErrorEvent::Lookup:
        return QStringLiteral("lookup");
    case qb::SocketErrorEvent::Connect:
        return QStringLiteral("connect");
    case qb::SocketErrorEvent::Send:
        return QStringLiteral("send");
    case qb::SocketErrorEvent::Receive:
        return QStringLiteral("receive");
    case qb::SocketErrorEvent::Disconnect:
        return QStringLiteral("disconnect");
    default:
        return QStringLiteral("other");
    }
}
