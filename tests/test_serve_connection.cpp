// One connection of quillbox-serve with a small host of the test's own instead of a
// server: a real socket on 127.0.0.1 and real files, and the host's side of the
// conversation (the log-in check, the storing of returns, the end) in the test's
// hands.
#include "server/server_connection.h"

#include "protocol/wire_protocol.h"
#include "support/file_helpers.h"

#include <QtTest>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

using namespace std::chrono_literals;
using qb::serve::Connection;

namespace {

constexpr int kTimeoutMs = 10'000;
constexpr quint64 kId = 7;

// Records what the connection asks for; answers nothing by itself.
class RecordingHost final : public qb::serve::ConnectionHost {
public:
    explicit RecordingHost(const QString &folder)
        : m_catalog(qb::serve::ServedFiles::folder(QFile::encodeName(folder)))
    {
        m_catalog.refresh();
    }

    qb::serve::ServedCatalog &catalog() override { return m_catalog; }
    qb::serve::OutFiles &outFiles() override { return m_out; }
    void logBeforeLogin(const QByteArray &, const QByteArray &, const QByteArray &line, const QByteArray &) override
    {
        linesBeforeLogin << line;
    }
    void checkLogin(quint64 id, QByteArray user, QByteArray password) override
    {
        checks << QByteArray::number(id) + ' ' + user + ' ' + password;
    }
    std::chrono::milliseconds loginRefused(quint64 id) override
    {
        refused << id;
        return 0ms;
    }
    void loggedIn(quint64 id) override { loggedInIds << id; }
    bool userHasRoom(const QByteArray &) const override { return true; }
    bool makeRoom() override { return false; }
    void store(std::shared_ptr<const qb::serve::ReturnToStore> job, const QByteArray &, quint64 id) override
    {
        stored << QByteArray::number(id) + ' ' + job->name + ' ' + job->body;
    }
    void forget(quint64 id) override { forgotten << id; }

    QByteArrayList linesBeforeLogin;
    QByteArrayList checks;
    QList<quint64> refused;
    QList<quint64> loggedInIds;
    QByteArrayList stored;
    QList<quint64> forgotten;

private:
    qb::serve::ServedCatalog m_catalog;
    qb::serve::OutFiles m_out;
};

} // namespace

class TestServeConnection : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QTcpServer m_listener;
    std::unique_ptr<RecordingHost> m_host;
    std::unique_ptr<QTcpSocket> m_client;
    QByteArray m_received;
    QPointer<Connection> m_connection;

    // A client connected to a connection of the host, set up with `settings`.
    bool open(const qb::serve::ConnectionSettings &settings = {})
    {
        m_client = std::make_unique<QTcpSocket>();
        m_received.clear();
        connect(m_client.get(), &QTcpSocket::readyRead, this, [this] { m_received += m_client->readAll(); });
        m_client->connectToHost(QHostAddress::LocalHost, m_listener.serverPort());
        if (!QTest::qWaitFor([&] { return m_listener.hasPendingConnections(); }, kTimeoutMs))
            return false;
        QTcpSocket *socket = m_listener.nextPendingConnection();
        const QByteArray peer = "127.0.0.1:" + QByteArray::number(socket->peerPort());
        m_connection = new Connection(*m_host, settings, kId, socket, "127.0.0.1", peer);
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(m_listener.listen(QHostAddress::LocalHost, 0));
    }

    void init()
    {
        const QString folder = m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()));
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + "/a.txt", "one\n");
        writeFile(folder + "/b.txt", "bee\n");
        m_host = std::make_unique<RecordingHost>(folder);
    }

    void cleanup()
    {
        m_client.reset();
        QTRY_VERIFY_WITH_TIMEOUT(m_connection.isNull(), kTimeoutMs);
        m_host.reset();
    }

    // The host checks the log-in while the rest of the input waits; then the files
    // come, a return goes to the host to be stored, and the next input is read only
    // once the host says it is stored. The client's close ends the connection once.
    void logInPushesAndReturnsGoThroughTheHost()
    {
        QVERIFY(open());
        m_client->write("alice secret\nPUSH\n");
        QTRY_COMPARE_WITH_TIMEOUT(m_host->checks, QByteArrayList({"7 alice secret"}), kTimeoutMs);
        QCOMPARE(m_host->linesBeforeLogin, QByteArrayList({"Connection accepted"}));
        QTest::qWait(50);
        QCOMPARE(m_received, QByteArray());

        m_connection->loginChecked(true);
        QCOMPARE(m_host->loggedInIds, QList<quint64>({kId}));
        QTRY_COMPARE_WITH_TIMEOUT(m_received, QByteArray("SENDING a.txt 1 x\none\n"), kTimeoutMs);

        m_client->write("PUT a.txt 1\nfirst\nPUT a.txt 1\nsecond\n");
        QTRY_COMPARE_WITH_TIMEOUT(m_host->stored, QByteArrayList({"7 a.txt first\n"}), kTimeoutMs);
        QTest::qWait(50);
        QCOMPARE(m_host->stored.size(), 1);
        m_connection->storeDone({qb::serve::ReturnAnswer::Kind::Stored, "a.txt", {}, {}, {}});
        QTRY_COMPARE_WITH_TIMEOUT(m_host->stored, QByteArrayList({"7 a.txt first\n", "7 a.txt second\n"}), kTimeoutMs);
        m_connection->storeDone({qb::serve::ReturnAnswer::Kind::Stored, "a.txt", {}, {}, {}});
        QTRY_COMPARE_WITH_TIMEOUT(m_received, QByteArray("SENDING a.txt 1 x\none\nSENDING b.txt 1 x\nbee\n"),
                                  kTimeoutMs);

        QVERIFY(m_host->forgotten.isEmpty());
        m_client->disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(m_connection.isNull(), kTimeoutMs);
        QCOMPARE(m_host->forgotten, QList<quint64>({kId}));
        QVERIFY(m_host->refused.isEmpty());
    }

    // A refused log-in waits as long as the host says, then the client is told and
    // the connection ends; nothing else the client sent is read.
    void refusedLogInIsToldAndEnds()
    {
        QVERIFY(open());
        m_client->write("alice wrong\nPUSH\nPUT a.txt 1\nx\n");
        QTRY_COMPARE_WITH_TIMEOUT(m_host->checks.size(), 1, kTimeoutMs);
        m_connection->loginChecked(false);
        QCOMPARE(m_host->refused, QList<quint64>({kId}));
        QTRY_COMPARE_WITH_TIMEOUT(m_client->state(), QAbstractSocket::UnconnectedState, kTimeoutMs);
        QCOMPARE(m_received, QByteArray(qb::wire::kLoginRefusedAnswer));
        QTRY_VERIFY_WITH_TIMEOUT(m_connection.isNull(), kTimeoutMs);
        QCOMPARE(m_host->forgotten, QList<quint64>({kId}));
        QVERIFY(m_host->loggedInIds.isEmpty());
        QVERIFY(m_host->stored.isEmpty());
    }

    // A client that gives no log-in line within the settings' time is closed, and
    // says so through the host's log before log-in.
    void noLogInInTimeEnds()
    {
        qb::serve::ConnectionSettings settings;
        settings.loginTimeout = 100ms;
        QVERIFY(open(settings));
        m_client->write("alice");
        QTRY_COMPARE_WITH_TIMEOUT(m_client->state(), QAbstractSocket::UnconnectedState, kTimeoutMs);
        QCOMPARE(
            m_host->linesBeforeLogin,
            QByteArrayList({"Connection accepted", "No log-in within 100 ms; closing the connection", "Disconnected"}));
        QTRY_VERIFY_WITH_TIMEOUT(m_connection.isNull(), kTimeoutMs);
        QCOMPARE(m_host->forgotten, QList<quint64>({kId}));
        QVERIFY(m_host->checks.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestServeConnection)
#include "test_serve_connection.moc"
