// quillbox-serve --tls, the program on 127.0.0.1: the pair it makes and prints the
// fingerprint of, a whole round trip over TLS, a certificate of a test CA given with
// --cert and --key, and a client that speaks no TLS.
#include "support/file_helpers.h"
#include "support/serve_process.h"
#include "support/small_disk.h"
#include "support/test_certificates.h"

#include "base/fingerprint.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>

#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kTimeout = 10'000;
const QByteArray kLogin = "alice correct horse\nPUSH\n";

// A TLS client that collects what the server sends, decrypted.
class TlsClient {
public:
    TlsClient(quint16 port, const QSslConfiguration &configuration, const QString &verifyName = {})
    {
        QObject::connect(&socket, &QSslSocket::readyRead, [this] { received += socket.readAll(); });
        socket.setSslConfiguration(configuration);
        socket.setPeerVerifyName(verifyName);
        socket.connectToHostEncrypted("127.0.0.1", port);
    }
    QByteArray fingerprint() const
    {
        return qb::fingerprintText(socket.peerCertificate().digest(QCryptographicHash::Sha256));
    }

    QSslSocket socket;
    QByteArray received;
};

// Trusts whatever the server presents: the fingerprint is compared by the test.
QSslConfiguration anyServer()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

// The same, offering quillbox/2 by ALPN.
QSslConfiguration quillbox2()
{
    QSslConfiguration configuration = anyServer();
    configuration.setAllowedNextProtocols({"quillbox/2"});
    return configuration;
}

QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A blocking socket connected to the server on 127.0.0.1, with a receive buffer of
// `receiveBuffer` bytes when it is not 0; -1 when that fails.
int connectedSocket(quint16 port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0
        || (receiveBuffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
        || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray loggedFingerprint(const QByteArray &log)
{
    const QByteArray marker = "SHA-256 fingerprint ";
    const qsizetype at = log.indexOf(marker);
    return at < 0 ? QByteArray() : log.mid(at + marker.size(), 95);
}

} // namespace

class TestServeTls : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_passwordFile;
    QString m_folder;

    QStringList serveArguments(const QStringList &tls = {"--tls"}) const
    {
        return QStringList{"serve", "--password-file", m_passwordFile, "--port", "0"} + tls
            + QStringList{"--folder", m_folder};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_passwordFile = m_dir.filePath("passwd");
        QVERIFY(makePasswordFile(m_passwordFile, "alice", "correct horse"));
        m_folder = m_dir.filePath("files");
        QVERIFY(QDir().mkpath(m_folder));
    }

    void init()
    {
        writeFile(m_folder + "/a.txt", "one\n");
        // Each test is a server of its own: nothing is out from an earlier one.
        QFile::remove(m_dir.filePath("quillbox-serve.state"));
    }

    // The pair is made at the first start, printed, and the same at the next; the
    // client sees that certificate, over TLS 1.3, and the files go both ways.
    void roundTripWithTheMadePair()
    {
        QByteArray fingerprint;
        for (const bool first : {true, false}) {
            writeFile(m_folder + "/a.txt", "one\n");
            ServeProcess server;
            QVERIFY2(server.start(serveArguments()), server.log().constData());
            QCOMPARE(server.log().contains("Made a TLS key and certificate: "), first);
            QVERIFY2(!server.log().contains("Warning"), server.log().constData());
            if (first)
                fingerprint = loggedFingerprint(server.log());
            QCOMPARE(loggedFingerprint(server.log()), fingerprint);

            TlsClient client(server.port(), anyServer());
            QTRY_VERIFY2_WITH_TIMEOUT(client.socket.isEncrypted(), qPrintable(client.socket.errorString()), kTimeout);
            QCOMPARE(client.socket.sessionProtocol(), QSsl::TlsV1_3);
            QCOMPARE(client.fingerprint(), fingerprint);
            client.socket.write(kLogin);
            QTRY_COMPARE_WITH_TIMEOUT(client.received, QByteArray("SENDING a.txt 1 x\none\n"), kTimeout);
            client.socket.write("PUT a.txt 1\nedited over TLS\n");
            QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Received a.txt (1 line)"), kTimeout);
            QCOMPARE(readFile(m_folder + "/a.txt"), QByteArray("edited over TLS\n"));
            QVERIFY(server.stop());
        }
        const ServeRun printed = runServeCommand({"fingerprint", "--password-file", m_passwordFile});
        QCOMPARE(printed.exitCode, 0);
        QCOMPARE(printed.out, fingerprint + '\n');
    }

    // A client that offers quillbox/2 gets it, and an answer to every return; one
    // that offers nothing speaks the four messages of the plain protocol inside TLS.
    void quillbox2IsChosenWhenOffered_data()
    {
        QTest::addColumn<bool>("offered");
        QTest::newRow("offered") << true;
        QTest::newRow("not offered") << false;
    }
    void quillbox2IsChosenWhenOffered()
    {
        QFETCH(bool, offered);
        writeFile(m_folder + "/b.txt", "bee\n");
        ServeProcess server;
        QVERIFY2(server.start(serveArguments()), server.log().constData());
        TlsClient client(server.port(), offered ? quillbox2() : anyServer());
        QTRY_VERIFY2_WITH_TIMEOUT(client.socket.isEncrypted(), qPrintable(client.socket.errorString()), kTimeout);
        const QSslConfiguration negotiated = client.socket.sslConfiguration();
        QCOMPARE(negotiated.nextProtocolNegotiationStatus(),
                 offered ? QSslConfiguration::NextProtocolNegotiationNegotiated
                         : QSslConfiguration::NextProtocolNegotiationNone);
        QCOMPARE(negotiated.nextNegotiatedProtocol(), offered ? QByteArray("quillbox/2") : QByteArray());

        client.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(client.received, QByteArray("SENDING a.txt 1 x\none\n"), kTimeout);
        client.socket.write("PUT a.txt 1\nedited\n");
        const QByteArray answer = offered ? "STORED a.txt " + sha256Hex("edited\n") + '\n' : QByteArray();
        QTRY_VERIFY2_WITH_TIMEOUT(client.received == "SENDING a.txt 1 x\none\n" + answer + "SENDING b.txt 1 x\nbee\n",
                                  client.received.constData(), kTimeout);
        QVERIFY(server.stop());
    }

    // A full disk: the return is held, and the client told so; once there is room
    // it is stored, and the client told that too.
    void fullDiskHoldsThenStores()
    {
        SmallDisk disk(m_dir.filePath("small"));
        if (!disk.mounted())
            QSKIP("a full disk is made with a tmpfs, which needs root");
        const QString folder = m_dir.filePath("small");
        writeFile(folder + "/a.txt", "one\n");
        ServeProcess server;
        QVERIFY2(server.start(QStringList{"serve", "--password-file", m_passwordFile, "--port", "0", "--tls",
                                          "--folder", folder}),
                 server.log().constData());
        TlsClient client(server.port(), quillbox2());
        QTRY_VERIFY2_WITH_TIMEOUT(client.socket.isEncrypted(), qPrintable(client.socket.errorString()), kTimeout);
        client.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(client.received, QByteArray("SENDING a.txt 1 x\none\n"), kTimeout);
        {
            QFile filler(folder + "/filler");
            QVERIFY(filler.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'f');
            while (filler.write(block) == block.size() && filler.flush()) {}
        }
        const QByteArray edit = QByteArray(20'000, 'e') + '\n';
        client.socket.write("PUT a.txt 1\n" + edit);
        QTRY_VERIFY2_WITH_TIMEOUT(client.received
                                      == QByteArray("SENDING a.txt 1 x\none\nHELD a.txt No space left on device\n"),
                                  client.received.constData(), kTimeout);
        QCOMPARE(readFile(folder + "/a.txt"), QByteArray("one\n"));

        QVERIFY(QFile::remove(folder + "/filler"));
        QTRY_VERIFY2_WITH_TIMEOUT(client.received
                                      == "SENDING a.txt 1 x\none\nHELD a.txt No space left on device\nSTORED a.txt "
                                          + sha256Hex(edit) + '\n',
                                  client.received.constData(), kTimeout);
        QCOMPARE(readFile(folder + "/a.txt"), edit);
        QVERIFY(server.stop());
    }

    // A user back on a new connection: a file left out that it says it holds is
    // waited for, one it does not is pushed to it again 30 s after its log-in.
    void heldFilesAreWaitedForTheOthersPushedAgain()
    {
        writeFile(m_folder + "/b.txt", "bee\n");
        ServeProcess server;
        QVERIFY2(server.start(serveArguments()), server.log().constData());
        for (const QByteArray push : {"SENDING a.txt 1 x\none\n", "SENDING b.txt 1 x\nbee\n"}) {
            TlsClient away(server.port(), quillbox2());
            QTRY_VERIFY_WITH_TIMEOUT(away.socket.isEncrypted(), kTimeout);
            away.socket.write(kLogin);
            QTRY_COMPARE_WITH_TIMEOUT(away.received, push, kTimeout); // and then it goes, with the file open
        }
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Disconnected"), kTimeout);
        TlsClient back(server.port(), quillbox2());
        QTRY_VERIFY_WITH_TIMEOUT(back.socket.isEncrypted(), kTimeout);
        QElapsedTimer clock;
        clock.start();
        back.socket.write(kLogin + "HOLDING a.txt\n");
        QTRY_VERIFY_WITH_TIMEOUT(!back.received.isEmpty(), 40'000);
        QVERIFY2(clock.elapsed() >= 29'000, QByteArray::number(clock.elapsed()));
        QCOMPARE(back.received, QByteArray("SENDING b.txt 1 x\nbee\n"));
        QVERIFY(server.log().contains("Pushed b.txt again"));

        back.socket.write("PUT a.txt 1\nedited all along\n");
        QTRY_COMPARE_WITH_TIMEOUT(
            back.received, "SENDING b.txt 1 x\nbee\nSTORED a.txt " + sha256Hex("edited all along\n") + '\n', kTimeout);
        QCOMPARE(readFile(m_folder + "/a.txt"), QByteArray("edited all along\n"));
        QVERIFY(server.stop());
    }

    // Only forward secrecy with authenticated encryption: TLS 1.2 with ECDHE and
    // AES-GCM or ChaCha20-Poly1305, TLS 1.3 with its own suites, X25519 or P-256.
    // A CBC or PSK suite, RSA key exchange, or a client with other groups only is
    // refused; a client that prefers X25519 gets it.
    void onlyStrongTlsIsSpoken_data()
    {
        QTest::addColumn<QStringList>("client"); // openssl s_client options
        QTest::addColumn<bool>("accepted");
        QTest::newRow("TLS 1.2 ECDHE AES-GCM")
            << QStringList{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"} << true;
        QTest::newRow("TLS 1.2 ECDHE ChaCha20")
            << QStringList{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"} << true;
        QTest::newRow("TLS 1.2 CBC") << QStringList{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"} << false;
        QTest::newRow("TLS 1.2 CBC of old") << QStringList{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA"} << false;
        QTest::newRow("TLS 1.2 RSA key exchange") << QStringList{"-tls1_2", "-cipher", "AES128-GCM-SHA256"} << false;
        QTest::newRow("TLS 1.2 PSK") << QStringList{"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-psk", "1234"}
                                     << false;
        QTest::newRow("TLS 1.2 ECDHE PSK")
            << QStringList{"-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-psk", "1234"} << false;
        QTest::newRow("TLS 1.3") << QStringList{"-tls1_3"} << true;
        QTest::newRow("TLS 1.3 X25519 before P-384") << QStringList{"-tls1_3", "-groups", "X25519:P-384"} << true;
        QTest::newRow("TLS 1.3 P-384 only") << QStringList{"-tls1_3", "-groups", "P-384"} << false;
    }
    void onlyStrongTlsIsSpoken()
    {
        QFETCH(QStringList, client);
        QFETCH(bool, accepted);
        ServeProcess server;
        QVERIFY2(server.start(serveArguments()), server.log().constData());
        QProcess openssl;
        openssl.start("openssl",
                      QStringList{"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(server.port()),
                                  "-servername", "localhost"}
                          + client);
        QVERIFY(openssl.waitForStarted(kTimeout));
        openssl.closeWriteChannel(); // then it ends once the handshake is over
        QVERIFY(openssl.waitForFinished(kTimeout));
        const QByteArray out = openssl.readAllStandardOutput();
        QVERIFY2(out.contains("Cipher is (NONE)") != accepted, out.constData());
        if (accepted)
            QVERIFY2(out.contains("Server Temp Key: X25519"), out.constData());
        QVERIFY(server.stop());
    }

    // A refused log-in is told inside TLS too, after the delay, and then closed.
    void refusedLoginIsTold()
    {
        ServeProcess server;
        QVERIFY2(server.start(serveArguments()), server.log().constData());
        TlsClient client(server.port(), anyServer());
        QTRY_VERIFY2_WITH_TIMEOUT(client.socket.isEncrypted(), qPrintable(client.socket.errorString()), kTimeout);
        client.socket.write("alice wrong horse\nPUSH\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, QByteArray("quillbox-serve: log-in refused\n"), kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState, kTimeout);
        QCOMPARE(client.received, QByteArray("quillbox-serve: log-in refused\n"));
    }

    // A client without TLS: its bytes are never taken for a log-in, nor logged; it
    // hears in clear that the port speaks TLS only, and the connection ends with its
    // close. A TLS client after it is served as usual.
    void plainClientIsTurnedAway()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        RawClient plain(server.port());
        QTRY_COMPARE_WITH_TIMEOUT(plain.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        plain.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(plain.received, QByteArray("quillbox-serve: this port speaks TLS only\n"), kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Not a TLS client"), kTimeout);
        plain.socket.disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Disconnected"), kTimeout);
        QVERIFY2(!server.log().contains("TLS handshake failed"), server.log().constData());

        TlsClient client(server.port(), anyServer());
        QTRY_VERIFY2_WITH_TIMEOUT(client.socket.isEncrypted(), qPrintable(client.socket.errorString()), kTimeout);
        client.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(client.received, QByteArray("SENDING a.txt 1 x\none\n"), kTimeout);
        QCOMPARE(server.log().count("Logged in"), 1);
        QVERIFY(!server.log().contains("correct horse"));
    }

    // What a client without TLS sends after the answer is not read at all, so TCP
    // holds it back instead of the server spending its time on it.
    void refusedPlainClientIsHeldBack()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        const int fd = connectedSocket(server.port());
        QVERIFY(fd >= 0);
        QCOMPARE(::send(fd, kLogin.constData(), size_t(kLogin.size()), MSG_NOSIGNAL), ssize_t(kLogin.size()));
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Not a TLS client"), kTimeout);

        const QByteArray chunk(1 << 20, 'x');
        qint64 sent = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 3000 && sent < (128 << 20)) {
            const ssize_t n = ::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno != EAGAIN)
                break;
            else
                QTest::qWait(10);
        }
        ::close(fd);
        // The kernel's buffers on both sides take some megabytes; a server that read on
        // would have taken all 128 MiB.
        QVERIFY2(sent < (48 << 20), QByteArray::number(sent).constData());
    }

    // A logged-in client that asks for key updates and reads none of the answers:
    // what waits for it is bounded, the connection ends with a line.
    void keyUpdatesNobodyReadsEndTheConnection()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        const int fd = connectedSocket(server.port(), 4096);
        QVERIFY(fd >= 0);
        const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        const std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
        QVERIFY(tls && SSL_set_fd(tls.get(), fd) == 1 && SSL_connect(tls.get()) == 1);
        const QByteArray login = "alice correct horse\n";
        QCOMPARE(SSL_write(tls.get(), login.constData(), int(login.size())), int(login.size()));
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Logged in"), kTimeout);

        // The server's answers fill this side's small buffer, then its own.
        const auto previous = std::signal(SIGPIPE, SIG_IGN);
        QElapsedTimer clock;
        clock.start();
        bool ended = false;
        while (!ended && clock.elapsed() < 60'000)
            ended = SSL_key_update(tls.get(), SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(tls.get()) != 1;
        std::signal(SIGPIPE, previous);
        ::close(fd);
        QVERIFY(ended);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Closed: the client reads nothing of what it is sent"),
                                 kTimeout);
    }

    // Handshakes that fail in different ways (the client chooses OpenSSL's reason)
    // are one kind of line for the log's throttle: written once, then counted.
    void failedHandshakesAreCountedAsOneKind()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        const QList<QByteArray> openings{QByteArray("\x16garbage garbage\n"),
                                         QByteArray("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10),
                                         QByteArray("\x16\x03\x01\x40\x00", 5) + QByteArray(0x4000, '\0')};
        for (const QByteArray &opening : openings) {
            RawClient client(server.port());
            QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
            client.socket.write(opening);
            QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState,
                                      kTimeout); // the server ends it at the failure
        }
        QCOMPARE(server.log().count("TLS handshake failed"), 1);
    }

    // A record that can't be decrypted after the handshake, before or after the
    // log-in: OpenSSL reads nothing more on that connection, so it ends at once (Qt
    // would otherwise keep moving the client's bytes into OpenSSL's buffer without
    // bound, and a logged-in connection would never end).
    void brokenRecordEndsTheConnection_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::newRow("before the log-in") << false;
        QTest::newRow("logged in") << true;
    }
    void brokenRecordEndsTheConnection()
    {
        QFETCH(bool, loggedIn);
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        QSslConfiguration keepsTickets = anyServer();
        keepsTickets.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
        TlsClient client(server.port(), keepsTickets);
        QSignalSpy ticket(&client.socket, &QSslSocket::newSessionTicketReceived);
        QTRY_VERIFY2_WITH_TIMEOUT(client.socket.isEncrypted(), qPrintable(client.socket.errorString()), kTimeout);
        // The server sends its ticket once it has the client's Finished: its handshake is over.
        QVERIFY(ticket.count() > 0 || ticket.wait(kTimeout));
        if (loggedIn) {
            client.socket.write(kLogin);
            QTRY_COMPARE_WITH_TIMEOUT(client.received, QByteArray("SENDING a.txt 1 x\none\n"), kTimeout);
        }
        // The connection goes on without Qt, which would answer the server's alert
        // by closing: an application-data record of 64 bytes that no key opens.
        const int fd = ::dup(int(client.socket.socketDescriptor()));
        QVERIFY(fd >= 0);
        client.socket.abort();
        QByteArray record("\x17\x03\x03\x00\x40", 5);
        record.append(64, '\x5a');
        QCOMPARE(::write(fd, record.constData(), size_t(record.size())), ssize_t(record.size()));
        // The server ends it: its alert may come first, then the end of the stream.
        bool ended = false;
        for (pollfd ready{fd, POLLIN, 0}; !ended && ::poll(&ready, 1, kTimeout) == 1;) {
            char bytes[4096];
            ended = ::read(fd, bytes, sizeof bytes) <= 0;
        }
        ::close(fd);
        QVERIFY2(ended, server.log().constData());
    }

    // A certificate of the user's own, here from a test CA, which a client that
    // trusts the CA checks without knowing any fingerprint.
    void ownCertificateFromACa()
    {
        const TestCa ca;
        const PemPair pair = ca.issue("IP:127.0.0.1");
        const QString certificate = m_dir.filePath("own.crt");
        const QString key = m_dir.filePath("own.key");
        writeFile(certificate, pair.certificate);
        writeFile(key, pair.key);
        QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner));

        ServeProcess server;
        QVERIFY2(server.start(serveArguments({"--tls", "--cert", certificate, "--key", key})),
                 server.log().constData());
        QVERIFY(!server.log().contains("Made a TLS key"));

        QSslConfiguration trustingTheCa = QSslConfiguration::defaultConfiguration();
        trustingTheCa.setCaCertificates({QSslCertificate(ca.certificatePem())});
        trustingTheCa.setPeerVerifyMode(QSslSocket::VerifyPeer);
        TlsClient client(server.port(), trustingTheCa, "127.0.0.1");
        QTRY_VERIFY2_WITH_TIMEOUT(client.socket.isEncrypted(), qPrintable(client.socket.errorString()), kTimeout);
        QCOMPARE(client.fingerprint(), loggedFingerprint(server.log()));
        client.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(client.received, QByteArray("SENDING a.txt 1 x\none\n"), kTimeout);

        const ServeRun printed = runServeCommand({"fingerprint", "--cert", certificate});
        QCOMPARE(printed.out, client.fingerprint() + '\n');
    }

    // A pair that can't be used stops the start with the reason.
    void unusablePairStopsTheStart()
    {
        const QString certificate = m_dir.filePath("open.crt");
        const QString key = m_dir.filePath("open.key");
        const PemPair pair = selfSignedPair("open");
        writeFile(certificate, pair.certificate);
        writeFile(key, pair.key);
        QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        const ServeRun run = runServeCommand(serveArguments({"--tls", "--cert", certificate, "--key", key}));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.startsWith("quillbox-serve: " + QFile::encodeName(key) + ": other users can read the key"),
                 run.err.constData());
    }
};

QTEST_GUILESS_MAIN(TestServeTls)
#include "test_serve_tls.moc"
