// Connecting, logging in and disconnecting as the user drives them from the window,
// against real servers on the loopback interface.
#include "support/window_fixture.h"

#include "platform/client_socket.h"

#include <QAction>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolBar>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <functional>
#include <netinet/in.h>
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

struct AccountEntry {
    QString host;
    QString port;
    QString user = QStringLiteral("someone");
    QString password = QStringLiteral("replacemenowok");
};

QByteArray accountFile(const QList<AccountEntry> &entries)
{
    QByteArray text = "[general]\nnum_of_accounts=" + QByteArray::number(entries.size()) + "\n";
    for (int i = 0; i < entries.size(); ++i) {
        const AccountEntry &entry = entries[i];
        text += "[account_" + QByteArray::number(i + 1) + "]\n";
        text += "hostname=" + entry.host.toUtf8() + "\n";
        text += "port=" + entry.port.toUtf8() + "\n";
        text += "user=" + entry.user.toUtf8() + "\n";
        text += "password=" + entry.password.toUtf8() + "\n";
        text += "editor=/bin/true\n";
    }
    return text;
}

TForm1 &openWindow(WindowFixture &fixture, const QList<AccountEntry> &entries)
{
    fixture.writeAccountFile(accountFile(entries));
    TForm1 &window = fixture.open();
    window.show();
    return window;
}

void click(TForm1 &window, QAction *button)
{
    QTest::mouseClick(window.ToolBar->widgetForAction(button), Qt::LeftButton);
}

// The three controls that follow the connection, as the user sees them: "idle" (list
// and Connect enabled, Disconnect disabled) or "locked" (the reverse), else each flag.
QString controls(const TForm1 &window)
{
    const bool list = window.accounts->isEnabled();
    const bool connect = window.tb_connect->isEnabled();
    const bool disconnect = window.tb_disconnect->isEnabled();
    if (list && connect && !disconnect)
        return QStringLiteral("idle");
    if (!list && !connect && disconnect)
        return QStringLiteral("locked");
    return QStringLiteral("list %1, connect %2, disconnect %3").arg(list).arg(connect).arg(disconnect);
}

// A port on 127.0.0.1 that nothing listens on.
quint16 unusedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// A server on 127.0.0.1 that keeps what its first client sends and notes its close.
class LoopbackServer : public QObject {
public:
    // What the server does when the client comes, and each time it has sent more.
    std::function<void(QTcpSocket &)> onConnection;
    std::function<void(QTcpSocket &)> onReceived;

    bool listen(quint16 port = 0)
    {
        if (!m_server.listen(QHostAddress::LocalHost, port))
            return false;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *peer = m_server.nextPendingConnection()) {
                ++connections;
                if (m_peer)
                    continue;
                m_peer = peer;
                connect(peer, &QTcpSocket::readyRead, this, [this] {
                    received += m_peer->readAll();
                    if (onReceived)
                        onReceived(*m_peer);
                });
                connect(peer, &QTcpSocket::disconnected, this, [this] { clientClosed = true; });
                if (onConnection)
                    onConnection(*peer);
            }
        });
        return true;
    }
    QString port() const { return QString::number(m_server.serverPort()); }

    int connections = 0;
    QByteArray received;
    bool clientClosed = false;

private:
    QTcpServer m_server;
    QTcpSocket *m_peer = nullptr;
};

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
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_fd, 0) != 0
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

class TestConnectionControl : public QObject {
    Q_OBJECT
private slots:
    void connectLogsInAndLocks_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("portOffset"); // added to the server's port in the account
        QTest::addColumn<QByteArray>("loginLine");
        QTest::newRow("user and password") << "someone" << "replacemenowok" << 0
                                           << QByteArray("someone replacemenowok\n");
        QTest::newRow("empty user") << "" << "pw" << 0 << QByteArray(" pw\n");
        QTest::newRow("empty password") << "user" << "" << 0 << QByteArray("user \n");
        QTest::newRow("port beyond 16 bits uses the low bits") << "someone" << "pw" << 65536
                                                               << QByteArray("someone pw\n");
    }
    void connectLogsInAndLocks()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(int, portOffset);
        QFETCH(QByteArray, loginLine);
        LoopbackServer server;
        QVERIFY(server.listen());
        WindowFixture fixture;
        const QString port = QString::number(server.port().toInt() + portOffset);
        TForm1 &window = openWindow(fixture, {{"127.0.0.1", port, user, password}});

        click(window, window.tb_connect);
        QCOMPARE(controls(window), QStringLiteral("locked"));
        QCOMPARE(fixture.logLines(), QStringList{kTrying});

        QTRY_COMPARE_WITH_TIMEOUT(server.received, loginLine + "PUSH\n", kNetworkTimeoutMs);
        QCOMPARE(fixture.logLines(), kConnectedLog);
        QCOMPARE(controls(window), QStringLiteral("locked"));
        QCOMPARE(server.connections, 1);
        QVERIFY(fixture.errors.isEmpty());
    }

    void userDisconnect()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        WindowFixture fixture;
        TForm1 &window = openWindow(fixture, {{"127.0.0.1", server.port()}});
        click(window, window.tb_connect);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.logLines(), kConnectedLog, kNetworkTimeoutMs);

        click(window, window.tb_disconnect);
        QCOMPARE(fixture.logLines(), kConnectedLog + kUserDisconnectLog);
        QCOMPARE(controls(window), QStringLiteral("idle"));
        QTRY_VERIFY_WITH_TIMEOUT(server.clientClosed, kNetworkTimeoutMs);
        // The close the server saw brings no further line.
        QCoreApplication::processEvents();
        QCOMPARE(fixture.logLines().size(), kConnectedLog.size() + 2);
        QVERIFY(fixture.errors.isEmpty());
    }

    // Closing the program while connected: the account list is saved, the server sees
    // the connection close, and nothing more is logged on the way out.
    void closingTheWindowWhileConnected()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        WindowFixture fixture;
        TForm1 &window = openWindow(fixture, {{"127.0.0.1", server.port()}});
        click(window, window.tb_connect);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.logLines(), kConnectedLog, kNetworkTimeoutMs);

        window.close();
        QVERIFY(!window.isVisible());
        QCOMPARE(fixture.logLines(), kConnectedLog);
        QSignalSpy notified(window.MySocket, &qb::ClientSocket::disconnected);
        fixture.close();
        QCOMPARE(notified.count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(server.clientClosed, kNetworkTimeoutMs);
        QVERIFY(fixture.accountFileContents().contains("hostname=127.0.0.1"));
        QVERIFY(fixture.errors.isEmpty());
    }

    void serverClosesAfterLogin()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        server.onReceived = [&server](QTcpSocket &peer) {
            if (server.received.endsWith("PUSH\n"))
                peer.disconnectFromHost();
        };
        WindowFixture fixture;
        TForm1 &window = openWindow(fixture, {{"127.0.0.1", server.port()}});
        click(window, window.tb_connect);

        QTRY_COMPARE_WITH_TIMEOUT(controls(window), QStringLiteral("idle"), kNetworkTimeoutMs);
        QCOMPARE(fixture.logLines(), kConnectedLog + QStringList{"Connection closed."});
        QVERIFY(fixture.errors.isEmpty());
    }

    void serverSendsGarbageAndCloses()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        QByteArray garbage(1 << 20, Qt::Uninitialized);
        QRandomGenerator random(20261216);
        random.fillRange(reinterpret_cast<quint32 *>(garbage.data()), garbage.size() / 4);
        garbage[0] = 'x'; // no file push header, whatever the generator gives
        server.onConnection = [&garbage](QTcpSocket &peer) {
            peer.write(garbage);
            peer.disconnectFromHost(); // after everything is written
        };
        WindowFixture fixture;
        TForm1 &window = openWindow(fixture, {{"127.0.0.1", server.port()}});
        click(window, window.tb_connect);

        QTRY_COMPARE_WITH_TIMEOUT(controls(window), QStringLiteral("idle"), kNetworkTimeoutMs);
        QCOMPARE(fixture.logLines(), kConnectedLog + QStringList{"Connection closed."});
        QVERIFY(fixture.errors.isEmpty());
        QVERIFY(QDir(fixture.paths().tempDirectory).isEmpty());
    }

    // Each failure shows its message and leaves the controls idle or stalled; from
    // stalled, Disconnect unlocks without a line; then the window connects as before.
    void failedConnect_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("error"); // a regular expression for the whole box text
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<bool>("stalled");

        const auto exactly = [](const QString &text) { return QRegularExpression::escape(text); };
        const QString closed = QStringLiteral("Connection closed.");
        QTest::newRow("refused") << "127.0.0.1" << QString::number(unusedPort())
                                 << exactly(QStringLiteral("Asynchronous socket error %1.").arg(ECONNREFUSED))
                                 << QStringList{kTrying} << true;
        QTest::newRow("empty host") << "" << "4006" << exactly("No address specified.")
                                    << QStringList{"Trying to connect to ", closed} << false;
        QTest::newRow("unknown host")
            << "quillbox-test.invalid" << "4006"
            << QStringLiteral(R"(Windows socket error: \S.* \(-?\d+\), on API 'ASync Lookup')")
            << QStringList{"Trying to connect to quillbox-test.invalid", closed} << false;
        QTest::newRow("port not a number") << "127.0.0.1" << "abc" << exactly("'abc' is not a valid integer value.")
                                           << QStringList{kTrying} << true;
        QTest::newRow("empty port") << "127.0.0.1" << "" << exactly("'' is not a valid integer value.")
                                    << QStringList{kTrying} << true;
    }
    void failedConnect()
    {
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, error);
        QFETCH(QStringList, log);
        QFETCH(bool, stalled);
        WindowFixture fixture;
        TForm1 &window = openWindow(fixture, {{host, port}});

        click(window, window.tb_connect);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.errors.size(), 1, kNetworkTimeoutMs);
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(error));
        QVERIFY2(pattern.match(fixture.errors.first()).hasMatch(), qPrintable(fixture.errors.first()));
        QCOMPARE(fixture.logLines(), log);
        QCOMPARE(controls(window), stalled ? QStringLiteral("locked") : QStringLiteral("idle"));

        if (stalled) {
            click(window, window.tb_disconnect);
            QCOMPARE(controls(window), QStringLiteral("idle"));
            QCOMPARE(fixture.logLines(), log);
        }

        LoopbackServer server;
        QVERIFY(server.listen());
        QTreeWidgetItem *row = fixture.list().selectedRow();
        fixture.list().setCaption(row, QStringLiteral("127.0.0.1"));
        fixture.list().setSubItem(row, 0, server.port());
        click(window, window.tb_connect);
        QTRY_COMPARE_WITH_TIMEOUT(server.received, QByteArray("someone replacemenowok\nPUSH\n"), kNetworkTimeoutMs);
        QCOMPARE(fixture.logLines(), log + kConnectedLog);
        QCOMPARE(controls(window), QStringLiteral("locked"));
        QCOMPARE(fixture.errors.size(), 1);
    }

    // Disconnect while the attempt is pending only unlocks the controls; the attempt
    // goes on, logs in when it comes up, and Connect then only locks the controls again.
    void disconnectWhileConnecting()
    {
        FullBacklogListener listener;
        QVERIFY(listener.start());
        WindowFixture fixture;
        TForm1 &window = openWindow(fixture, {{"127.0.0.1", listener.port()}});

        click(window, window.tb_connect);
        QCoreApplication::processEvents();
        QCOMPARE(fixture.logLines(), QStringList{kTrying});
        QCOMPARE(controls(window), QStringLiteral("locked"));

        click(window, window.tb_disconnect);
        QCOMPARE(controls(window), QStringLiteral("idle"));
        QCOMPARE(fixture.logLines(), QStringList{kTrying});

        const int filler = listener.accept(); // makes room for the attempt
        QVERIFY(filler >= 0);
        ::close(filler);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.logLines(), kConnectedLog, kNetworkTimeoutMs);
        QCOMPARE(controls(window), QStringLiteral("idle"));
        int client = -1;
        const auto clientAccepted = [&] {
            if (client < 0)
                client = listener.accept();
            return client >= 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(clientAccepted(), kNetworkTimeoutMs);
        QTcpSocket peer;
        QVERIFY(peer.setSocketDescriptor(client));
        QByteArray received;
        connect(&peer, &QTcpSocket::readyRead, this, [&] { received += peer.readAll(); });
        QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray("someone replacemenowok\nPUSH\n"), kNetworkTimeoutMs);

        click(window, window.tb_connect);
        QCOMPARE(controls(window), QStringLiteral("locked"));
        QCOMPARE(fixture.logLines(), kConnectedLog);

        // It is still the first connection that Disconnect closes.
        click(window, window.tb_disconnect);
        QCOMPARE(fixture.logLines(), kConnectedLog + kUserDisconnectLog);
        QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, kNetworkTimeoutMs);
        QCOMPARE(listener.accept(), -1);
        QVERIFY(fixture.errors.isEmpty());
    }

    void nothingSelectedDoesNothing()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        WindowFixture fixture;
        TForm1 &window = openWindow(fixture, {{"127.0.0.1", server.port()}, {"localhost", server.port()}});
        fixture.list().clearSelection();

        click(window, window.tb_connect);
        window.accountsDblClick();
        QCOMPARE(controls(window), QStringLiteral("idle"));
        QVERIFY(fixture.logLines().isEmpty());
        QVERIFY(fixture.errors.isEmpty());

        // An empty list: a double click in it selects nothing and connects nowhere.
        fixture.close();
        fixture.writeAccountFile("[general]\nnum_of_accounts=0\n");
        TForm1 &empty = fixture.open();
        empty.show();
        QVERIFY(QTest::qWaitForWindowExposed(&empty));
        QTest::mouseDClick(empty.accounts->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
        QCOMPARE(controls(empty), QStringLiteral("idle"));
        QVERIFY(fixture.logLines().isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(server.connections, 0);
    }

    // A double click connects the row; while connected the list takes no clicks, and
    // Add and Remove on the toolbar still change it.
    void doubleClickConnectsAndListLocks()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        WindowFixture fixture;
        TForm1 &window = openWindow(fixture, {{"127.0.0.1", server.port()}, {"zz.invalid", "1"}});
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        qb::AccountList &list = fixture.list();
        QCOMPARE(fixture.captions(), QStringList({"127.0.0.1", "zz.invalid"}));
        list.clearSelection();
        list.row(0)->setSelected(true);

        QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.row(0)).center());
        QTRY_COMPARE_WITH_TIMEOUT(fixture.logLines(), kConnectedLog, kNetworkTimeoutMs);
        QCOMPARE(controls(window), QStringLiteral("locked"));

        // The disabled list ignores a double click on the other row.
        QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.row(1)).center());
        QCOMPARE(qb::AccountList::caption(list.selectedRow()), QStringLiteral("127.0.0.1"));
        QCOMPARE(fixture.logLines(), kConnectedLog);

        click(window, window.tb_add);
        QCOMPARE(fixture.captions(), QStringList({"127.0.0.1", "new.server.example", "zz.invalid"}));
        click(window, window.tb_remove);
        QCOMPARE(fixture.captions(), QStringList({"new.server.example", "zz.invalid"}));
        QCOMPARE(controls(window), QStringLiteral("locked"));
        QCOMPARE(fixture.logLines(), kConnectedLog);
        QVERIFY(fixture.errors.isEmpty());
    }

    // The log-in takes the selected row as it is when the connection comes up; with
    // that row removed meanwhile, the fields are empty.
    void rowRemovedWhileConnecting()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        WindowFixture fixture;
        TForm1 &window = openWindow(fixture, {{"127.0.0.1", server.port()}, {"zz.invalid", "1"}});
        fixture.list().clearSelection();
        fixture.list().row(0)->setSelected(true);

        // No event runs between the two clicks, so the connection is not up yet.
        click(window, window.tb_connect);
        click(window, window.tb_remove);
        QCOMPARE(fixture.list().selectedCount(), 0);

        QTRY_COMPARE_WITH_TIMEOUT(server.received, QByteArray(" \nPUSH\n"), kNetworkTimeoutMs);
        QCOMPARE(fixture.logLines(), kConnectedLog);
        QVERIFY(fixture.errors.isEmpty());
    }
};

QTEST_MAIN(TestConnectionControl)
#include "test_connection_control.moc"
