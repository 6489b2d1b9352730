// Returns that can't be stored, held in memory by the server in this process, with
// a small bound and a short retry: what fits is held and stored once it can be,
// what does not fit is named in the log as lost. Storing fails here because the
// served folder is moved away (which stops root as well as anyone else).
#include "server/server.h"

#include "support/file_helpers.h"
#include "support/wait_until.h"

#include <QtTest>

#include <QTcpSocket>

#include <memory>

#include <sodium.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QByteArray kPushA = "SENDING a.txt 1 x\none\n";

// The server logs to standard error: while it lives, that goes to a file the test
// reads.
class CapturedLog {
public:
    explicit CapturedLog(const QString &path)
        : m_path(path)
    {
        fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        ::dup2(file.handle(), STDERR_FILENO);
    }
    ~CapturedLog()
    {
        fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    QByteArray text() const { return readFile(m_path); }

private:
    QString m_path;
    int m_saved = -1;
};

class Client {
public:
    Client(quint16 port, const char *from)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        socket.bind(QHostAddress(QString::fromLatin1(from)));
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write("alice right\nPUSH\n");
    }
    QTcpSocket socket;
    QByteArray received;
};

} // namespace

class TestServeHeldReturns : public QObject {
    Q_OBJECT

private slots:
    void heldReturnsAreBoundedAndStoredLater()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir("served"));
        writeFile(dir.filePath("served/a.txt"), "one\n");
        QVERIFY(sodium_init() >= 0);
        char hash[crypto_pwhash_STRBYTES];
        QCOMPARE(crypto_pwhash_str(hash, "right", 5, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN), 0);
        const qb::Result<qb::serve::PasswordFile> passwords =
            qb::serve::PasswordFile::parse("alice:" + QByteArray(hash));
        QVERIFY(passwords);

        CapturedLog log(dir.filePath("log"));
        qb::serve::ServerOptions options;
        options.port = 0;
        options.maxHeldReturnBytes = 100;
        options.heldRetryInterval = 200ms;
        auto server = std::make_unique<qb::serve::Server>(
            qb::serve::ServedFiles::folder(QFile::encodeName(dir.filePath("served"))), *passwords, options);
        QVERIFY(server->listen());

        Client first(server->port(), "127.0.0.2");
        Client second(server->port(), "127.0.0.3");
        QVERIFY(waitUntil([&] { return first.received == kPushA && second.received == kPushA; }));
        QVERIFY(QDir().rename(dir.filePath("served"), dir.filePath("away")));

        const QByteArray firstEdit = QByteArray(59, 'f') + '\n';
        first.socket.write("PUT a.txt 1\n" + firstEdit);
        QVERIFY(waitUntil([&] { return log.text().contains("is held in memory"); }));
        second.socket.write("PUT a.txt 1\n" + QByteArray(59, 's') + '\n');
        QVERIFY(waitUntil([&] { return log.text().contains("is lost"); }));
        QVERIFY2(log.text().contains("127.0.0.3:" + QByteArray::number(second.socket.localPort())
                                     + ": Conflict: a.txt is no longer a regular file since it was pushed on this "
                                       "connection, and its return (1 line) could not be kept beside it: can't "
                                       "create a temporary file beside it: No such file or directory; the return "
                                       "(60 bytes) is lost, as the returns held until they can be stored fill the "
                                       "100 bytes kept for them\n"),
                 log.text().constData());

        QTest::qWait(500); // tried again, still failing: no new line
        QCOMPARE(log.text().count("a.txt is no longer a regular file"), 2);
        QVERIFY(QDir().rename(dir.filePath("away"), dir.filePath("served")));
        QVERIFY(waitUntil([&] { return log.text().contains("Stored a held return: Received a.txt (1 line)"); }));
        QCOMPARE(readFile(dir.filePath("served/a.txt")), firstEdit);
        server.reset();
        QVERIFY(!log.text().contains("Not stored"));
    }
};

QTEST_GUILESS_MAIN(TestServeHeldReturns)
#include "test_serve_held_returns.moc"
