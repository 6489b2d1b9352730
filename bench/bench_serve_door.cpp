// quillbox-serve's door under load: the real program on the loopback network, with
// the password hashed as `quillbox-serve passwd` hashes it (Argon2id, libsodium's
// interactive limits), so each log-in check costs what it costs in use.
//
//  BM_FirstPushAt100ConcurrentLogins: 100 clients, each from an address of its own
//    (127.0.1.1 to 127.0.1.100), log in at once; the time until the last of them has
//    its first push (`median_ms`: the middle one; `refused`: clients closed without
//    a push). The checks run two at a time, so this is about 50 check times.
//  BM_OwnerLoginUnderFlood: one address (127.0.0.2) keeps 40 wrong log-ins going,
//    reconnecting 50 ms after each close; the owner logs in from 127.0.0.1. The time
//    from the owner's connect to its first push.
//    Goal: about a second: a check of its own plus at most one of the flooder's.
//  BM_OwnerLoginUnderIdleFlood: 500 loopback addresses (127.0.2.1 to 127.0.3.250)
//    keep a connection each open that sends nothing, reconnecting when closed; the
//    owner, who logged in once before, logs in from 127.0.0.1.
//  BM_OwnerLoginUnderWrongLogins: 200 addresses (127.0.4.1 to 127.0.4.200) keep a
//    wrong log-in each going; the owner, who logged in once before, logs in.
//    Goal of both: under 2 s from the owner's connect to its first push.
// In each, the owners stay connected: the file out with one of them is pushed to
// the next as well (connections of one user are clients of their own), while a
// file left out by a closed connection would not be.
//
// QUILLBOX_SERVE=<path> measures another build of the program instead, for a
// comparison.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <sys/resource.h>

#ifndef QUILLBOX_SERVE_PATH
#error "QUILLBOX_SERVE_PATH must name the quillbox-serve binary"
#endif

namespace {

constexpr int kConcurrentLogins = 100;
constexpr int kFloodConnections = 40;
constexpr int kDeadlineMs = 300'000;
const QByteArray kLogin = "alice owner password\nPUSH\n";
const QByteArray kPushStart = "SENDING ";

QString serverProgram()
{
    const QByteArray chosen = qgetenv("QUILLBOX_SERVE");
    return chosen.isEmpty() ? QStringLiteral(QUILLBOX_SERVE_PATH) : QFile::decodeName(chosen);
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs = kDeadlineMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A quillbox-serve serving one small file, its log thrown away.
class ServerProcess {
public:
    ServerProcess()
    {
        QProcess passwd;
        passwd.start(serverProgram(), {"passwd", m_dir.filePath("passwd")});
        passwd.write("alice\nowner password\n");
        passwd.closeWriteChannel();
        passwd.waitForFinished(60'000);
        QFile served(m_dir.filePath("notes.txt"));
        if (passwd.exitCode() != 0 || !served.open(QIODevice::WriteOnly) || served.write("notes\n") != 6)
            return;
        served.close();

        m_process.setStandardErrorFile(m_dir.filePath("log"));
        m_process.start(
            serverProgram(),
            {"serve", "--password-file", m_dir.filePath("passwd"), "--port", "0", m_dir.filePath("notes.txt")});
        QFile log(m_dir.filePath("log"));
        const QRegularExpression listening("Listening on 127\\.0\\.0\\.1:(\\d+)\n");
        waitUntil(
            [&] {
                log.open(QIODevice::ReadOnly);
                const QRegularExpressionMatch match = listening.match(QString::fromUtf8(log.readAll()));
                log.close();
                m_port = match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
                return m_port != 0 || m_process.state() == QProcess::NotRunning;
            },
            10'000);
    }
    ~ServerProcess()
    {
        m_process.terminate();
        m_process.waitForFinished(10'000);
    }
    quint16 port() const { return m_port; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// Logs in from `from` and notes when the first push begins to arrive, or that the
// connection was closed without one.
class LoggingIn {
public:
    LoggingIn(quint16 port, const QHostAddress &from)
    {
        m_clock.start();
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] {
            m_received += m_socket.readAll();
            if (m_pushedAfterMs < 0 && m_received.startsWith(kPushStart))
                m_pushedAfterMs = m_clock.elapsed();
        });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] { m_closed = true; });
        m_socket.bind(from);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.write(kLogin);
    }
    bool settled() const { return m_pushedAfterMs >= 0 || m_closed; }
    qint64 pushedAfterMs() const { return m_pushedAfterMs; }

private:
    QElapsedTimer m_clock;
    QTcpSocket m_socket;
    QByteArray m_received;
    qint64 m_pushedAfterMs = -1;
    bool m_closed = false;
};

// One address that keeps kFloodConnections wrong log-ins going.
class Flood {
public:
    explicit Flood(quint16 port)
        : m_port(port)
    {
        for (int i = 0; i < kFloodConnections; ++i) {
            m_sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = m_sockets.back().get();
            QObject::connect(socket, &QTcpSocket::connected, [socket] { socket->write("alice wrong guess\n"); });
            QObject::connect(socket, &QTcpSocket::disconnected,
                             [this, socket] { QTimer::singleShot(50, socket, [this, socket] { open(socket); }); });
            QObject::connect(socket, &QTcpSocket::errorOccurred, [this, socket] {
                if (socket->state() == QAbstractSocket::UnconnectedState)
                    QTimer::singleShot(50, socket, [this, socket] { open(socket); });
            });
            open(socket);
        }
    }

private:
    void open(QTcpSocket *socket)
    {
        if (socket->state() != QAbstractSocket::UnconnectedState)
            return;
        socket->bind(QHostAddress(QStringLiteral("127.0.0.2")));
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }

    quint16 m_port;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
};

// Many addresses, one connection each, from 127.0.<firstNet + i / 250>.<1 + i % 250>,
// each sending `line` (nothing when empty) and reconnecting 50 ms after a close.
class ManyAddresses {
public:
    ManyAddresses(quint16 port, int count, int firstNet, QByteArray line)
        : m_port(port),
          m_line(std::move(line))
    {
        for (int i = 0; i < count; ++i) {
            m_sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = m_sockets.back().get();
            const QHostAddress from(QStringLiteral("127.0.%1.%2").arg(firstNet + i / 250).arg(1 + i % 250));
            QObject::connect(socket, &QTcpSocket::connected, [this, socket] {
                if (!m_line.isEmpty())
                    socket->write(m_line);
            });
            const auto again = [this, socket, from] {
                QTimer::singleShot(50, socket, [this, socket, from] { open(socket, from); });
            };
            QObject::connect(socket, &QTcpSocket::disconnected, again);
            QObject::connect(socket, &QTcpSocket::errorOccurred, [socket, again] {
                if (socket->state() == QAbstractSocket::UnconnectedState)
                    again();
            });
            open(socket, from);
        }
    }

private:
    void open(QTcpSocket *socket, const QHostAddress &from)
    {
        if (socket->state() != QAbstractSocket::UnconnectedState)
            return;
        socket->bind(from);
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }

    quint16 m_port;
    QByteArray m_line;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
};

constexpr int kIdleFloodAddresses = 500;
constexpr int kWrongLoginAddresses = 200;

void raiseOpenFileLimit(rlim_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(limit.rlim_max, wanted);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The owner logs in once, so that its address is one the server knows, and stays:
// the file it has out would otherwise be left out, and wait 30 s for the next one.
std::unique_ptr<LoggingIn> ownerLoggedInBefore(quint16 port)
{
    auto owner = std::make_unique<LoggingIn>(port, QHostAddress::LocalHost);
    if (!waitUntil([&] { return owner->settled(); }, 30'000) || owner->pushedAfterMs() < 0)
        return nullptr;
    return owner;
}

// Each iteration: a new connection of the owner, kept open, from connect to first push.
void measureOwners(benchmark::State &state, quint16 port)
{
    std::vector<std::unique_ptr<LoggingIn>> owners;
    for (auto _ : state) {
        owners.push_back(std::make_unique<LoggingIn>(port, QHostAddress::LocalHost));
        LoggingIn &owner = *owners.back();
        if (!waitUntil([&] { return owner.settled(); }) || owner.pushedAfterMs() < 0) {
            state.SkipWithError("the owner was not let in");
            return;
        }
        state.SetIterationTime(double(owner.pushedAfterMs()) / 1e3);
    }
}

void BM_FirstPushAt100ConcurrentLogins(benchmark::State &state)
{
    ServerProcess server;
    if (server.port() == 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    std::vector<qint64> times;
    int refused = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<LoggingIn>> clients;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < kConcurrentLogins; ++i)
            clients.push_back(
                std::make_unique<LoggingIn>(server.port(), QHostAddress(QStringLiteral("127.0.1.%1").arg(i + 1))));
        const auto allSettled = [&] {
            return std::all_of(clients.begin(), clients.end(), [](const auto &c) { return c->settled(); });
        };
        if (!waitUntil(allSettled)) {
            state.SkipWithError("not every client was answered in time");
            return;
        }
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        for (const auto &client : clients) {
            if (client->pushedAfterMs() < 0)
                ++refused;
            else
                times.push_back(client->pushedAfterMs());
        }
    }
    std::sort(times.begin(), times.end());
    if (!times.empty())
        state.counters["median_ms"] = double(times[times.size() / 2]);
    state.counters["refused"] = refused;
}
BENCHMARK(BM_FirstPushAt100ConcurrentLogins)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OwnerLoginUnderFlood(benchmark::State &state)
{
    ServerProcess server;
    if (server.port() == 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    Flood flood(server.port());
    waitUntil([] { return false; }, 2'000); // the flood fills the queue first
    measureOwners(state, server.port());
}
BENCHMARK(BM_OwnerLoginUnderFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OwnerLoginUnderIdleFlood(benchmark::State &state)
{
    ServerProcess server;
    const std::unique_ptr<LoggingIn> first = server.port() == 0 ? nullptr : ownerLoggedInBefore(server.port());
    if (!first) {
        state.SkipWithError("the server did not start");
        return;
    }
    raiseOpenFileLimit(kIdleFloodAddresses + 256);
    ManyAddresses flood(server.port(), kIdleFloodAddresses, 2, QByteArray());
    waitUntil([] { return false; }, 3'000); // the idle crowd takes every place first
    measureOwners(state, server.port());
}
BENCHMARK(BM_OwnerLoginUnderIdleFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OwnerLoginUnderWrongLogins(benchmark::State &state)
{
    ServerProcess server;
    const std::unique_ptr<LoggingIn> first = server.port() == 0 ? nullptr : ownerLoggedInBefore(server.port());
    if (!first) {
        state.SkipWithError("the server did not start");
        return;
    }
    ManyAddresses flood(server.port(), kWrongLoginAddresses, 4, "alice wrong guess\n");
    waitUntil([] { return false; }, 2'000); // the checks pile up first
    measureOwners(state, server.port());
}
BENCHMARK(BM_OwnerLoginUnderWrongLogins)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
