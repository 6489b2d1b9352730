// quillbox-serve's processor time per file: the real program on the loopback
// network serving a folder of 60 KiB text files (lines of 64 bytes, last written an
// hour ago), and clients of one user that each take every file and send it back as
// it came, so that nothing is written and what is measured is the server's own work
// on each push and return (reading, counting lines, hashing, parsing the return).
//
//  BM_ServerCpuPerFile/<clients>: the server's processor time (all its threads,
//    from /proc/<pid>/task/*/schedstat) over the pushes and returns after each client's first, per
//    file pushed and returned (`cpu_us_per_file`). With more than one client each
//    file is pushed to each.
//
// QUILLBOX_SERVE=<path> measures another build of the program instead, for a
// comparison.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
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

#include <unistd.h>
#include <utime.h>

#ifndef QUILLBOX_SERVE_PATH
#error "QUILLBOX_SERVE_PATH must name the quillbox-serve binary"
#endif

namespace {

constexpr int kFiles = 200;
constexpr int kFileBytes = 60 * 1024;

QString serverProgram()
{
    const QByteArray chosen = qgetenv("QUILLBOX_SERVE");
    return chosen.isEmpty() ? QStringLiteral(QUILLBOX_SERVE_PATH) : QFile::decodeName(chosen);
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs = 120'000)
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

// The processor time of all threads of a process so far, in microseconds, from
// the scheduler's own count (nanoseconds, where /proc/<pid>/stat has 10 ms ticks).
qint64 cpuMicroseconds(qint64 pid)
{
    qint64 nanoseconds = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks + '/' + task + "/schedstat");
        if (schedstat.open(QIODevice::ReadOnly))
            nanoseconds += schedstat.readAll().split(' ').value(0).toLongLong();
    }
    return nanoseconds / 1000;
}

// Takes each push whole and sends it back as it came.
class Client {
public:
    Client(quint16 port, const QHostAddress &from)
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { read(); });
        m_socket.bind(from);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.write("alice owner password\nPUSH\n");
    }
    int returned() const { return m_returned; }

private:
    void read()
    {
        m_input += m_socket.readAll();
        for (;;) {
            if (m_header.isEmpty()) {
                const qsizetype lf = m_input.indexOf('\n');
                if (lf < 0)
                    return;
                m_header = m_input.left(lf);
                m_input.remove(0, lf + 1);
                const QByteArrayList fields = m_header.split(' ');
                m_name = fields.value(1);
                m_lines = fields.value(2).toInt();
            }
            qsizetype end = 0;
            for (int line = 0; line < m_lines; ++line) {
                end = m_input.indexOf('\n', end);
                if (end < 0)
                    return;
                ++end;
            }
            const QByteArray body = m_input.left(end);
            m_input.remove(0, end);
            m_socket.write("PUT " + m_name + ' ' + QByteArray::number(m_lines) + '\n' + body);
            m_header.clear();
            ++m_returned;
        }
    }

    QTcpSocket m_socket;
    QByteArray m_input;
    QByteArray m_header;
    QByteArray m_name;
    int m_lines = 0;
    int m_returned = 0;
};

// QUILLBOX_STATE_DIR=<folder> keeps the server's state there (a tmpfs, to leave the
// state's syncs out of the count).
QString stateFolder(const QTemporaryDir &dir)
{
    const QByteArray chosen = qgetenv("QUILLBOX_STATE_DIR");
    return chosen.isEmpty() ? dir.filePath("state") : QFile::decodeName(chosen);
}

void BM_ServerCpuPerFile(benchmark::State &state)
{
    const int clients = int(state.range(0));
    QTemporaryDir dir;
    QProcess passwd;
    passwd.start(serverProgram(), {"passwd", dir.filePath("passwd")});
    passwd.write("alice\nowner password\n");
    passwd.closeWriteChannel();
    passwd.waitForFinished(60'000);
    QDir().mkpath(dir.filePath("files"));
    QByteArray text;
    while (text.size() < kFileBytes)
        text += QByteArray(63, char('a' + text.size() / 64 % 26)) + '\n';
    text.truncate(kFileBytes);
    text.back() = '\n';
    const time_t anHourAgo = time(nullptr) - 3600;
    for (int i = 0; i < kFiles; ++i) {
        const QString path = dir.filePath(QStringLiteral("files/f%1.txt").arg(i, 3, 10, QLatin1Char('0')));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
            state.SkipWithError("can't write the files");
            return;
        }
        file.close();
        const utimbuf times{anHourAgo, anHourAgo};
        utime(QFile::encodeName(path).constData(), &times);
    }

    qint64 usedInAll = 0;
    qint64 filesInAll = 0;
    for (auto _ : state) {
        QProcess server;
        server.setStandardErrorFile(dir.filePath("log"));
        server.start(serverProgram(),
                     {"serve", "--password-file", dir.filePath("passwd"), "--port", "0", "--state-dir",
                      stateFolder(dir), "--folder", dir.filePath("files")});
        quint16 port = 0;
        QFile log(dir.filePath("log"));
        const QRegularExpression listening("Listening on 127\\.0\\.0\\.1:(\\d+)\n");
        waitUntil(
            [&] {
                log.open(QIODevice::ReadOnly);
                const QRegularExpressionMatch match = listening.match(QString::fromUtf8(log.readAll()));
                log.close();
                port = match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
                return port != 0 || server.state() == QProcess::NotRunning;
            },
            10'000);
        if (port == 0) {
            state.SkipWithError("the server did not start");
            return;
        }
        std::vector<std::unique_ptr<Client>> connected;
        for (int i = 0; i < clients; ++i)
            connected.push_back(std::make_unique<Client>(port, QHostAddress(QStringLiteral("127.0.%1.1").arg(10 + i))));
        // The log-ins (an Argon2id check each, 64 MiB) are not counted: from the
        // first return of every client on.
        waitUntil([&] {
            return std::all_of(connected.begin(), connected.end(), [](const auto &c) { return c->returned() >= 1; });
        });
        const qint64 before = cpuMicroseconds(server.processId());
        int counted = 0;
        for (const auto &client : connected)
            counted += kFiles - client->returned();
        const bool done = waitUntil([&] {
            return std::all_of(connected.begin(), connected.end(),
                               [](const auto &c) { return c->returned() == kFiles; });
        });
        // The last returns are read; give the server its last turn on them.
        waitUntil([] { return false; }, 200);
        const qint64 used = cpuMicroseconds(server.processId()) - before;
        server.terminate();
        server.waitForFinished(10'000);
        if (!done) {
            state.SkipWithError("not every file came back");
            return;
        }
        usedInAll += used;
        filesInAll += counted;
        QDir(stateFolder(dir)).removeRecursively();
    }
    state.counters["cpu_us_per_file"] = double(usedInAll) / double(qMax<qint64>(1, filesInAll));
}
BENCHMARK(BM_ServerCpuPerFile)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
