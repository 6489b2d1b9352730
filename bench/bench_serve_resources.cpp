// quillbox-serve's resources under hostile clients: the real program on the loopback
// network.
//
//  BM_MemoryWithNonReadingClients/<file>: 100 clients, each from an address of its
//    own, log in and never read while the server pushes them a 60 MB file; the
//    server's resident memory once every push has stalled (`rss_mb`, `peak_mb`;
//    `before_mb` before the clients came). Goal: under 200 MB.
//      /1: a 60 MB file the client can bring back (its lines end in runs of CRs,
//          which the client drops): pushed to all 100, read from disk as the
//          sockets drain.
//      /0: a 60 MB file of plain text: its return could not fit a return body, so
//          it is not pushed at all.
//    The log-ins use the cheapest Argon2id parameters, so that the checks' own
//    64 MiB apiece does not count here.
//  BM_OwnerLoginUnderDescriptorLimit: the server under `ulimit -n 256` holds 300 idle
//    connections from 300 addresses; the owner's time from its connect to its
//    first push, with the password hashed as `quillbox-serve passwd` hashes it.
//  BM_LogBytesUnderConnectLoop/<seconds>: one address runs 8 connect loops (each
//    connects and closes again at once); the bytes the log grew by, per minute
//    (`log_bytes_per_min`) and the connections made (`connects`).
//
// QUILLBOX_SERVE=<path> measures another build of the program instead.
#include <QCoreApplication>
#include <QDir>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef QUILLBOX_SERVE_PATH
#error "QUILLBOX_SERVE_PATH must name the quillbox-serve binary"
#endif

namespace {

constexpr int kDeadlineMs = 120'000;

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

void pause(int ms)
{
    waitUntil([] { return false; }, ms);
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

// A quillbox-serve serving the folder `served` of its own temporary directory.
class ServerProcess {
public:
    // `cheapHash`: the password file written with the cheapest Argon2id parameters;
    // otherwise by `quillbox-serve passwd`.
    ServerProcess(bool cheapHash, const std::function<void(const QString &folder)> &fill,
                  std::function<void()> childSetup = {})
    {
        const QString passwd = m_dir.filePath("passwd");
        if (cheapHash) {
            char hash[crypto_pwhash_STRBYTES];
            if (sodium_init() < 0
                || crypto_pwhash_str(hash, "owner password", 14, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN)
                    != 0
                || !writeFile(passwd, "alice:" + QByteArray(hash) + '\n'))
                return;
            QFile::setPermissions(passwd, QFile::ReadOwner | QFile::WriteOwner);
        } else {
            QProcess command;
            command.start(serverProgram(), {"passwd", passwd});
            command.write("alice\nowner password\n");
            command.closeWriteChannel();
            if (!command.waitForFinished(60'000) || command.exitCode() != 0)
                return;
        }
        QDir(m_dir.path()).mkdir("served");
        fill(m_dir.filePath("served"));

        if (childSetup)
            m_process.setChildProcessModifier(std::move(childSetup));
        m_process.setStandardErrorFile(logPath());
        m_process.start(serverProgram(),
                        {"serve", "--password-file", passwd, "--port", "0", "--folder", m_dir.filePath("served")});
        const QRegularExpression listening("Listening on 127\\.0\\.0\\.1:(\\d+)\n");
        waitUntil(
            [&] {
                const QRegularExpressionMatch match = listening.match(QString::fromUtf8(log()));
                m_port = match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
                return m_port != 0 || m_process.state() == QProcess::NotRunning;
            },
            10'000);
    }
    ~ServerProcess()
    {
        m_process.terminate();
        m_process.waitForFinished(30'000);
    }

    quint16 port() const { return m_port; }
    QString logPath() const { return m_dir.filePath("log"); }
    QByteArray log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
    double statusMiB(const QByteArray &field) const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith(field + ':'))
                return line.mid(field.size() + 1).trimmed().split(' ').first().toDouble() / 1024;
        return -1;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// A plain blocking socket from `from` to the server's port, with a small receive
// buffer so that the kernel takes little of what the server sends; -1 on failure.
int connectFrom(const char *from, quint16 port, int receiveBuffer = 4096)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Sockets {
    std::vector<int> fds;
    ~Sockets()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

void BM_MemoryWithNonReadingClients(benchmark::State &state)
{
    constexpr int kClients = 100;
    constexpr qsizetype kFileBytes = 60 * 1000 * 1000;
    const bool returnable = state.range(0) == 1;
    ServerProcess server(true, [&](const QString &folder) {
        // Returnable: 10,000 lines of "x", each followed by 6,000 CRs.
        const QByteArray line = returnable ? "x" + QByteArray(5998, '\r') + "\r\n" : QByteArray(99, 't') + '\n';
        writeFile(folder + "/big.txt", line.repeated(kFileBytes / line.size()));
    });
    if (server.port() == 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(kClients + 64)) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kClients + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const double before = server.statusMiB("VmRSS");
    for (auto _ : state) {
        Sockets clients;
        for (int i = 0; i < kClients; ++i) {
            const QByteArray from = "127.0.1." + QByteArray::number(i + 1);
            const int fd = connectFrom(from.constData(), server.port());
            if (fd < 0 || ::send(fd, "alice owner password\nPUSH\n", 26, MSG_NOSIGNAL) != 26) {
                state.SkipWithError("a client could not connect");
                return;
            }
            clients.fds.push_back(fd);
        }
        const QByteArray settled = returnable ? "Pushed big.txt" : "Push request:";
        if (!waitUntil([&] { return server.log().count(settled) == kClients; })) {
            state.SkipWithError("not every client was answered");
            return;
        }
        // Every push fills its connection's buffers and stalls: wait until the
        // server's memory stops growing.
        double rss = server.statusMiB("VmRSS");
        for (double last = -1; rss != last; rss = server.statusMiB("VmRSS")) {
            last = rss;
            pause(1000);
        }
        state.counters["rss_mb"] = rss;
        state.counters["peak_mb"] = server.statusMiB("VmHWM");
        state.counters["before_mb"] = before;
    }
}
BENCHMARK(BM_MemoryWithNonReadingClients)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OwnerLoginUnderDescriptorLimit(benchmark::State &state)
{
    constexpr int kIdle = 300;
    ServerProcess server(
        false, [](const QString &folder) { writeFile(folder + "/notes.txt", "notes\n"); },
        [] {
            const rlimit low{256, 256};
            ::setrlimit(RLIMIT_NOFILE, &low);
        });
    if (server.port() == 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(kIdle + 64)) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kIdle + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    Sockets idle;
    for (int i = 0; i < kIdle; ++i) {
        const QByteArray from = "127.0." + QByteArray::number(2 + i / 250) + '.' + QByteArray::number(1 + i % 250);
        const int fd = connectFrom(from.constData(), server.port());
        if (fd < 0) {
            state.SkipWithError("an idle client could not connect");
            return;
        }
        idle.fds.push_back(fd);
    }
    pause(2'000); // the server takes them in
    // The owners stay connected: a file left out by a closed connection is not
    // pushed to the same user again until it is back.
    std::vector<std::unique_ptr<QTcpSocket>> owners;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        owners.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket &owner = *owners.back();
        qint64 pushedAfterMs = -1;
        QObject::connect(&owner, &QTcpSocket::readyRead, [&] {
            if (pushedAfterMs < 0 && owner.readAll().startsWith("SENDING "))
                pushedAfterMs = clock.elapsed();
        });
        owner.connectToHost(QHostAddress::LocalHost, server.port());
        owner.write("alice owner password\nPUSH\n");
        if (!waitUntil([&] { return pushedAfterMs >= 0; }, 60'000)) {
            state.SkipWithError("the owner was not let in");
            return;
        }
        state.SetIterationTime(double(pushedAfterMs) / 1e3);
    }
}
BENCHMARK(BM_OwnerLoginUnderDescriptorLimit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LogBytesUnderConnectLoop(benchmark::State &state)
{
    const int seconds = int(state.range(0));
    ServerProcess server(true, [](const QString &folder) { writeFile(folder + "/notes.txt", "notes\n"); });
    if (server.port() == 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    for (auto _ : state) {
        const qint64 before = server.log().size();
        qint64 connects = 0;
        std::vector<std::unique_ptr<QTcpSocket>> loops;
        const auto open = [&](QTcpSocket *socket) {
            socket->bind(QHostAddress(QStringLiteral("127.0.0.2")));
            socket->connectToHost(QHostAddress::LocalHost, server.port());
        };
        for (int i = 0; i < 8; ++i) {
            loops.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = loops.back().get();
            QObject::connect(socket, &QTcpSocket::connected, [&, socket] {
                ++connects;
                socket->abort();
                QTimer::singleShot(0, socket, [&, socket] { open(socket); });
            });
            QObject::connect(socket, &QTcpSocket::errorOccurred, [&, socket] {
                if (socket->state() == QAbstractSocket::UnconnectedState)
                    QTimer::singleShot(10, socket, [&, socket] { open(socket); });
            });
            open(socket);
        }
        pause(seconds * 1000);
        for (const auto &socket : loops)
            socket->disconnect();
        const qint64 grown = server.log().size() - before;
        state.counters["log_bytes_per_min"] = double(grown) * 60 / seconds;
        state.counters["connects"] = double(connects);
    }
}
BENCHMARK(BM_LogBytesUnderConnectLoop)->Arg(65)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
