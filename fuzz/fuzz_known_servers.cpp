// The file of trusted TLS servers, read and written: whatever the file holds, a
// server remembered is then found with its fingerprint (and another one reads as
// changed), a server remembered before stays found, every other line is kept in its
// order, and a remember() that fails leaves the file byte for byte as it was.
//
// Input: two servers, each a length byte and the host's UTF-8 bytes, two port bytes
// and 32 digest bytes (the fingerprint is their text, as the program makes it); the
// rest is the file.
#include "base/fingerprint.h"
#include "fuzz_support.h"
#include "session/known_servers.h"

#include <QList>

#include <cstdint>

namespace {

using qb::KnownServers;
using qb::ServerTrust;
using qb::fuzz::fail;
using qb::fuzz::shown;

struct Server {
    QString host;
    quint16 port;
    QByteArray fingerprint;
};

Server takeServer(qb::fuzz::ByteSource &source)
{
    Server server;
    server.host = QString::fromUtf8(source.takeShortBytes());
    server.port = quint16(source.takeByte() << 8 | source.takeByte());
    QByteArray digest = source.takeBytes(32).toByteArray();
    digest.resize(32, '\0');
    server.fingerprint = qb::fingerprintText(digest);
    return server;
}

QByteArray describe(const Server &server)
{
    return shown(server.host.toUtf8()) + " port " + QByteArray::number(server.port);
}

// Whether `kept` holds every line of `before` that is not empty, in the same order
// (lines may have been taken out between them).
bool keepsInOrder(const QByteArray &before, const QByteArray &kept, const QByteArray &dropped)
{
    const QList<QByteArray> keptLines = kept.split('\n');
    qsizetype at = 0;
    for (const QByteArray &line : before.split('\n')) {
        if (line.isEmpty() || dropped.split('\n').contains(line))
            continue;
        while (at < keptLines.size() && keptLines[at] != line)
            ++at;
        if (at == keptLines.size())
            return false;
        ++at;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qb::fuzz::ByteSource source(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    const Server first = takeServer(source);
    const Server second = takeServer(source);
    const QByteArray file = source.takeRest().toByteArray();

    qb::fuzz::Sandbox sandbox;
    const QString path = sandbox.filePath(QStringLiteral("known_servers"));
    qb::fuzz::writeFile(path, file);
    const KnownServers known(path);

    QByteArray before = file;
    bool firstRemembered = false;
    for (const Server *server : {&first, &second}) {
        const std::optional<QString> failure = known.remember(server->host, server->port, server->fingerprint);
        const QByteArray after = qb::fuzz::readFile(path);
        if (failure) {
            if (after != before)
                fail("a remember() that failed changed the file", describe(*server) + ": " + failure->toUtf8());
            continue;
        }
        if (known.fingerprintOf(server->host, server->port) != server->fingerprint)
            fail("a server remembered is not found with its fingerprint",
                 describe(*server) + "\nfile: " + shown(after));
        if (known.trustFor(server->host, server->port, server->fingerprint, false) != ServerTrust::Remembered)
            fail("a server remembered is not trusted by its fingerprint", describe(*server));
        if (known.trustFor(server->host, server->port, "00", false) != ServerTrust::Changed)
            fail("another fingerprint for a server remembered does not read as changed", describe(*server));
        // Only lines of this host and port may go, and empty ones.
        const QByteArray own = server->host.toLower().toUtf8() + ' ' + QByteArray::number(server->port);
        QByteArray dropped;
        for (const QByteArray &line : before.split('\n'))
            if (line.simplified().toLower().startsWith(own.toLower() + ' '))
                dropped += line + '\n';
        if (!keepsInOrder(before, after, dropped))
            fail("remembering a server lost another line of the file",
                 describe(*server) + "\nbefore: " + shown(before) + "\nafter: " + shown(after));
        firstRemembered = firstRemembered || server == &first;
        before = after;
    }
    // The first server stays found after the second is remembered, unless they are one.
    const bool same = first.host.toLower() == second.host.toLower() && first.port == second.port;
    if (firstRemembered && !same && known.fingerprintOf(second.host, second.port) == second.fingerprint
        && known.fingerprintOf(first.host, first.port) != first.fingerprint)
        fail("remembering a server lost the one remembered before it", describe(first) + " then " + describe(second));
    return 0;
}
