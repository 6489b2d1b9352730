// Connecting, logging in and disconnecting, driven on the client session directly (no
// window) against real servers on the loopback interface.
#include "support/editor_scripts.h"
#include "support/file_helpers.h"
#include "support/loopback_server.h"
#include "support/session_fixture.h"
#include "support/wait_until.h"

#include "accounts/account.h"
#include "platform/error_guard.h"
#include "protocol/wire_protocol.h"
#include "session/client_session.h"

#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Network outcomes on loopback come quickly; the margin is for a loaded machine.
constexpr int kNetworkTimeoutMs = 30000;

const QString kTrying = QStringLiteral("Trying to connect to 127.0.0.1");
const QStringList kConnectedLog = {kTrying, QStringLiteral("Connected."),
                                   QStringLiteral("Sending username/password...")};
const QStringList kUserDisconnectLog = {QStringLiteral("Trying to disconnect..."),
                                        QStringLiteral("Connection closed.")};
const QByteArray kDefaultLogin = "someone replacemenowok\nPUSH\n";

// Runs `command` with sh, its standard output going to the file `output`, and gives
// its exit status. Through posix_spawn, as the session starts its editors:
// ThreadSanitizer can't follow the clone() with which QProcess starts a child.
int shellCommand(const QString &command, const QString &output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray outputPath = QFile::encodeName(output);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const QByteArray text = command.toUtf8();
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char *argv[] = {shell, option, const_cast<char *>(text.constData()), nullptr};
    pid_t child = 0;
    const int failure = ::posix_spawn(&child, shell, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

qb::Account account(const QString &host, const QString &port, const QString &user = QStringLiteral("someone"),
                    const QString &password = QStringLiteral("replacemenowok"))
{
    return qb::Account{host.toUtf8(), port.toUtf8(), user.toUtf8(), password.toUtf8(), "/bin/true"};
}

// A listening socket on 127.0.0.1 whose accept queue is full, so that a connection
// attempt to it stays pending: Linux drops the SYN while the queue is full and the
// client sends it again after a second. Accepting the filler makes room, and the
// attempt then completes with the next retry.
class FullBacklogListener {
public:
    ~FullBacklogListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool start()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_fd, 0) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        // A queue of backlog 0 holds one connection; this one fills it.
        m_filler.connectToHost(QHostAddress::LocalHost, m_port);
        return m_filler.waitForConnected(kNetworkTimeoutMs);
    }
    QString port() const { return QString::number(m_port); }

    // The next completed connection, which the caller then owns, or -1 when none is
    // waiting.
    int accept() { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    QTcpSocket m_filler;
};

} // namespace

class TestClientSession : public QObject {
    Q_OBJECT
private slots:
    void connectLogsInAndLocks_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("portOffset"); // added to the server's port in the account
        QTest::addColumn<QByteArray>("loginLine");
        QTest::newRow("user and password") << "someone"
                                           << "replacemenowok" << 0 << QByteArray("someone replacemenowok\n");
        QTest::newRow("empty user") << ""
                                    << "pw" << 0 << QByteArray(" pw\n");
        QTest::newRow("empty password") << "user"
                                        << "" << 0 << QByteArray("user \n");
    }
    void connectLogsInAndLocks()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(int, portOffset);
        QFETCH(QByteArray, loginLine);
        LoopbackServer server;
        QVERIFY(server.listening());
        SessionFixture fixture;
        fixture.selected =
            account(QStringLiteral("127.0.0.1"), QString::number(server.port() + portOffset), user, password);

        fixture.connectSelected();
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QCOMPARE(fixture.log, QStringList{kTrying});
        QVERIFY(!fixture.session->connected());

        QTRY_COMPARE_WITH_TIMEOUT(server.received(), loginLine + "PUSH\n", kNetworkTimeoutMs);
        QCOMPARE(fixture.log, kConnectedLog);
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QVERIFY(fixture.session->connected());
        QCOMPARE(server.connections(), 1);
        QVERIFY(fixture.errors.isEmpty());
    }

    // Exactly two lines, idle controls, and the server sees the close; with nothing
    // selected afterwards, Connect does nothing at all (no line, no change of the
    // controls, no connection to the account used before).
    void userDisconnectThenNothingSelected()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        SessionFixture fixture;
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());
        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.log, kConnectedLog, kNetworkTimeoutMs);

        fixture.disconnect();
        QCOMPARE(fixture.log, kConnectedLog + kUserDisconnectLog);
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QVERIFY(!fixture.session->connected());
        QTRY_VERIFY_WITH_TIMEOUT(server.clientClosed(), kNetworkTimeoutMs);
        // The close the server saw brings no further line.
        QVERIFY(eventLoopAnswers());
        QCOMPARE(fixture.log, kConnectedLog + kUserDisconnectLog);

        fixture.selected.reset();
        const qsizetype changes = fixture.controlChanges.size();
        fixture.connectSelected();
        QVERIFY(eventLoopAnswers());
        QCOMPARE(fixture.controlChanges.size(), changes);
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QCOMPARE(fixture.log, kConnectedLog + kUserDisconnectLog);
        QCOMPARE(server.connections(), 1);
        QVERIFY(fixture.errors.isEmpty());
    }

    // Destroying the session (the window closing) while connected closes the
    // connection without a notification: no line, no change of the controls.
    void destroyedWhileConnected()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        SessionFixture fixture;
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());
        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(server.received(), kDefaultLogin, kNetworkTimeoutMs);
        const QList<bool> changes = fixture.controlChanges;

        fixture.session.reset();
        QCOMPARE(fixture.log, kConnectedLog);
        QCOMPARE(fixture.controlChanges, changes);
        QTRY_VERIFY_WITH_TIMEOUT(server.clientClosed(), kNetworkTimeoutMs);
        QVERIFY(fixture.errors.isEmpty());
    }

    // What a progress display reads: the file being received, how many of its lines
    // have come, and a signal when a file starts or ends (complete or cut off), and
    // when the connection comes up or closes.
    void progressOfTheFileBeingReceived()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        SessionFixture fixture;
        int receivingChanges = 0;
        int connectedChanges = 0;
        QObject::connect(fixture.session.get(), &qb::ClientSession::receivingChanged, [&] { ++receivingChanges; });
        QObject::connect(fixture.session.get(), &qb::ClientSession::connectedChanged, [&] {
            ++connectedChanges;
            QCOMPARE(fixture.session->connected(), connectedChanges == 1);
        });
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
        QCOMPARE(connectedChanges, 1);
        QVERIFY(!fixture.session->fileBeingReceived());

        const auto progress = [&]() -> QString {
            const std::optional<qb::ReceivingProgress> file = fixture.session->fileBeingReceived();
            return file ? QStringLiteral("%1 %2/%3")
                              .arg(QString::fromUtf8(file->remoteName))
                              .arg(file->linesArrived)
                              .arg(file->linesAnnounced)
                        : QStringLiteral("none");
        };
        server.send("SENDING big.txt 5 x\none\ntwo\nthr");
        QTRY_COMPARE_WITH_TIMEOUT(progress(), QStringLiteral("big.txt 2/5"), kNetworkTimeoutMs);
        QCOMPARE(receivingChanges, 1);
        server.send("ee\nfour\n");
        QTRY_COMPARE_WITH_TIMEOUT(progress(), QStringLiteral("big.txt 4/5"), kNetworkTimeoutMs);
        QCOMPARE(receivingChanges, 1);
        server.send("five\nSENDING cut.txt 3 x\na\n");
        QTRY_COMPARE_WITH_TIMEOUT(progress(), QStringLiteral("cut.txt 1/3"), kNetworkTimeoutMs);
        QCOMPARE(receivingChanges, 3);
        // The first file's return is in before the close, so the close is an orderly one.
        QVERIFY(server.waitForReturned("PUT big.txt 5\none\ntwo\nthree\nfour\nfive\n", kNetworkTimeoutMs));

        server.closeConnection();
        QTRY_COMPARE_WITH_TIMEOUT(connectedChanges, 2, kNetworkTimeoutMs);
        QCOMPARE(progress(), QStringLiteral("none"));
        QCOMPARE(receivingChanges, 4);
        QVERIFY(fixture.errors.isEmpty());
    }

    // The server closes the connection, right after the log-in or after bytes that are
    // no file push: "Connection closed." ends the log, the controls are idle, and no
    // temporary file was made.
    void serverCloses_data()
    {
        QTest::addColumn<QByteArray>("sent"); // what the server sends before it closes

        QByteArray garbage(1 << 20, Qt::Uninitialized);
        QRandomGenerator random(20261216);
        random.fillRange(reinterpret_cast<quint32 *>(garbage.data()), garbage.size() / 4);
        garbage[0] = 'x'; // no file push header, whatever the generator gives
        QTest::newRow("right after the log-in") << QByteArray();
        QTest::newRow("after a megabyte of garbage") << garbage;
    }
    void serverCloses()
    {
        QFETCH(QByteArray, sent);
        LoopbackServer server;
        QVERIFY(server.listening());
        server.onReceived = [&server, &sent](QTcpSocket &peer) {
            if (!server.received().endsWith("PUSH\n"))
                return;
            peer.write(sent);
            peer.disconnectFromHost(); // after everything is written
        };
        SessionFixture fixture;
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());
        fixture.connectSelected();

        QTRY_COMPARE_WITH_TIMEOUT(fixture.controls(), QStringLiteral("idle"), kNetworkTimeoutMs);
        QCOMPARE(fixture.log, kConnectedLog + QStringList{QStringLiteral("Connection closed.")});
        QVERIFY(!fixture.session->connected());
        QVERIFY(fixture.errors.isEmpty());
        QVERIFY(QDir(fixture.tempDirectory()).isEmpty());
    }

    // Each failure shows its message and leaves the controls idle or stalled (locked
    // with nothing pending, which the session announces); after the box, a line of
    // ours names the server and says what to check. From stalled, Disconnect unlocks
    // without a line; then the session connects as before.
    void failedConnect_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("error"); // a regular expression for the whole box text
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QString>("explained"); // a regular expression for our line; empty: none
        QTest::addColumn<bool>("stalled");

        const auto exactly = [](const QString &text) { return QRegularExpression::escape(text); };
        const QString closed = QStringLiteral("Connection closed.");
        const QString refusedPort = QString::number(unusedPort());
        QTest::newRow("refused") << "127.0.0.1" << refusedPort
                                 << exactly(QStringLiteral("Asynchronous socket error %1.").arg(ECONNREFUSED))
                                 << QStringList{kTrying}
                                 << exactly(QStringLiteral("The connection to 127.0.0.1 port %1 was refused: nothing "
                                                           "listens there. Is the server running, is the port right?")
                                                .arg(refusedPort))
                                 << true;
        QTest::newRow("empty host") << ""
                                    << "4006" << exactly("No address specified.")
                                    << QStringList{"Trying to connect to ", closed}
                                    << exactly("The account has no host name, so there is nothing to connect to: "
                                               "enter the server's name or address with Edit.")
                                    << false;
        // Without a name server to ask (a machine off the network), the lookup fails
        // for that reason instead.
        QTest::newRow("unknown host")
            << "quillbox-test.invalid"
            << "4006" << QStringLiteral(R"(Windows socket error: \S.* \(-?\d+\), on API 'ASync Lookup')")
            << QStringList{"Trying to connect to quillbox-test.invalid", closed}
            << QStringLiteral(R"((No host named quillbox-test\.invalid was found|The host name quillbox-test\.invalid )"
                              R"(could not be looked up).*, so nothing was tried on port 4006: .*\?.*)")
            << false;
        QTest::newRow("port not a number")
            << "127.0.0.1"
            << "abc" << exactly("'abc' is not a valid integer value.") << QStringList{kTrying} << QString() << true;
        QTest::newRow("empty port") << "127.0.0.1"
                                    << "" << exactly("'' is not a valid integer value.") << QStringList{kTrying}
                                    << QString() << true;
    }
    void failedConnect()
    {
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, error);
        QFETCH(QStringList, log);
        QFETCH(QString, explained);
        QFETCH(bool, stalled);
        SessionFixture fixture;
        int stallChanges = 0;
        QObject::connect(fixture.session.get(), &qb::ClientSession::stalledChanged, [&] { ++stallChanges; });
        fixture.selected = account(host, port);

        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.errors.size(), 1, kNetworkTimeoutMs);
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(error));
        QVERIFY2(pattern.match(fixture.errors.first()).hasMatch(), qPrintable(fixture.errors.first()));
        if (!explained.isEmpty()) {
            QTRY_COMPARE(fixture.log.size(), log.size() + 1);
            const QRegularExpression line(QRegularExpression::anchoredPattern(explained));
            QVERIFY2(line.match(fixture.log.takeLast()).hasMatch(), qPrintable(fixture.log.last()));
        }
        QVERIFY(eventLoopAnswers());
        QCOMPARE(fixture.log, log);
        QCOMPARE(fixture.controls(), stalled ? QStringLiteral("locked") : QStringLiteral("idle"));
        QVERIFY(!fixture.session->connected());
        QCOMPARE(fixture.session->stalled(), stalled);
        QCOMPARE(stallChanges, stalled ? 1 : 0); // never for the moment between Connect and the attempt

        if (stalled) {
            fixture.disconnect();
            QCOMPARE(fixture.controls(), QStringLiteral("idle"));
            QCOMPARE(fixture.log, log);
            QTRY_COMPARE(stallChanges, 2);
            QVERIFY(!fixture.session->stalled());
        }

        LoopbackServer server;
        QVERIFY(server.listening());
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());
        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(server.received(), kDefaultLogin, kNetworkTimeoutMs);
        QCOMPARE(fixture.log, log + kConnectedLog);
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QVERIFY(!fixture.session->stalled());
        QCOMPARE(fixture.errors.size(), 1);
    }

    // A port outside 0 to 65535 is refused as a port that is not a number is: its low
    // 16 bits would send the log-in to a port the user never named. The box names the
    // text as typed; the controls stay locked until Disconnect; nothing reaches the
    // server listening on those low bits.
    void portOutsideItsRange_data()
    {
        QTest::addColumn<QString>("port"); // "%1": the listening server's port
        QTest::addColumn<int>("added");    // added to it
        QTest::newRow("65536 above the server's") << "" << 65536;
        QTest::newRow("twice 65536 above") << "" << 2 * 65536;
        QTest::newRow("-1") << "-1" << 0;
        QTest::newRow("65536") << "65536" << 0;
        QTest::newRow("hexadecimal 0x10000") << "0x10000" << 0;
    }
    void portOutsideItsRange()
    {
        QFETCH(QString, port);
        QFETCH(int, added);
        LoopbackServer server;
        QVERIFY(server.listening());
        const QString portText = port.isEmpty() ? QString::number(server.port() + added) : port;
        SessionFixture fixture;
        fixture.selected = account(QStringLiteral("127.0.0.1"), portText);

        fixture.connectSelected();
        QCOMPARE(fixture.errors,
                 QStringList{QStringLiteral("'%1' is not a valid port number (0 to 65535).").arg(portText)});
        QCOMPARE(fixture.log, QStringList{kTrying});
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QTest::qWait(200);
        QVERIFY(!fixture.session->connected());
        QCOMPARE(server.connections(), 0);
        fixture.disconnect();
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QCOMPARE(fixture.log, QStringList{kTrying});
    }

    // quillbox-serve --tls turns a plain connection away with one line; however the
    // network cuts it, the user is told that the server speaks TLS only, not just
    // "Connection closed.".
    void tlsOnlyAnswerCutAnywhere_data()
    {
        QTest::addColumn<int>("cut"); // the first read's length; 0: a byte at a time
        QTest::newRow("whole") << int(sizeof(qb::wire::kTlsOnlyAnswer) - 1);
        QTest::newRow("after one byte") << 1;
        QTest::newRow("in the middle") << 20;
        QTest::newRow("before its LF") << int(sizeof(qb::wire::kTlsOnlyAnswer) - 2);
        QTest::newRow("a byte at a time") << 0;
    }
    void tlsOnlyAnswerCutAnywhere()
    {
        QFETCH(int, cut);
        LoopbackServer server;
        QVERIFY(server.listening());
        const QByteArray answer = qb::wire::kTlsOnlyAnswer;
        SessionFixture fixture;
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
        if (cut == 0) {
            server.sendByteByByte(answer);
        } else {
            server.send(answer.left(cut));
            QTest::qWait(50);
            server.send(answer.mid(cut));
        }
        server.closeConnection();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.errors.size(), 1, kNetworkTimeoutMs);
        QVERIFY2(fixture.errors[0].startsWith(
                     QStringLiteral("The server 127.0.0.1 port %1 accepts only secure connections (TLS)")
                         .arg(server.port())),
                 qPrintable(fixture.errors[0]));
        // The box's text stays in the log after OK.
        QTRY_COMPARE(fixture.log, kConnectedLog + kUserDisconnectLog + QStringList{fixture.errors[0]});
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
    }

    // Only the connection's first bytes can be that answer: the same line inside what
    // the server sends later is no answer.
    void tlsOnlyAnswerOnlyAtTheStart()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        SessionFixture fixture;
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
        server.send("hello\n");
        QTest::qWait(50);
        server.send(qb::wire::kTlsOnlyAnswer);
        QTest::qWait(100);
        QVERIFY(fixture.errors.isEmpty());
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        server.closeConnection();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.controls(), QStringLiteral("idle"), kNetworkTimeoutMs);
        QVERIFY(fixture.errors.isEmpty());
    }

    // Disconnect while the attempt is pending cancels it: when the server could
    // answer, nothing comes of it, and the next Connect, to another account, logs in
    // as that account and no other.
    void disconnectWhileConnecting()
    {
        FullBacklogListener listener;
        QVERIFY(listener.start());
        SessionFixture fixture;
        fixture.selected =
            account(QStringLiteral("127.0.0.1"), listener.port(), QStringLiteral("userA"), QStringLiteral("pw1"));

        fixture.connectSelected();
        QVERIFY(eventLoopAnswers());
        QCOMPARE(fixture.log, QStringList{kTrying});
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));

        fixture.disconnect();
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QCOMPARE(fixture.log, QStringList{kTrying});

        // Room for the attempt: a pending one would come in with its next try, a
        // second after the first.
        const int filler = listener.accept();
        QVERIFY(filler >= 0);
        ::close(filler);
        QTest::qWait(2500);
        QCOMPARE(listener.accept(), -1);
        QCOMPARE(fixture.log, QStringList{kTrying});
        QVERIFY(!fixture.session->connected());

        LoopbackServer other;
        QVERIFY(other.listening());
        fixture.selected =
            account(QStringLiteral("127.0.0.1"), other.portText(), QStringLiteral("userB"), QStringLiteral("pw2"));
        fixture.connectSelected();
        QTRY_COMPARE_WITH_TIMEOUT(other.received(), QByteArray("userB pw2\nPUSH\n"), kNetworkTimeoutMs);
        QCOMPARE(fixture.log, QStringList{kTrying} + kConnectedLog);
        QCOMPARE(listener.accept(), -1);
        QVERIFY(fixture.errors.isEmpty());
    }

    // The log-in carries the account that Connect was pressed for, whatever is
    // selected when the connection comes up, or edited meanwhile.
    void logInIsForTheAccountConnectedTo_data()
    {
        QTest::addColumn<bool>("removed");
        QTest::newRow("another account selected") << false;
        QTest::newRow("account removed") << true;
    }
    void logInIsForTheAccountConnectedTo()
    {
        QFETCH(bool, removed);
        LoopbackServer server;
        QVERIFY(server.listening());
        SessionFixture fixture;
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());

        // No event runs in between, so the connection is not up yet.
        fixture.connectSelected();
        if (removed)
            fixture.selected.reset();
        else
            fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText(), QStringLiteral("other"),
                                       QStringLiteral("secret"));

        QTRY_COMPARE_WITH_TIMEOUT(server.received(), kDefaultLogin, kNetworkTimeoutMs);
        QCOMPARE(fixture.log, kConnectedLog);
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QVERIFY(fixture.errors.isEmpty());
    }

    // A reset by the server is an error of the open connection: the box, and the
    // controls stay connected (a file cut short by it is named); Disconnect then
    // closes with the usual two lines.
    void serverResets()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        SessionFixture fixture;
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
        server.send("SENDING cut.txt 3 x\none\n");
        const QString path = QDir(fixture.tempDirectory()).filePath(QStringLiteral("TMP1.$$$"));
        QTRY_COMPARE_WITH_TIMEOUT(readFile(path), QByteArray("one\n"), kNetworkTimeoutMs);

        server.reset();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.errors,
                                  QStringList{QStringLiteral("Asynchronous socket error %1.").arg(ECONNRESET)},
                                  kNetworkTimeoutMs);
        const QString cutOff =
            QStringLiteral("The file cut.txt is incomplete (1 of 3 lines arrived); it is kept in '%1'").arg(path);
        const QString reset = QStringLiteral("127.0.0.1 port %1 reset the connection (%2), so nothing more comes or "
                                             "goes on it: the server may have stopped or restarted. Disconnect, then "
                                             "connect again.")
                                  .arg(server.port())
                                  .arg(QString::fromLocal8Bit(std::strerror(ECONNRESET)));
        const QStringList before =
            kConnectedLog + QStringList({QStringLiteral("Ready to receive file"), cutOff, reset});
        QTRY_COMPARE(fixture.log, before);
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QVERIFY(fixture.session->connected());
        // Nothing comes or goes on it, so nothing reads as connected.
        QTRY_VERIFY(fixture.session->stalled());

        fixture.disconnect();
        QCOMPARE(fixture.log, before + kUserDisconnectLog);
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QVERIFY(!fixture.session->connected());
        QCOMPARE(readFile(path), QByteArray("one\n"));
        QCOMPARE(fixture.errors.size(), 1);
    }

    // The path a line ends in works in a shell as it is shown: a temporary file's name
    // holds "$", which a shell would expand, and here its folder holds a blank and a
    // quote as well.
    void keptPathWorksInAShell()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        SessionFixture fixture(QStringLiteral("Bob's temp"));
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
        server.send("SENDING cut.txt 3 x\none\n");
        const QString path = QDir(fixture.tempDirectory()).filePath(QStringLiteral("TMP1.$$$"));
        QTRY_COMPARE_WITH_TIMEOUT(readFile(path), QByteArray("one\n"), kNetworkTimeoutMs);
        server.closeConnection();

        const QString lead = QStringLiteral("The file cut.txt is incomplete (1 of 3 lines arrived); it is kept in ");
        const QString shown = QStringLiteral("'%1/Bob'\\''s temp/TMP1.$$$'").arg(fixture.dir.path());
        QTRY_VERIFY_WITH_TIMEOUT(fixture.log.contains(lead + shown), kNetworkTimeoutMs);
        const QString printed = fixture.dir.filePath(QStringLiteral("printed"));
        QCOMPARE(shellCommand("cat " + shown, printed), 0);
        QCOMPARE(readFile(printed), QByteArray("one\n"));
    }

    // A received file that can't be stored ends the connection: no file at the header
    // (nothing then goes to an editor), or a write that fails (the file keeps what it
    // had and is named as incomplete, whether or not its last line came in the read
    // that failed, an empty file left by a failed first write included).
    void fileThatCanNotBeStored_data()
    {
        QTest::addColumn<bool>("atHeader");
        QTest::addColumn<QByteArray>("firstRead");
        QTest::addColumn<qint64>("sizeLimit");
        QTest::addColumn<QByteArray>("failingRead");
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<QString>("incomplete");
        QTest::newRow("no file at the header")
            << true << QByteArray() << qint64(0) << QByteArray("SENDING f.txt 0 x\n") << QByteArray() << QString();
        QTest::newRow("a write fails, more to come")
            << false << QByteArray("SENDING f.txt 3 x\none\n") << qint64(8) << QByteArray("a longer second line\n")
            << QByteArray("one\n") << QStringLiteral("1 of 3");
        QTest::newRow("a write fails in the file's last read")
            << false << QByteArray("SENDING f.txt 3 x\none\n") << qint64(8)
            << QByteArray("a longer second line\nthird\n") << QByteArray("one\n") << QStringLiteral("1 of 3");
        QTest::newRow("the first write fails, the whole file in one read")
            << false << QByteArray() << qint64(0) << QByteArray("SENDING f.txt 2 x\none\ntwo\n") << QByteArray()
            << QStringLiteral("0 of 2");
    }
    void fileThatCanNotBeStored()
    {
        QFETCH(bool, atHeader);
        QFETCH(QByteArray, firstRead);
        QFETCH(qint64, sizeLimit);
        QFETCH(QByteArray, failingRead);
        QFETCH(QByteArray, kept);
        QFETCH(QString, incomplete);
        LoopbackServer server;
        QVERIFY(server.listening());
        SessionFixture fixture;
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
        const QString path = QDir(fixture.tempDirectory()).filePath(QStringLiteral("TMP1.$$$"));
        const QString ready = QStringLiteral("Ready to receive file");
        const QString cannotOpen = QStringLiteral("Could not open local temporary file!");

        QStringList expected = kConnectedLog + QStringList{ready};
        if (atHeader) {
            QVERIFY(QDir(fixture.tempDirectory()).removeRecursively());
            server.send(failingRead);
            expected << cannotOpen << kUserDisconnectLog;
        } else {
            if (!firstRead.isEmpty()) {
                server.send(firstRead);
                QTRY_COMPARE_WITH_TIMEOUT(readFile(path), kept, kNetworkTimeoutMs);
            }
            rlimit saved{};
            QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = saved;
            small.rlim_cur = rlim_t(sizeLimit);
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
            server.send(failingRead);
            const bool closed = waitUntil([&] { return fixture.log.contains(QStringLiteral("Connection closed.")); });
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, previousHandler);
            QVERIFY(closed);
            const QString named = QStringLiteral("The file f.txt is incomplete (%1 lines arrived); it is kept in '%2'")
                                      .arg(incomplete, path);
            QCOMPARE(fixture.log.count(named), 1);
            QVERIFY(fixture.log.indexOf(named) > fixture.log.indexOf(cannotOpen));
            QCOMPARE(readFile(path), kept);
            // Nothing of the file goes to an editor.
            QVERIFY(!fixture.log.contains(QStringLiteral("File received.")));
            expected = kConnectedLog + QStringList{ready, cannotOpen} + kUserDisconnectLog;
            fixture.log.removeAll(named);
        }
        QTRY_COMPARE_WITH_TIMEOUT(fixture.log, expected, kNetworkTimeoutMs);
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QVERIFY(eventLoopAnswers());
        QVERIFY(editorsEnded());
        QVERIFY(fixture.errors.isEmpty());
    }

    // A whole header whose line end doesn't come is taken once the connection has
    // been quiet for a while.
    void headerWithoutLineEndAfterQuietTime()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        SessionFixture fixture;
        fixture.session->setHeaderQuietTime(50);
        fixture.selected = account(QStringLiteral("127.0.0.1"), server.portText());
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));

        server.send("SENDING e.txt 0 x");
        QVERIFY(server.waitForReturned("PUT e.txt 1\n\n", kNetworkTimeoutMs));
        QCOMPARE(fixture.log.mid(3, 2),
                 QStringList({QStringLiteral("Ready to receive file"), QStringLiteral("File received.")}));
        QVERIFY(editorsEnded());
        QVERIFY(fixture.errors.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestClientSession)
#include "test_client_session.moc"
