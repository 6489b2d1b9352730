// An account with a secure connection, driven on the client session against real TLS
// servers on the loopback interface: who is trusted (a CA, the fingerprint
// remembered, the user at the first connection), who is refused, what happens when
// one side speaks no TLS, and a whole round trip through a proxy that records every
// byte.
#include "support/editor_scripts.h"
#include "support/file_helpers.h"
#include "support/loopback_server.h"
#include "support/serve_process.h"
#include "support/session_fixture.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

#include "base/fingerprint.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/stat.h>

namespace {

constexpr int kTimeoutMs = 30000;
const QByteArray kLogin = "someone replacemenowok\nPUSH\n";

// The fixture's session with a known_servers file in its folder and a question box
// that records the question and gives the test's answer.
class TlsSession : public SessionFixture {
public:
    TlsSession()
    {
        session->rememberServersIn(knownServers());
        session->setServerQuestion([this](const QString &question) {
            questions << question;
            return answerYes;
        });
    }
    QString knownServers() const { return dir.filePath("config/quillbox/known_servers"); }
    void selectTls(quint16 port, const QString &editor = QStringLiteral("/bin/true"))
    {
        qb::Account account{"127.0.0.1", QByteArray::number(port), "someone", "replacemenowok", editor.toUtf8()};
        account.secureConnection = true;
        selected = account;
    }

    QStringList questions;
    bool answerYes = true;
};

// A server refused without a question: the connection closed, and not one byte of
// the log-in reached it. The refusal stays in the log as `line`.
void verifyRefusedUnasked(TlsSession &fixture, LoopbackServer &server, const QString &line)
{
    QVERIFY(fixture.questions.isEmpty());
    QTRY_COMPARE(fixture.log, (QStringList{"Trying to connect to 127.0.0.1", line}));
    QTRY_VERIFY_WITH_TIMEOUT(server.peerClosed(), kTimeoutMs);
    QTest::qWait(100);
    QCOMPARE(server.received(), QByteArray());
    QVERIFY(!fixture.session->connected());
}

// A fingerprint as a box shows it: four rows of eight bytes.
QString inRows(const QByteArray &fingerprint)
{
    return QString(fingerprint.mid(0, 23) + '\n' + fingerprint.mid(24, 23) + '\n' + fingerprint.mid(48, 23) + '\n'
                   + fingerprint.mid(72));
}

QStringList encryptedLog(const QString &how)
{
    return {"Trying to connect to 127.0.0.1", "Connected.",
            "The connection is encrypted (TLS 1.3); server certificate SHA-256 %1..., " + how,
            "Sending username/password..."};
}

// Between the client and a server: relays one connection both ways and keeps every
// byte that passes, in either direction. The server's close reaches the client,
// unless the proxy keeps the client's connection open, as a hostile server that ends
// its TLS session (close_notify) and leaves TCP open would.
class RecordingProxy : public QObject {
public:
    enum class ServerClose { Passed, KeptFromClient };
    explicit RecordingProxy(quint16 target, ServerClose serverClose = ServerClose::Passed)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this, target, serverClose] {
            m_client = m_server.nextPendingConnection();
            connect(m_client, &QTcpSocket::readyRead, this, [this] { relay(*m_client, m_upstream); });
            connect(m_client, &QTcpSocket::disconnected, &m_upstream, &QTcpSocket::disconnectFromHost);
            connect(m_client, &QTcpSocket::disconnected, this, [this] { m_clientClosed = true; });
            connect(&m_upstream, &QTcpSocket::readyRead, this, [this] { relay(m_upstream, *m_client); });
            if (serverClose == ServerClose::Passed)
                connect(&m_upstream, &QTcpSocket::disconnected, m_client, &QTcpSocket::disconnectFromHost);
            m_upstream.connectToHost(QHostAddress::LocalHost, target);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    const QByteArray &recorded() const { return m_recorded; }
    bool clientClosed() const { return m_clientClosed; }

private:
    void relay(QTcpSocket &from, QTcpSocket &to)
    {
        const QByteArray bytes = from.readAll();
        m_recorded += bytes;
        to.write(bytes);
    }

    QTcpServer m_server;
    QTcpSocket *m_client = nullptr;
    QTcpSocket m_upstream;
    QByteArray m_recorded;
    bool m_clientClosed = false;
};

// Adds the test CA to the CAs a TLS connection trusts, for one test: OpenSSL takes
// the file SSL_CERT_FILE names in place of the system's file of CAs (its folder of
// CAs still counts).
class TrustedCa {
public:
    explicit TrustedCa(const TestCa &ca)
        : m_before(qgetenv("SSL_CERT_FILE")),
          m_hadOne(qEnvironmentVariableIsSet("SSL_CERT_FILE"))
    {
        writeFile(m_dir.filePath("ca.pem"), ca.certificatePem());
        qputenv("SSL_CERT_FILE", QFile::encodeName(m_dir.filePath("ca.pem")));
    }
    ~TrustedCa()
    {
        if (m_hadOne)
            qputenv("SSL_CERT_FILE", m_before);
        else
            qunsetenv("SSL_CERT_FILE");
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_before;
    bool m_hadOne;
};

} // namespace

class TestClientTls : public QObject {
    Q_OBJECT

private slots:
    // The first connection shows the fingerprint and, accepted, remembers it (mode
    // 0600); the next one logs in without a question.
    void firstConnectionAsksThenRemembers()
    {
        const PemPair pair = selfSignedPair("files.example");
        LoopbackServer server(serverConfiguration(pair));
        TlsSession fixture;
        fixture.selectTls(server.port());

        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kTimeoutMs));
        QCOMPARE(server.received(), kLogin);
        QCOMPARE(fixture.questions.size(), 1);
        QVERIFY2(fixture.questions[0].startsWith(
                     QStringLiteral("The server 127.0.0.1 port %1 is not known yet").arg(server.port())),
                 qPrintable(fixture.questions[0]));
        // The fingerprint in four even rows of eight bytes.
        QVERIFY2(fixture.questions[0].contains("\n\n" + inRows(fingerprintOf(pair)) + "\n\n"),
                 qPrintable(fixture.questions[0]));
        const QStringList first = encryptedLog("accepted now");
        QCOMPARE(fixture.log.join('\n'), first.join('\n').arg(QString(fingerprintOf(pair).left(23))));
        QCOMPARE(readFile(fixture.knownServers()),
                 "127.0.0.1 " + QByteArray::number(server.port()) + ' ' + fingerprintOf(pair) + '\n');
        struct stat info {};
        QCOMPARE(stat(QFile::encodeName(fixture.knownServers()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));

        fixture.disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(server.peerClosed(), kTimeoutMs);
        fixture.log.clear();
        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(server.connections(), 2, kTimeoutMs);
        QVERIFY(server.waitForLogin(kTimeoutMs));
        QCOMPARE(fixture.questions.size(), 1);
        QCOMPARE(fixture.log.join('\n'),
                 encryptedLog("as remembered").join('\n').arg(QString(fingerprintOf(pair).left(23))));
        QVERIFY(fixture.errors.isEmpty());
    }

    // A TLS connection has the keep-alive of a plain one.
    void tlsConnectionHasKeepAlive()
    {
        const PemPair pair = selfSignedPair("files.example");
        LoopbackServer server(serverConfiguration(pair));
        qb::ClientSocket socket;
        socket.setHost("127.0.0.1");
        socket.setPort(server.port());
        socket.setTls(true);
        QObject::connect(&socket, &qb::ClientSocket::serverPresented, [&socket] { socket.trustServer(); });
        socket.open();
        QTRY_VERIFY_WITH_TIMEOUT(socket.active(), kTimeoutMs);
        QCOMPARE(socket.keepAlive(), std::optional(qb::KeepAlive{30, 10, 3, 60000}));
        socket.close();
    }

    // No: nothing is sent, nothing remembered, the controls are free again.
    void refusedAtTheQuestion()
    {
        LoopbackServer server(serverConfiguration(selfSignedPair("files.example")));
        TlsSession fixture;
        fixture.answerYes = false;
        fixture.selectTls(server.port());
        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.questions.size(), 1, kTimeoutMs);
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QCOMPARE(fixture.log,
                 (QStringList{"Trying to connect to 127.0.0.1",
                              "The server's certificate was not trusted; nothing was sent."}));
        QTRY_VERIFY_WITH_TIMEOUT(server.peerClosed(), kTimeoutMs);
        QCOMPARE(server.received(), QByteArray());
        QVERIFY(!QFile::exists(fixture.knownServers()));
        QVERIFY(fixture.errors.isEmpty());
    }

    // Another certificate than the one remembered: refused with both fingerprints,
    // and not one byte of the log-in reaches the server.
    void changedCertificateIsRefused()
    {
        const PemPair now = selfSignedPair("files.example");
        LoopbackServer server(serverConfiguration(now));
        TlsSession fixture;
        const QByteArray remembered = fingerprintOf(selfSignedPair("files.example"));
        const QByteArray file = "# mine\nexample.org 4006 " + remembered + "\n127.0.0.1 "
            + QByteArray::number(server.port()) + ' ' + remembered + '\n';
        QVERIFY(QDir().mkpath(QFileInfo(fixture.knownServers()).path()));
        writeFile(fixture.knownServers(), file);
        fixture.selectTls(server.port());

        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.errors.size(), 1, kTimeoutMs);
        // In the box each fingerprint in rows; in the log on one line.
        const QString advice =
            QStringLiteral("Someone between this computer and the server may be listening in, or the server "
                           "has a new key. When its owner confirms the new fingerprint, remove the line of "
                           "127.0.0.1 from %1 and connect again.")
                .arg(fixture.knownServers());
        QCOMPARE(fixture.errors[0],
                 QStringLiteral("The server 127.0.0.1 port %1 presented another certificate than the one remembered "
                                "for it, so nothing was sent.\n\nRemembered SHA-256 fingerprint:\n%2\n\nPresented:\n"
                                "%3\n\n")
                         .arg(server.port())
                         .arg(inRows(remembered), inRows(fingerprintOf(now)))
                     + advice);
        verifyRefusedUnasked(fixture, server,
                             QStringLiteral("The server 127.0.0.1 port %1 presented another certificate than the one "
                                            "remembered for it, so nothing was sent. Remembered SHA-256 fingerprint: "
                                            "%2; presented: %3. ")
                                     .arg(server.port())
                                     .arg(QString(remembered), QString(fingerprintOf(now)))
                                 + advice);
        QCOMPARE(readFile(fixture.knownServers()), file);
    }

    // A connection that comes back by itself to a server with another certificate is
    // refused as at Connect, and the tries end there, with a line: nothing is tried
    // again behind the box, and the state is the stalled one, which only Disconnect
    // leaves, not a wait for a try that never comes.
    void changedCertificateEndsTheTriesToConnectAgain()
    {
        auto server = std::make_unique<LoopbackServer>(serverConfiguration(selfSignedPair("files.example")));
        const quint16 port = server->port();
        TlsSession fixture;
        fixture.selectTls(port);
        fixture.selected->reconnect = true;
        fixture.connectSelected();
        QVERIFY(server->waitForLogin(kTimeoutMs));

        server.reset(); // its close drops the connection
        LoopbackServer other(serverConfiguration(selfSignedPair("files.example")), port);
        QVERIFY(other.listening());
        QTRY_COMPARE_WITH_TIMEOUT(fixture.errors.size(), 1, kTimeoutMs);
        QVERIFY(fixture.errors[0].contains("presented another certificate"));
        QVERIFY(fixture.log.contains(QStringLiteral("No more tries to connect again to 127.0.0.1 port %1.").arg(port)));
        QTRY_VERIFY(fixture.session->stalled());
        QVERIFY(!fixture.session->secondsUntilReconnect());
        const QStringList logAtTheBox = fixture.log;
        QTest::qWait(2500); // a try would have come after 2 s, and shown its box
        QCOMPARE(fixture.errors.size(), 1);
        QCOMPARE(fixture.log, logAtTheBox);
        QCOMPARE(other.received(), QByteArray());
        fixture.disconnect();
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
    }

    // A file of trusted servers that can't be read (here a folder in its place) may
    // remember another certificate for this server: refused as a changed one is,
    // without a question.
    void unreadableKnownServersRefuses()
    {
        LoopbackServer server(serverConfiguration(selfSignedPair("files.example")));
        TlsSession fixture;
        QVERIFY(QDir().mkpath(fixture.knownServers()));
        fixture.selectTls(server.port());

        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.errors.size(), 1, kTimeoutMs);
        QCOMPARE(fixture.errors[0],
                 QStringLiteral("The file of trusted servers %1 can't be read (it belongs to another user, is not a "
                                "file, or is larger than 4194304 bytes), so whether the server 127.0.0.1 port %2 is "
                                "the one trusted before can't be told, and nothing was sent. Make it a file this user "
                                "can read, or move it aside to be asked about each server again.")
                     .arg(fixture.knownServers())
                     .arg(server.port()));
        verifyRefusedUnasked(fixture, server, fixture.errors[0]);
    }

    // A CA the system trusts (here one made for the test) vouches for the server
    // and its name: no question, nothing remembered. For another name it does not.
    void caVouchesForTheHost_data()
    {
        QTest::addColumn<QByteArray>("subjectAltName");
        QTest::addColumn<bool>("asks");
        QTest::newRow("names the host") << QByteArray("IP:127.0.0.1") << false;
        QTest::newRow("names another host") << QByteArray("DNS:files.example") << true;
    }
    void caVouchesForTheHost()
    {
        QFETCH(QByteArray, subjectAltName);
        QFETCH(bool, asks);
        const TestCa ca;
        const TrustedCa trusted(ca);
        const PemPair pair = ca.issue(subjectAltName);
        LoopbackServer server(serverConfiguration(pair));
        TlsSession fixture;
        fixture.selectTls(server.port());
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kTimeoutMs));
        QCOMPARE(fixture.questions.size(), asks ? 1 : 0);
        QCOMPARE(fixture.log.join('\n'),
                 encryptedLog(asks ? "accepted now" : "vouched for by a certificate authority")
                     .join('\n')
                     .arg(QString(fingerprintOf(pair).left(23))));
        QCOMPARE(QFile::exists(fixture.knownServers()), asks);
    }

    // An edit of a file that came encrypted goes back only to the server it came
    // from: never on a plain connection to the same host, port and user, nor to a
    // server there with another certificate (here one a CA vouches for, so that
    // nothing refuses the connection itself). With an outbox, it waits there for the
    // server it came from.
    void editGoesBackOnlyToTheSameTlsServer_data()
    {
        QTest::addColumn<bool>("nextIsTls");
        QTest::addColumn<bool>("outbox");
        QTest::newRow("then a plain connection") << false << false;
        QTest::newRow("then another certificate") << true << false;
        QTest::newRow("then a plain connection, outbox") << false << true;
        QTest::newRow("then another certificate, outbox") << true << true;
    }
    void editGoesBackOnlyToTheSameTlsServer()
    {
        QFETCH(bool, nextIsTls);
        QFETCH(bool, outbox);
        const TestCa ca;
        const TrustedCa trusted(ca);
        TlsSession fixture;
        if (outbox)
            fixture.session->useOutbox(QFile::encodeName(fixture.dir.filePath("outbox")));
        EditorScripts waiting(fixture.dir.path());
        auto first = std::make_unique<LoopbackServer>(serverConfiguration(ca.issue("IP:127.0.0.1")));
        const quint16 port = first->port();
        fixture.selectTls(port, waiting.waits());
        fixture.connectSelected();
        QVERIFY(first->waitForLogin(kTimeoutMs));
        first->send("SENDING secret.txt 1 x\nclassified\n");
        QVERIFY(waitUntil([&] { return waiting.process(1) != 0; }, kTimeoutMs));
        fixture.disconnect();
        first.reset();

        LoopbackServer next(nextIsTls ? std::optional(serverConfiguration(ca.issue("IP:127.0.0.1"))) : std::nullopt,
                            port);
        QVERIFY(next.listening());
        fixture.selected->secureConnection = nextIsTls;
        fixture.connectSelected();
        QVERIFY(next.waitForLogin(kTimeoutMs));
        waiting.release(1);
        const QString notSent = QStringLiteral("The edited file secret.txt was not sent (the open connection is not to "
                                               "the account it came from); ");
        QVERIFY(
            waitUntil([&] { return !fixture.log.isEmpty() && fixture.log.last().startsWith(notSent); }, kTimeoutMs));
        QVERIFY(editorsEnded());
        if (outbox) {
            QCOMPARE(fixture.session->edits().waitingEdits()->edits().size(), size_t(1));
            // Its next connection to that server sends nothing either.
            fixture.disconnect();
            fixture.connectSelected();
            QTRY_COMPARE_WITH_TIMEOUT(next.connections(), 2, kTimeoutMs);
            QVERIFY(next.waitForLogin(kTimeoutMs));
            QTest::qWait(100);
            QCOMPARE(fixture.session->edits().waitingEdits()->edits().size(), size_t(1));
        } else {
            QCOMPARE(fixture.log.last(),
                     notSent + "it is kept in '" + QDir(fixture.tempDirectory()).filePath("TMP1.$$$") + "'");
            QVERIFY(readFile(QDir(fixture.tempDirectory()).filePath("TMP1.$$$")).contains("added"));
        }
        QCOMPARE(next.returned(), QByteArray());
        fixture.disconnect();
    }

    // A TLS account at a server that speaks no TLS: the attempt fails with a plain
    // error, and only the handshake's greeting went out, never the password.
    void serverWithoutTls_data()
    {
        QTest::addColumn<QByteArray>("answer"); // empty: it closes the connection
        QTest::addColumn<QString>("why");
        QTest::newRow("closes") << QByteArray() << "the server closed the connection during the TLS handshake; ";
        QTest::newRow("answers in plain text")
            << QByteArray("HTTP/1.0 400 Bad Request\r\n\r\n") << "the TLS handshake failed (";
    }
    void serverWithoutTls()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, why);
        LoopbackServer server;
        server.onReceived = [&](QTcpSocket &peer) {
            if (answer.isEmpty())
                peer.disconnectFromHost();
            else
                peer.write(answer);
        };
        TlsSession fixture;
        fixture.selectTls(server.port());
        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.errors.size(), 1, kTimeoutMs);
        const QString prefix = QStringLiteral("No secure connection (TLS) to 127.0.0.1 port %1: ").arg(server.port());
        QVERIFY2(fixture.errors[0].startsWith(prefix + why), qPrintable(fixture.errors[0]));
        QVERIFY2(fixture.errors[0].endsWith("check that it is a quillbox-serve started with --tls."),
                 qPrintable(fixture.errors[0]));
        // The box's text stays in the log after OK.
        QTRY_COMPARE(fixture.log, (QStringList{"Trying to connect to 127.0.0.1", fixture.errors[0]}));
        QVERIFY(!server.received().isEmpty()); // the greeting
        QVERIFY(!server.received().contains("replacemenowok"));
        QVERIFY(!server.received().contains("someone"));
        QVERIFY(fixture.questions.isEmpty());

        // As after a refused attempt: locked until Disconnect, then free.
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        fixture.disconnect();
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
    }

    // A wrong password at quillbox-serve, plain or TLS: the server says it refused the
    // log-in before it closes, and the user is told whom it refused and what to
    // check; the close itself is as ever.
    void refusedLoginIsTold_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("plain") << false;
        QTest::newRow("TLS") << true;
    }
    void refusedLoginIsTold()
    {
        QFETCH(bool, tls);
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath("files")));
        writeFile(dir.filePath("files/a.txt"), "text\n");
        QVERIFY(makePasswordFile(dir.filePath("passwd"), "alice", "correct horse"));
        ServeProcess quillboxServe;
        QStringList arguments{"serve", "--password-file", dir.filePath("passwd"), "--port",
                              "0",     "--folder",        dir.filePath("files")};
        if (tls)
            arguments << "--tls";
        QVERIFY(quillboxServe.start(arguments));
        TlsSession fixture;
        fixture.selectTls(quillboxServe.port());
        fixture.selected->secureConnection = tls;
        fixture.selected->user = "alice";
        fixture.selected->password = "wrong horse";
        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.controls(), QStringLiteral("idle"), kTimeoutMs);
        const QString refused = QStringLiteral("The server refused the log-in of user \"alice\" on 127.0.0.1. Check "
                                               "the user name and password with Edit.");
        QCOMPARE(fixture.errors, QStringList{refused});
        QCOMPARE(fixture.log.mid(fixture.log.size() - 3),
                 (QStringList{"Sending username/password...", refused, "Connection closed."}));
        QVERIFY(QDir(fixture.tempDirectory()).isEmpty());
    }

    // The same line cut into reads of one byte is the same refusal.
    void refusalCutIntoBytes()
    {
        LoopbackServer server;
        TlsSession fixture;
        fixture.selectTls(server.port());
        fixture.selected->secureConnection = false;
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kTimeoutMs));
        server.sendByteByByte("quillbox-serve: log-in refused\n");
        server.closeConnection();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.controls(), QStringLiteral("idle"), kTimeoutMs);
        QCOMPARE(fixture.errors,
                 QStringList{"The server refused the log-in of user \"someone\" on 127.0.0.1. Check "
                             "the user name and password with Edit."});
    }

    // An account without TLS at quillbox-serve --tls: the server takes nothing for a
    // log-in and says so in clear, and the user is told what to turn on.
    void plainAccountAtATlsServer()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath("files")));
        writeFile(dir.filePath("files/a.txt"), "text\n");
        QVERIFY(makePasswordFile(dir.filePath("passwd"), "someone", "replacemenowok"));
        ServeProcess quillboxServe;
        QVERIFY(quillboxServe.start({"serve", "--password-file", dir.filePath("passwd"), "--port", "0", "--tls",
                                     "--folder", dir.filePath("files")}));
        TlsSession fixture;
        fixture.selectTls(quillboxServe.port());
        fixture.selected->secureConnection = false;
        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.errors.size(), 1, kTimeoutMs);
        QCOMPARE(fixture.errors[0],
                 QStringLiteral("The server 127.0.0.1 port %1 accepts only secure connections (TLS), so it did not "
                                "take the log-in. Turn on \"Secure connection (TLS)\" in the account and connect "
                                "again. The password went over the network unencrypted: if anyone could read that "
                                "network, change it.")
                     .arg(quillboxServe.port()));
        QTRY_COMPARE(fixture.log,
                     (QStringList{"Trying to connect to 127.0.0.1", "Connected.", "Sending username/password...",
                                  "Trying to disconnect...", "Connection closed.", fixture.errors[0]}));
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QTRY_VERIFY_WITH_TIMEOUT(quillboxServe.log().contains("Disconnected"), kTimeoutMs);
        QVERIFY(!quillboxServe.log().contains("Logged in"));
        QVERIFY(!quillboxServe.log().contains("replacemenowok"));
        QVERIFY(QDir(fixture.tempDirectory()).isEmpty());
    }

    // A server that ends its TLS session (close_notify) and leaves the TCP connection
    // open has closed the connection: the unfinished file is named, "Connection
    // closed." follows, the controls go idle, and the client closes its side.
    void closeNotifyWithTcpLeftOpen()
    {
        LoopbackServer server(serverConfiguration(selfSignedPair("files.example")));
        RecordingProxy proxy(server.port(), RecordingProxy::ServerClose::KeptFromClient);
        TlsSession fixture;
        fixture.selectTls(proxy.port());
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kTimeoutMs));
        server.send("SENDING a.txt 3 x\none\n");
        QTRY_VERIFY_WITH_TIMEOUT(fixture.log.contains("Ready to receive file"), kTimeoutMs);

        server.closeConnection();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.controls(), QStringLiteral("idle"), kTimeoutMs);
        QCOMPARE(fixture.log.mid(fixture.log.size() - 2),
                 (QStringList{QStringLiteral("The file a.txt is incomplete (1 of 3 lines arrived); it is kept in '%1'")
                                  .arg(fixture.tempDirectory() + "/TMP1.$$$"),
                              "Connection closed."}));
        QVERIFY(!fixture.session->connected());
        QTRY_VERIFY_WITH_TIMEOUT(proxy.clientClosed(), kTimeoutMs);
        QVERIFY(fixture.errors.isEmpty());
    }

    // The whole way with quillbox-serve --tls behind a proxy that records every byte:
    // the file comes, its edit goes back and is stored; neither the password nor any
    // text of the file ever passes in clear.
    void roundTripThroughARecordingProxy()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("files");
        QVERIFY(QDir().mkpath(folder));
        const QByteArray text = "the secret plans for tuesday\n";
        writeFile(folder + "/plans.txt", text);
        QVERIFY(makePasswordFile(dir.filePath("passwd"), "someone", "replacemenowok"));
        ServeProcess quillboxServe;
        QVERIFY(quillboxServe.start(
            {"serve", "--password-file", dir.filePath("passwd"), "--port", "0", "--tls", "--folder", folder}));
        RecordingProxy proxy(quillboxServe.port());

        EditorScripts editors(dir.filePath("editors"));
        TlsSession fixture;
        fixture.session->setHeaderQuietTime(50);
        fixture.selectTls(proxy.port(), editors.appends());
        fixture.connectSelected();
        QTRY_VERIFY2_WITH_TIMEOUT(quillboxServe.log().contains("Received plans.txt"), quillboxServe.log().constData(),
                                  kTimeoutMs);
        QCOMPARE(fixture.questions.size(), 1);
        QVERIFY(fixture.questions[0].contains(
            inRows(quillboxServe.log().mid(quillboxServe.log().indexOf("fingerprint ") + 12, 95))));
        QVERIFY(readFile(folder + "/plans.txt").startsWith("the secret plans for tuesday"));
        QVERIFY(readFile(folder + "/plans.txt").contains("added"));
        editors.releaseAllAndWait();

        const QByteArray &wire = proxy.recorded();
        QVERIFY(wire.size() > 1000);
        for (const QByteArray &secret : {QByteArray("replacemenowok"), QByteArray("secret plans"),
                                         QByteArray("SENDING"), QByteArray("PUSH"), QByteArray("added")})
            QVERIFY2(!wire.contains(secret), secret.constData());
        fixture.disconnect();
    }
};

QTEST_GUILESS_MAIN(TestClientTls)
#include "test_client_tls.moc"
