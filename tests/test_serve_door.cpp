// The server's door with its real sockets, in this process, with short delays and a
// small room: refusals hold back only their own address, and a full server makes
// room by closing a connection that has not logged in, never one that has.
#include "server/server.h"

#include "support/file_helpers.h"
#include "support/wait_until.h"

#include <QtTest>

#include <QTcpSocket>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace {

const QByteArray kPushA = "SENDING a.txt 1 x\none\n";

// Lets the event loop (the server's too) run for a while, so that what was sent
// before is dealt with first.
void runEventsFor(int ms)
{
    waitUntil([] { return false; }, ms);
}

// A client from a loopback address of its choice that keeps what it receives and
// the time it was closed at.
class Client {
public:
    Client(quint16 port, const char *from, const QElapsedTimer &clock)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this, &clock] { closedAtMs = clock.elapsed(); });
        socket.bind(QHostAddress(QString::fromLatin1(from)));
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    bool connected()
    {
        return waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; });
    }
    bool closed()
    {
        return waitUntil([&] { return closedAtMs >= 0; });
    }

    QTcpSocket socket;
    QByteArray received;
    qint64 closedAtMs = -1;
};

// The descriptor of this process whose socket is the server's end of the
// connection from `clientPort` to `serverPort`, or -1.
int serverEndOf(quint16 serverPort, quint16 clientPort)
{
    const auto port = [](const sockaddr_storage &address) {
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    };
    for (const QString &entry : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System)) {
        const int fd = entry.toInt();
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0
            || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 || local.ss_family != AF_INET)
            continue;
        if (port(local) == serverPort && port(peer) == clientPort)
            return fd;
    }
    return -1;
}

} // namespace

class TestServeDoor : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::optional<qb::serve::PasswordFile> m_passwords;

    std::unique_ptr<qb::serve::Server> startServer(const qb::serve::AdmissionLimits &admission)
    {
        qb::serve::ServerOptions options;
        options.port = 0;
        options.admission = admission;
        options.maxConcurrentLoginChecks = 1;
        auto server = std::make_unique<qb::serve::Server>(
            qb::serve::ServedFiles::folder(QFile::encodeName(m_dir.filePath("served"))), *m_passwords, options);
        const qb::Result<> listening = server->listen();
        if (!listening)
            qWarning("%s", listening.reason().constData());
        return server;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir(m_dir.path()).mkdir("served"));
        writeFile(m_dir.filePath("served/a.txt"), "one\n");
        // The cheapest Argon2id parameters: the checks take no time worth counting.
        QVERIFY(sodium_init() >= 0);
        char hash[crypto_pwhash_STRBYTES];
        QCOMPARE(crypto_pwhash_str(hash, "right", 5, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN), 0);
        qb::Result<qb::serve::PasswordFile> parsed = qb::serve::PasswordFile::parse("alice:" + QByteArray(hash));
        QVERIFY2(parsed, parsed.reason().constData());
        m_passwords = *parsed;
    }

    // Two wrong log-ins from one address at once: the second is not even checked
    // until the first one's delay (300 ms) has passed, and is then closed after
    // twice that. A log-in from another address goes through meanwhile.
    void refusalsHoldBackTheirOwnAddressOnly()
    {
        qb::serve::AdmissionLimits admission;
        admission.firstRefusalDelay = 300ms;
        const auto server = startServer(admission);
        QElapsedTimer clock;
        clock.start();
        Client first(server->port(), "127.0.0.2", clock);
        Client second(server->port(), "127.0.0.2", clock);
        QVERIFY(first.connected());
        QVERIFY(second.connected());
        first.socket.write("alice wrong\n");
        const qint64 firstSentAtMs = clock.elapsed();
        runEventsFor(50); // the first check comes first
        second.socket.write("alice wrong again\n");

        Client owner(server->port(), "127.0.0.1", clock);
        QVERIFY(owner.connected());
        owner.socket.write("alice right\nPUSH\n");
        QVERIFY(waitUntil([&] { return owner.received == kPushA; }));
        QCOMPARE(second.socket.state(), QAbstractSocket::ConnectedState);

        QVERIFY(first.closed());
        QVERIFY(second.closed());
        QVERIFY2(first.closedAtMs >= firstSentAtMs + 300, QByteArray::number(first.closedAtMs));
        // Checked no sooner than 300 ms after the first refusal, closed 600 ms later
        // (unheld, it would close about 650 ms after the first was sent).
        QVERIFY2(second.closedAtMs >= firstSentAtMs + 900, QByteArray::number(second.closedAtMs));
        QCOMPARE(first.received, QByteArray("quillbox-serve: log-in refused\n"));
        QCOMPARE(second.received, QByteArray("quillbox-serve: log-in refused\n"));
        QCOMPARE(owner.socket.state(), QAbstractSocket::ConnectedState);
    }

    // Four places: the owner is logged in, three connections wait for their log-in.
    // A newcomer from a fourth network closes the oldest waiting connection of the
    // network (/24) that has the most; one from that network is then refused, and
    // the owner is never touched.
    void fullServerClosesOnlyWaitingConnections()
    {
        qb::serve::AdmissionLimits admission;
        admission.maxConnections = 4;
        admission.knownPlaces = 0; // the owner is no known address yet anyway
        const auto server = startServer(admission);
        QElapsedTimer clock;
        clock.start();
        Client owner(server->port(), "127.0.0.1", clock);
        QVERIFY(owner.connected());
        owner.socket.write("alice right\nPUSH\n");
        QVERIFY(waitUntil([&] { return owner.received == kPushA; }));

        Client oldest(server->port(), "127.0.2.2", clock);
        QVERIFY(oldest.connected());
        runEventsFor(50); // accepted in this order
        Client younger(server->port(), "127.0.2.2", clock);
        Client other(server->port(), "127.0.3.3", clock);
        QVERIFY(younger.connected());
        QVERIFY(other.connected());
        runEventsFor(50);

        Client newcomer(server->port(), "127.0.4.4", clock);
        QVERIFY(newcomer.connected());
        QVERIFY(oldest.closed());
        Client late(server->port(), "127.0.2.9", clock);
        QVERIFY(late.closed());

        runEventsFor(100);
        for (Client *open : {&owner, &younger, &other, &newcomer})
            QCOMPARE(open->socket.state(), QAbstractSocket::ConnectedState);
        owner.socket.write("PUT a.txt 1\nstill served\n");
        QVERIFY(waitUntil([&] { return readFile(m_dir.filePath("served/a.txt")) == "still served\n"; }));
    }

    // The server's end of a connection probes a silent peer: read back from the
    // descriptor the server accepted, found among this process's own.
    void connectionsProbeForADeadPeer()
    {
        const auto server = startServer({});
        QElapsedTimer clock;
        clock.start();
        Client client(server->port(), "127.0.0.1", clock);
        QVERIFY(client.connected());
        int accepted = -1;
        QVERIFY(waitUntil([&] {
            accepted = serverEndOf(server->port(), client.socket.localPort());
            return accepted >= 0;
        }));
        const auto option = [&](int level, int name) {
            int value = -1;
            socklen_t length = sizeof value;
            return getsockopt(accepted, level, name, &value, &length) == 0 ? value : -1;
        };
        QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
        QCOMPARE(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 60'000);
    }
};

QTEST_GUILESS_MAIN(TestServeDoor)
#include "test_serve_door.moc"
