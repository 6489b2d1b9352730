// A 64 MiB file pushed over the loopback to the running client, from the Connect
// button to "File received." in its log, against the same bytes read from a plain
// blocking socket into a file; and the same push to an account with a secure
// connection, over TLS, side by side with the plain one.
//
// TLS goals: BM_WindowReceivesTls takes at most 1.2 times as long as
// BM_TlsSocketToFile (`vs_tls_floor` when that ran first), and its peak memory growth
// stays under 8 MiB (`vs_plain_window` shows it against the plain window). Two floors
// show what any TLS client can reach on the machine at hand:
// BM_TlsSocketToFile reads the TLS push with OpenSSL alone (no event loop, no
// window), and BM_DecryptRecords times decryption by itself, with
// `best_vs_plain_window` the ratio a TLS window would reach if that were all it added. The TLS sender is a second process too (--serve-tls, OpenSSL on a blocking
// socket), with a key and certificate made as quillbox-serve makes them; the client
// trusts it by the fingerprint remembered for it (written to its known_servers before
// the run), so the handshake is timed but no question is asked.
//
// Goals: the window takes at most 1.25 times as long as the plain socket
// (BM_WindowReceives reports the ratio as `vs_plain` when BM_PlainSocketToFile ran
// first), and the client's peak memory grows by less than 16 MiB during the transfer
// (`peak_growth_MiB`: VmHWM after the transfer less VmRSS before it, with the peak
// reset through /proc/self/clear_refs; the largest value of all iterations).
//
// The sender is this program started again with --serve: another process, so that
// its buffers don't count towards the client's memory. It listens on the loopback,
// and for each connection waits for the push request, sends the file push, and waits
// for the client to close. The window's editor is a path with no program behind it,
// so the file is handed back at once; being far over the file return limit, it is
// kept and nothing is sent (outside the timed part).
#include "gui/activity_log.h"
#include "gui/main_window.h"
#include "platform/error_guard.h"
#include "server/tls_identity.h"
#include "session/client_session.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr qsizetype kBodySize = 64 << 20;

// The file push: text lines of 40 to 80 printable bytes, each ended by LF.
QByteArray filePush()
{
    QByteArray body;
    body.reserve(kBodySize);
    std::mt19937 random(4006);
    std::uniform_int_distribution<int> length(40, 80);
    std::uniform_int_distribution<int> letter(' ', '~');
    qint64 lines = 0;
    while (body.size() < kBodySize) {
        const qsizetype n = std::min<qsizetype>(length(random), kBodySize - body.size() - 1);
        for (qsizetype i = 0; i < n; ++i)
            body.append(char(letter(random)));
        body.append('\n');
        ++lines;
    }
    return "SENDING bench.txt " + QByteArray::number(lines) + " x\n" + body;
}

// Size of the whole file push; the plain reader stops after this many bytes.
qsizetype filePushSize()
{
    static const qsizetype size = filePush().size();
    return size;
}

bool sendAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(std::min<qsizetype>(size, 1 << 20)), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// ------------------------------------------------------------------ the sender

// A listening socket on 127.0.0.1 at a free port, and that port; -1 when there is none.
std::pair<int, int> listenOnLoopback()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {-1, 0};
    return {listener, int(ntohs(address.sin_port))};
}

int serve()
{
    const QByteArray push = filePush();
    const auto [listener, port] = listenOnLoopback();
    if (listener < 0)
        return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);

    for (;;) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;
        // The log-in line and the push request, then the file, then wait for the close.
        QByteArray request;
        char buffer[4096];
        while (!request.contains("PUSH\n")) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, n);
        }
        if (request.contains("PUSH\n") && sendAll(peer, push.constData(), push.size())) {
            while (::recv(peer, buffer, sizeof buffer, 0) > 0) {}
        }
        ::close(peer);
    }
}

// The same over TLS, with OpenSSL on a blocking socket as the plain sender uses send():
// both senders are as quick as they can be, so the client is what is measured.
// Prints the port and the certificate's fingerprint.
int serveTls()
{
    const QByteArray push = filePush();
    QTemporaryDir dir;
    const qb::Result<qb::serve::MadeOrLoaded> made = qb::serve::loadOrMakeTlsIdentity(
        qb::serve::madeTlsFiles(QFile::encodeName(dir.filePath(QStringLiteral("passwd")))), "bench");
    if (!made)
        return 1;
    const qb::serve::TlsFiles &files = made->identity.files;
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1
        || SSL_CTX_use_certificate_chain_file(context, files.certificate.constData()) != 1
        || SSL_CTX_use_PrivateKey_file(context, files.key.constData(), SSL_FILETYPE_PEM) != 1)
        return 1;

    const auto [listener, port] = listenOnLoopback();
    if (listener < 0)
        return 1;
    std::printf("%d %s\n", port, made->identity.fingerprint.constData());
    std::fflush(stdout);

    for (;;) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;
        SSL *tls = SSL_new(context);
        SSL_set_fd(tls, peer);
        QByteArray request;
        char buffer[4096];
        if (SSL_accept(tls) == 1) {
            while (!request.contains("PUSH\n")) {
                const int n = SSL_read(tls, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, n);
            }
        }
        bool sent = request.contains("PUSH\n");
        for (qsizetype at = 0; sent && at < push.size();) {
            const int n = SSL_write(tls, push.constData() + at, int(std::min<qsizetype>(push.size() - at, 1 << 20)));
            sent = n > 0;
            at += std::max(n, 0);
        }
        if (sent)
            while (SSL_read(tls, buffer, sizeof buffer) > 0) {}
        SSL_free(tls);
        ::close(peer);
    }
}

// ------------------------------------------------------------------ the client side

class Sender {
public:
    explicit Sender(const QString &mode)
    {
        m_process.setProgram(QCoreApplication::applicationFilePath());
        m_process.setArguments({mode});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (m_process.waitForStarted() && m_process.waitForReadyRead(60000)) {
            const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
            m_port = quint16(words.value(0).toInt());
            m_fingerprint = words.value(1);
        }
    }
    ~Sender()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    quint16 port() const { return m_port; }
    // The TLS sender's certificate fingerprint; empty for the plain one.
    const QByteArray &fingerprint() const { return m_fingerprint; }

private:
    QProcess m_process;
    quint16 m_port = 0;
    QByteArray m_fingerprint;
};

// Started by main() before the benchmarks run, ended after them.
Sender *runningSender = nullptr;
Sender *runningTlsSender = nullptr;

Sender &sender()
{
    return *runningSender;
}

qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Sets the peak resident size back to the present one; returns the present one.
qint64 resetPeakKiB()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    return statusKiB("VmRSS:");
}

// A blocking socket connected to 127.0.0.1 at `port`; -1 when that fails.
int connectToLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double plainSecondsPerFile = 0;

void BM_PlainSocketToFile(benchmark::State &state)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("plain")));
    const qsizetype total = filePushSize();
    std::vector<char> buffer(1 << 20); // as large as the window's read buffer
    qint64 peakGrowthKiB = 0;
    double seconds = 0;
    for (auto _ : state) {
        const qint64 before = resetPeakKiB();
        QElapsedTimer timer;
        timer.start();
        const int fd = connectToLoopback(sender().port());
        const int file = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || file < 0 || !sendAll(fd, "u p\nPUSH\n", 9)) {
            state.SkipWithError("cannot reach the sender");
            break;
        }
        qsizetype received = 0;
        while (received < total) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            if (::write(file, buffer.data(), size_t(n)) != n)
                break;
            received += n;
        }
        ::close(file);
        ::close(fd);
        const double elapsed = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        peakGrowthKiB = std::max(peakGrowthKiB, statusKiB("VmHWM:") - before);
        if (received != total)
            state.SkipWithError("the file did not arrive whole");
        ::unlink(path.constData());
    }
    if (state.iterations() > 0)
        plainSecondsPerFile = seconds / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * total);
    state.counters["peak_growth_MiB"] = double(peakGrowthKiB) / 1024.0;
}
BENCHMARK(BM_PlainSocketToFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

double plainTlsSecondsPerFile = 0;

// The floor for any TLS client on this machine: the same push from the TLS sender,
// read with OpenSSL alone on a blocking socket into the same 1 MiB buffer and
// written to a file, with no event loop and no window. The certificate is not
// checked: only the transfer is of interest here.
void BM_TlsSocketToFile(benchmark::State &state)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("tls")));
    const qsizetype total = filePushSize();
    std::vector<char> buffer(1 << 20);
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context) {
        // Whole network reads, as a socket with a read buffer makes them, rather than
        // two system calls for each record (its header, then the rest).
        SSL_CTX_set_read_ahead(context, 1);
        SSL_CTX_set_default_read_buffer_len(context, 256 << 10);
    }
    double seconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const int fd = connectToLoopback(runningTlsSender->port());
        const int file = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        SSL *tls = context ? SSL_new(context) : nullptr;
        if (fd < 0 || file < 0 || !tls || SSL_set_fd(tls, fd) != 1 || SSL_connect(tls) != 1
            || SSL_write(tls, "u p\nPUSH\n", 9) != 9) {
            state.SkipWithError("cannot reach the TLS sender");
            break;
        }
        qsizetype received = 0;
        for (bool more = true; more && received < total;) {
            // Each SSL_read gives one record at most: fill the buffer before writing.
            size_t filled = 0;
            while (filled < buffer.size() && received + qsizetype(filled) < total) {
                size_t n = 0;
                if (SSL_read_ex(tls, buffer.data() + filled, buffer.size() - filled, &n) != 1) {
                    more = false;
                    break;
                }
                filled += n;
            }
            if (::write(file, buffer.data(), filled) != ssize_t(filled))
                break;
            received += qsizetype(filled);
        }
        SSL_free(tls);
        ::close(file);
        ::close(fd);
        const double elapsed = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        if (received != total)
            state.SkipWithError("the file did not arrive whole");
        ::unlink(path.constData());
    }
    SSL_CTX_free(context);
    if (state.iterations() > 0)
        plainTlsSecondsPerFile = seconds / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * total);
    if (plainSecondsPerFile > 0 && state.iterations() > 0)
        state.counters["vs_plain"] = plainTlsSecondsPerFile / plainSecondsPerFile;
}
BENCHMARK(BM_TlsSocketToFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Runs the event loop until done() holds or a minute has passed.
template <typename Done>
bool runUntil(Done done)
{
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    wake.start(10);
    while (!done()) {
        if (clock.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

double windowSecondsPerFile = 0;

// The window connects to `from` and receives its push, `state`'s iterations over; the
// seconds each took on average.
double windowReceives(benchmark::State &state, const Sender &from)
{
    const bool tls = !from.fingerprint().isEmpty();
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("temp"));
    QDir(dir.path()).mkpath(QStringLiteral("config/quillbox"));
    qb::MainWindow::Paths paths{dir.filePath(QStringLiteral("quillbox.ini")),
                                dir.filePath(QStringLiteral("config/quillbox/key")),
                                QFile::encodeName(dir.filePath(QStringLiteral("temp"))), QByteArray()};
    paths.knownServersFile = dir.filePath(QStringLiteral("config/quillbox/known_servers"));
    {
        QFile accountFile(paths.accountFile);
        QFile knownServers(paths.knownServersFile);
        if (!accountFile.open(QIODevice::WriteOnly) || !knownServers.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the account file");
            return 0;
        }
        accountFile.write(
            "[general]\nnum_of_accounts=1\n[account_1]\nhostname=127.0.0.1\nport=" + QByteArray::number(from.port())
            + "\nuser=u\npassword=p\neditor=" + QFile::encodeName(dir.filePath(QStringLiteral("no-such-editor"))) + "\n"
            + (tls ? "tls=1\n" : ""));
        knownServers.write("127.0.0.1 " + QByteArray::number(from.port()) + ' ' + from.fingerprint() + '\n');
    }
    QStringList errors;
    const qb::ErrorSink previousSink = qb::setErrorSink([&errors](const QString &text) { errors << text; });

    qb::MainWindow window(paths);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        state.SkipWithError("the window was not shown");
    auto *log = window.findChild<qb::ActivityLog *>(QStringLiteral("log"));
    auto *connectAction = window.findChild<QAction *>(QStringLiteral("connectAction"));
    auto *disconnectAction = window.findChild<QAction *>(QStringLiteral("disconnectAction"));
    auto *session = window.findChild<qb::ClientSession *>();
    if (!log || !connectAction || !disconnectAction || !session) {
        state.SkipWithError("the window has no log or no Connect and Disconnect");
        qb::setErrorSink(previousSink);
        return 0;
    }

    // Watches the log for its newest entry to be "File received.".
    bool received = false;
    QObject::connect(log, &qb::ActivityLog::textChanged, &window, [&] {
        const QStringList lines = log->lines();
        if (!lines.isEmpty() && lines.last() == QLatin1String("File received."))
            received = true;
    });

    qint64 peakGrowthKiB = 0;
    double seconds = 0;
    for (auto _ : state) {
        received = false;
        const qint64 before = resetPeakKiB();
        QElapsedTimer timer;
        timer.start();
        connectAction->trigger();
        const bool arrived = runUntil([&] { return received || !errors.isEmpty(); }) && received;
        const double elapsed = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        peakGrowthKiB = std::max(peakGrowthKiB, statusKiB("VmHWM:") - before);
        if (!arrived) {
            state.SkipWithError(errors.isEmpty() ? "the file did not arrive" : qPrintable(errors.first()));
            break;
        }

        // Untimed: the push-back is refused (too long) and the file kept; clear up.
        disconnectAction->trigger();
        if (!runUntil([&] { return session->filesInEditors().isEmpty(); })) {
            state.SkipWithError("the editor run did not end");
            break;
        }
        const QString tempDirectory = QFile::decodeName(paths.tempDirectory);
        for (const QString &name : QDir(tempDirectory).entryList(QDir::Files))
            QFile::remove(tempDirectory + QLatin1Char('/') + name);
    }
    state.SetBytesProcessed(state.iterations() * filePushSize());
    state.counters["peak_growth_MiB"] = double(peakGrowthKiB) / 1024.0;
    if (plainSecondsPerFile > 0 && state.iterations() > 0)
        state.counters["vs_plain"] = seconds / double(state.iterations()) / plainSecondsPerFile;
    qb::setErrorSink(previousSink);
    return state.iterations() > 0 ? seconds / double(state.iterations()) : 0;
}

void BM_WindowReceives(benchmark::State &state)
{
    windowSecondsPerFile = windowReceives(state, sender());
}
BENCHMARK(BM_WindowReceives)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same push over TLS, from the handshake to "File received.".
void BM_WindowReceivesTls(benchmark::State &state)
{
    const double seconds = windowReceives(state, *runningTlsSender);
    if (windowSecondsPerFile > 0)
        state.counters["vs_plain_window"] = seconds / windowSecondsPerFile;
    if (plainTlsSecondsPerFile > 0)
        state.counters["vs_tls_floor"] = seconds / plainTlsSecondsPerFile;
}
BENCHMARK(BM_WindowReceivesTls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Decryption alone, the part of a TLS transfer that no client can leave out: the
// push's bytes as TLS records of 16 KiB, each decrypted and checked with the AEAD of
// a TLS 1.3 suite, into a buffer that stays in the cache. AES-256-GCM is what the
// connections above agree on (OpenSSL's first choice); ChaCha20-Poly1305 is the
// quicker one on some processors. `best_vs_plain_window` is the ratio a TLS window
// would reach if decrypting were all that it added to the plain window's time.
void BM_DecryptRecords(benchmark::State &state)
{
    const bool chacha = state.range(0) == 1;
    const EVP_CIPHER *cipher = chacha ? EVP_chacha20_poly1305() : EVP_aes_256_gcm();
    constexpr int kRecord = 16 << 10;
    constexpr int kTag = 16;
    const int records = int((filePushSize() + kRecord - 1) / kRecord);
    const unsigned char key[32] = {4, 0, 0, 6};
    const unsigned char header[5] = {23, 3, 3, kRecord >> 8 & 0xff, 0};
    std::vector<unsigned char> sealed(size_t(records) * (kRecord + kTag));
    std::vector<unsigned char> plain(kRecord);
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    auto nonce = [](int record) {
        std::array<unsigned char, 12> iv{};
        for (int i = 0; i < 4; ++i)
            iv[size_t(11 - i)] = (unsigned char)(record >> (8 * i));
        return iv;
    };
    // Sealed once, untimed, so that every tag checks.
    const QByteArray push = filePush();
    for (int record = 0; record < records; ++record) {
        unsigned char *out = sealed.data() + size_t(record) * (kRecord + kTag);
        const auto iv = nonce(record);
        const qsizetype at = qsizetype(record) * kRecord;
        const int length = int(std::min<qsizetype>(kRecord, push.size() - at));
        std::memset(plain.data(), 0, plain.size());
        std::memcpy(plain.data(), push.constData() + at, size_t(length));
        int n = 0;
        if (EVP_EncryptInit_ex(context, cipher, nullptr, key, iv.data()) != 1
            || EVP_EncryptUpdate(context, nullptr, &n, header, sizeof header) != 1
            || EVP_EncryptUpdate(context, out, &n, plain.data(), kRecord) != 1
            || EVP_EncryptFinal_ex(context, out + n, &n) != 1
            || EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, kTag, out + kRecord) != 1) {
            state.SkipWithError("cannot seal the records");
            EVP_CIPHER_CTX_free(context);
            return;
        }
    }
    double seconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        bool opened = true;
        for (int record = 0; record < records && opened; ++record) {
            unsigned char *in = sealed.data() + size_t(record) * (kRecord + kTag);
            const auto iv = nonce(record);
            int n = 0;
            opened = EVP_DecryptInit_ex(context, cipher, nullptr, key, iv.data()) == 1
                && EVP_DecryptUpdate(context, nullptr, &n, header, sizeof header) == 1
                && EVP_DecryptUpdate(context, plain.data(), &n, in, kRecord) == 1
                && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kTag, in + kRecord) == 1
                && EVP_DecryptFinal_ex(context, plain.data() + n, &n) == 1;
        }
        const double elapsed = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        if (!opened) {
            state.SkipWithError("a record did not open");
            break;
        }
    }
    EVP_CIPHER_CTX_free(context);
    state.SetLabel(chacha ? "ChaCha20-Poly1305" : "AES-256-GCM");
    state.SetBytesProcessed(state.iterations() * filePushSize());
    if (windowSecondsPerFile > 0 && state.iterations() > 0)
        state.counters["best_vs_plain_window"] =
            (windowSecondsPerFile + seconds / double(state.iterations())) / windowSecondsPerFile;
}
BENCHMARK(BM_DecryptRecords)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0)
        return serve();
    if (argc >= 2 && std::strcmp(argv[1], "--serve-tls") == 0)
        return serveTls();

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The key folder, should anything need it, stays out of the user's configuration.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    filePushSize(); // made before any timing
    Sender sender(QStringLiteral("--serve"));
    Sender tlsSender(QStringLiteral("--serve-tls"));
    if (sender.port() == 0 || tlsSender.port() == 0 || tlsSender.fingerprint().isEmpty()) {
        std::fprintf(stderr, "the senders did not start\n");
        return 1;
    }
    runningSender = &sender;
    runningTlsSender = &tlsSender;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    runningSender = nullptr;
    runningTlsSender = nullptr;
    return 0;
}
