// Quillbox on a connection that speaks quillbox/2 inside TLS: every file return is
// answered, the log says each answer, and the outbox lets an edit go only once the
// server says it stored it or kept it as a conflict copy. Against the real
// quillbox-serve --tls on loopback, and against TLS servers of the test's own for the
// answers quillbox-serve gives only when something went wrong. Also what Quillbox
// keeps to the four messages: to a TLS server that selects no protocol, and on plain
// TCP.
#include "support/editor_scripts.h"
#include "support/file_helpers.h"
#include "support/loopback_server.h"
#include "support/serve_process.h"
#include "support/small_disk.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

#include "accounts/account.h"
#include "platform/error_guard.h"
#include "session/client_session.h"
#include "session/temp_file_names.h"
#include "session/waiting_edits.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

#include <memory>
#include <optional>
#include <unistd.h>

namespace {

constexpr int kTimeoutMs = 30000;
const QByteArray kLogin = "someone replacemenowok\nPUSH\n";
const QString kPushing = QStringLiteral("Pushing file back.");

QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A TLS server of the test's own that selects quillbox/2 when it is offered, or one
// that selects nothing.
QSslConfiguration ownTlsServer(bool quillbox2)
{
    QSslConfiguration configuration = serverConfiguration(selfSignedPair("files.example"));
    if (quillbox2)
        configuration.setAllowedNextProtocols({"quillbox/2"});
    return configuration;
}

// A session with an outbox and a file of trusted servers in its folder (every new
// server is trusted when asked), editor scripts, and the log and error boxes
// collected. Nothing lands outside the folder.
class Trip {
public:
    Trip()
        : editors(dir.filePath("editors"))
    {
        QDir(dir.path()).mkpath("temp");
        m_previousSink = qb::setErrorSink([this](const QString &text) { errors << text; });
        session =
            std::make_unique<qb::ClientSession>(QFile::encodeName(dir.filePath("temp")), [this] { return account; });
        QObject::connect(session.get(), &qb::ClientSession::logLine, [this](const QString &line) { log << line; });
        session->edits().useOutbox(QFile::encodeName(dir.filePath("state/outbox")));
        session->rememberServersIn(dir.filePath("config/known_servers"));
        session->setServerQuestion([](const QString &) { return true; });
        session->setHeaderQuietTime(50);
    }
    ~Trip()
    {
        editors.releaseAllAndWait();
        session.reset();
        qb::setErrorSink(m_previousSink);
    }
    Trip(const Trip &) = delete;
    Trip &operator=(const Trip &) = delete;

    void connectTo(quint16 port, bool tls, const QString &editor)
    {
        account =
            qb::Account{"127.0.0.1", QByteArray::number(port), "someone", "replacemenowok", QFile::encodeName(editor)};
        account->secureConnection = tls;
        qb::runGuarded([this] { session->connectSelected(); });
    }
    void disconnect()
    {
        qb::runGuarded([this] { session->disconnect(); });
    }
    bool logged(const QString &line)
    {
        return waitUntil([&] { return log.contains(line); }, kTimeoutMs);
    }
    QString tempFile(int number) const { return dir.filePath("temp/" + QString(qb::TempFileNamer::fileName(number))); }
    const std::vector<qb::WaitingEdits::Edit> &outbox() const { return session->edits().waitingEdits()->edits(); }
    QString editPath(const qb::WaitingEdits::Edit &edit) const
    {
        return QFile::decodeName(session->edits().waitingEdits()->editPath(edit.id));
    }
    QString accountName(quint16 port) const { return QStringLiteral("someone@127.0.0.1:%1").arg(port); }

    QTemporaryDir dir;
    EditorScripts editors;
    QStringList log;
    QStringList errors;
    std::optional<qb::Account> account;
    std::unique_ptr<qb::ClientSession> session;

private:
    qb::ErrorSink m_previousSink;
};

// quillbox-serve --tls on a folder of the test's, with user someone.
class Serve {
public:
    explicit Serve(const QString &folder, const QString &stateDir)
    {
        QDir().mkpath(stateDir);
        const QString passwords = stateDir + "/passwd";
        ok = makePasswordFile(passwords, "someone", "replacemenowok")
            && process.start({"serve", "--password-file", passwords, "--port", "0", "--tls", "--folder", folder});
    }
    bool ok = false;
    ServeProcess process;
};

} // namespace

Q_DECLARE_METATYPE(qb::WaitReason)

class TestAnsweredReturns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qputenv("PATH", "/usr/bin:/bin");
        qputenv("LC_ALL", "C");
        qputenv("TZ", "UTC");
    }

    // quillbox-serve stores a normal edit and says so; an edit of a file that changed
    // on the server meanwhile it keeps beside the file, and the log names the copy.
    // Each leaves the outbox with its answer.
    void storedAndKeptAreSaid()
    {
        Trip trip;
        const QString folder = trip.dir.filePath("files");
        QDir().mkpath(folder);
        writeFile(folder + "/a.txt", "one\n");
        writeFile(folder + "/k.txt", "kay\n");
        Serve serve(folder, trip.dir.filePath("serve"));
        QVERIFY2(serve.ok, serve.process.log().constData());
        trip.connectTo(serve.process.port(), true, trip.editors.waits());

        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        QCOMPARE(readFile(trip.tempFile(1)), QByteArray("one\n"));
        trip.editors.release(1);
        QVERIFY(trip.logged("The server stored a.txt."));
        QCOMPARE(readFile(folder + "/a.txt"), QByteArray("one\nadded\n"));
        QCOMPARE(trip.log.mid(trip.log.indexOf(kPushing), 2), (QStringList{kPushing, "The server stored a.txt."}));
        QVERIFY(trip.outbox().empty());

        QVERIFY(waitUntil([&] { return trip.editors.process(2) != 0; }, kTimeoutMs));
        QCOMPARE(readFile(trip.tempFile(2)), QByteArray("kay\n"));
        writeFile(folder + "/k.txt", "changed on the server\n");
        trip.editors.release(2);
        const QRegularExpression kept(
            "^The server kept your edit of k\\.txt as (k\\.txt\\.conflict-\\d{8}T\\d{6}Z-127\\."
            "0\\.0\\.1-\\d+) \\(the file changed on the server while you edited it\\)\\.$");
        QVERIFY(waitUntil([&] { return kept.match(trip.log.last()).hasMatch(); }, kTimeoutMs));
        const QString conflict = kept.match(trip.log.last()).captured(1);
        QCOMPARE(readFile(folder + "/" + conflict), QByteArray("kay\nadded\n"));
        QCOMPARE(readFile(folder + "/k.txt"), QByteArray("changed on the server\n"));
        QVERIFY(trip.outbox().empty());
        QVERIFY(trip.errors.isEmpty());
    }

    // A full disk on the server: the edit is held there, the log says so and the
    // edit stays in the outbox, waiting; once there is room the server stores it,
    // the log says that too, and it leaves.
    void heldThenStored()
    {
        Trip trip;
        const QString folder = trip.dir.filePath("small");
        SmallDisk disk(folder);
        if (!disk.mounted())
            QSKIP("a full disk is made with a tmpfs, which needs root");
        writeFile(folder + "/note3.txt", "one\n");
        Serve serve(folder, trip.dir.filePath("serve"));
        QVERIFY2(serve.ok, serve.process.log().constData());
        trip.connectTo(serve.process.port(), true, trip.editors.waits());
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        {
            QFile filler(folder + "/filler");
            QVERIFY(filler.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'f');
            while (filler.write(block) == block.size() && filler.flush()) {}
        }
        trip.editors.release(1);
        QVERIFY(trip.logged("The server holds note3.txt until it can store it (No space left on device)."));
        QCOMPARE(trip.outbox().size(), size_t(1));
        QVERIFY(qb::WaitingEdits::awaitingAnswer(trip.outbox().front()));
        QCOMPARE(trip.outbox().front().record.reason, qb::WaitReason::Held);

        QVERIFY(QFile::remove(folder + "/filler"));
        QVERIFY(trip.logged("The server stored note3.txt."));
        QCOMPARE(readFile(folder + "/note3.txt"), QByteArray("one\nadded\n"));
        QVERIFY(trip.outbox().empty());
    }

    // A file still open in an editor from an earlier connection is declared right
    // after the push request of the next one: quillbox-serve does not push it again
    // (it would after 30 s), and the edit that comes later is stored over the file,
    // not kept beside it.
    void fileOpenInAnEditorIsNotPushedAgain()
    {
        Trip trip;
        const QString folder = trip.dir.filePath("files");
        QDir().mkpath(folder);
        writeFile(folder + "/a.txt", "one\n");
        Serve serve(folder, trip.dir.filePath("serve"));
        QVERIFY2(serve.ok, serve.process.log().constData());
        trip.connectTo(serve.process.port(), true, trip.editors.waits());
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        trip.disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(serve.process.log().contains("Disconnected"), kTimeoutMs);

        trip.log.clear();
        trip.connectTo(serve.process.port(), true, trip.editors.waits());
        QTRY_VERIFY_WITH_TIMEOUT(serve.process.log().contains("Logged in as \"someone\""), kTimeoutMs);
        QTest::qWait(31'000);
        QVERIFY2(!serve.process.log().contains("Pushed a.txt again"), serve.process.log().constData());
        QVERIFY(!trip.log.contains("Ready to receive file"));
        trip.editors.release(1);
        QVERIFY(trip.logged("The server stored a.txt."));
        QCOMPARE(readFile(folder + "/a.txt"), QByteArray("one\nadded\n"));
    }

    // Over TLS the handshake offers one application protocol, quillbox/2, and nothing
    // else: the ClientHello's ALPN extension (type 16) lists it alone.
    void offersOnlyQuillbox2()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        Trip trip;
        trip.connectTo(server.serverPort(), true, "/bin/true");
        QVERIFY(server.waitForNewConnection(kTimeoutMs));
        QTcpSocket *peer = server.nextPendingConnection();
        QByteArray hello;
        QVERIFY(waitUntil(
            [&] {
                hello += peer->readAll();
                return hello.size() >= 5 && hello.size() >= 5 + (quint8(hello[3]) << 8 | quint8(hello[4]));
            },
            kTimeoutMs));
        QVERIFY2(hello.contains(QByteArray("\x00\x10\x00\x0d\x00\x0b\x0aquillbox/2", 17)), hello.toHex().constData());
        QCOMPARE(hello.count("quillbox/2"), 1);
        peer->abort();
        QTRY_COMPARE_WITH_TIMEOUT(trip.errors.size(), 1, kTimeoutMs); // the failed handshake's box
    }

    // What each kind of connection speaks, to servers of the test's own. A file still
    // in its editor from the last connection is declared (HOLDING) right after the
    // push request on quillbox/2 alone; there, a status line and the next push may
    // come in one read. A TLS server that selects no protocol, and a plain one, get
    // the four messages and nothing else, and read as blocks a read that begins with
    // a status line is no push; an edit leaves the outbox once their TCP has it.
    void whatEachConnectionSpeaks_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("quillbox2");
        QTest::newRow("quillbox/2") << true << true;
        QTest::newRow("TLS, no protocol selected") << true << false;
        QTest::newRow("plain") << false << false;
    }
    void whatEachConnectionSpeaks()
    {
        QFETCH(bool, tls);
        QFETCH(bool, quillbox2);
        LoopbackServer server(tls ? std::optional(ownTlsServer(quillbox2)) : std::nullopt);
        Trip trip;
        trip.connectTo(server.port(), tls, trip.editors.waits());
        QVERIFY(server.waitForLogin(kTimeoutMs));
        server.send("SENDING a.txt 1 x\none\n");
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        trip.disconnect();
        QVERIFY(waitUntil([&] { return server.peerClosed(); }, kTimeoutMs)); // so it takes the next one

        trip.connectTo(server.port(), tls, trip.editors.waits());
        QVERIFY(waitUntil([&] { return server.connections() == 2; }, kTimeoutMs) && server.waitForLogin(kTimeoutMs));
        const QByteArray declared = quillbox2 ? "HOLDING a.txt\n" : "";
        QVERIFY(waitUntil([&] { return server.received().size() >= kLogin.size() + declared.size(); }, kTimeoutMs));
        QTest::qWait(100);
        QCOMPARE(server.received(), kLogin + declared);

        server.send("STORED z.txt " + sha256Hex("z\n") + "\nSENDING b.txt 1 x\nbee\n");
        QTest::qWait(300);
        QCOMPARE(trip.log.count("File received."), quillbox2 ? 2 : 1);
        server.send("SENDING c.txt 1 x\nsee\n");
        QVERIFY(waitUntil([&] { return trip.log.count("File received.") == (quillbox2 ? 3 : 2); }, kTimeoutMs));

        trip.editors.release(1);
        QVERIFY(waitUntil([&] { return server.returned().startsWith(declared + "PUT a.txt 2\none\nadded\n"); },
                          kTimeoutMs));
        if (quillbox2) {
            QTest::qWait(300); // its TCP has it long since: no reason to go
            QCOMPARE(trip.outbox().size(), size_t(1));
            QVERIFY(qb::WaitingEdits::awaitingAnswer(trip.outbox().front()));
            server.send("STORED a.txt " + sha256Hex("one\nadded\n") + '\n');
            QVERIFY(trip.logged("The server stored a.txt."));
        }
        QVERIFY(waitUntil([&] { return trip.outbox().empty(); }, kTimeoutMs));
        QCOMPARE(trip.log.filter("z.txt").size(), 0);
        QVERIFY(trip.errors.isEmpty());
    }

    // The answers quillbox-serve gives when an edit did not get in, from a server of
    // the test's own: each is said, and the edit waits in the outbox; whether the
    // next connection sends it again depends on the answer.
    void editThatDidNotGetIn_data()
    {
        QTest::addColumn<QByteArray>("answer"); // %1: the hash of the edit sent
        QTest::addColumn<QString>("line");      // %1: the account, %2: the edit's path
        QTest::addColumn<qb::WaitReason>("reason");
        QTest::addColumn<bool>("sentAgain");

        QTest::newRow("refused") << QByteArray("REFUSED a.txt no file of that name is served\n")
                                 << QString("The server did not take your edit of a.txt (no file of that name is "
                                            "served); Waiting edits keeps it until it is sent again with Send now, "
                                            "saved elsewhere or discarded, in %2")
                                 << qb::WaitReason::Refused << false;
        QTest::newRow("stored, but other bytes")
            << "STORED a.txt " + sha256Hex("something else\n") + '\n'
            << QString("The server's answer for a.txt names other bytes than those of the edit sent, so it may not "
                       "hold your edit; the edit will be sent again on the next connection of %1, and waits in %2")
            << qb::WaitReason::OtherBytes << true;
        QTest::newRow("kept, but other bytes")
            << "KEPT a.txt a.txt.conflict-20261231T014849Z-127.0.0.1-1 " + sha256Hex("x\n") + " changed\n"
            << QString("The server's answer for a.txt names other bytes than those of the edit sent, so it may not "
                       "hold your edit; the edit will be sent again on the next connection of %1, and waits in %2")
            << qb::WaitReason::OtherBytes << true;
        QTest::newRow("held, then the connection ends")
            << QByteArray("HELD a.txt Disk quota exceeded\n")
            << QString("The edit of a.txt went out, but the connection ended before the server said it stored it; it "
                       "will be sent again on the next connection of %1.")
            << qb::WaitReason::Held << true;
        QTest::newRow("no answer before the connection ends")
            << QByteArray()
            << QString("The edit of a.txt went out, but the connection ended before the server said "
                       "it stored it; it will be sent again on the next connection of %1.")
            << qb::WaitReason::NotAnswered << true;
        QTest::newRow("an answer that does not read")
            << QByteArray("STORED a.txt nothex\nSTORED a.txt also-not-hex\n")
            << QString("The server sent an answer that can't be read, and it was passed over (as is any other on this "
                       "connection): STORED a.txt nothex")
            << qb::WaitReason::NotAnswered << true;
    }
    void editThatDidNotGetIn()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, line);
        QFETCH(qb::WaitReason, reason);
        QFETCH(bool, sentAgain);
        LoopbackServer server(ownTlsServer(true));
        Trip trip;
        trip.connectTo(server.port(), true, trip.editors.appends());
        QVERIFY(server.waitForLogin(kTimeoutMs));
        server.send("SENDING a.txt 1 x\none\n");
        const QByteArray edit = "PUT a.txt 2\none\nadded\n";
        QVERIFY(server.waitForReturned(edit, kTimeoutMs));
        QVERIFY(waitUntil([&] { return !trip.outbox().empty(); }, kTimeoutMs));
        const QString account = trip.accountName(server.port());
        const QString path = trip.editPath(trip.outbox().front());

        server.send(answer);
        if (reason == qb::WaitReason::Held)
            QVERIFY(trip.logged("The server holds a.txt until it can store it (Disk quota exceeded)."));
        QTest::qWait(200);
        server.closeConnection();
        QVERIFY(waitUntil([&] { return !trip.session->connected() && server.peerClosed(); }, kTimeoutMs));
        const QString said = QString(line).replace("%1", account).replace("%2", path);
        QVERIFY2(trip.log.contains(said), qPrintable(said + "\n" + trip.log.join('\n')));
        QCOMPARE(trip.log.filter("answer that can't be read").size(), answer.startsWith("STORED a.txt n") ? 1 : 0);
        QCOMPARE(trip.outbox().size(), size_t(1));
        QCOMPARE(trip.outbox().front().record.reason, reason);
        QVERIFY(QFile::exists(path));

        trip.connectTo(server.port(), true, trip.editors.appends());
        QVERIFY(waitUntil([&] { return server.connections() == 2; }, kTimeoutMs) && server.waitForLogin(kTimeoutMs));
        if (sentAgain) {
            QVERIFY(server.waitForReturned(edit, kTimeoutMs));
            server.send("STORED a.txt " + sha256Hex("one\nadded\n") + '\n');
            QVERIFY(trip.logged("The server stored a.txt."));
            QVERIFY(waitUntil([&] { return trip.outbox().empty(); }, kTimeoutMs));
        } else {
            QTest::qWait(300);
            QCOMPARE(server.returned(), QByteArray());
            QCOMPARE(trip.outbox().size(), size_t(1));
        }
    }

    // Two edits of one file on one connection: each answer goes to the edit whose
    // bytes it names, whatever the order the answers come in; an answer for no edit
    // of ours is passed over without a line.
    void answersFindTheirEdits()
    {
        LoopbackServer server(ownTlsServer(true));
        Trip trip;
        trip.connectTo(server.port(), true, trip.editors.waits());
        QVERIFY(server.waitForLogin(kTimeoutMs));
        server.send("SENDING a.txt 1 x\nfirst\n");
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        server.send("SENDING a.txt 1 x\nsecond\n");
        QVERIFY(waitUntil([&] { return trip.editors.process(2) != 0; }, kTimeoutMs));
        trip.editors.release(1);
        QVERIFY(server.waitForReturned("PUT a.txt 2\nfirst\nadded\n", kTimeoutMs));
        trip.editors.release(2);
        QVERIFY(server.waitForReturned("PUT a.txt 2\nfirst\nadded\nPUT a.txt 2\nsecond\nadded\n", kTimeoutMs));
        QVERIFY(waitUntil([&] { return trip.outbox().size() == 2; }, kTimeoutMs));
        const qb::WaitingEdits::Edit firstEdit = trip.outbox().front();

        server.send("STORED other.txt " + sha256Hex("x\n") + "\nHELD other.txt full\nSTORED a.txt "
                    + sha256Hex("second\nadded\n") + '\n');
        QVERIFY(trip.logged("The server stored a.txt."));
        QCOMPARE(trip.outbox().size(), size_t(1));
        QCOMPARE(trip.outbox().front().id, firstEdit.id);
        server.send("KEPT a.txt a.txt.conflict-20261231T014849Z-127.0.0.1-9 " + sha256Hex("first\nadded\n")
                    + " not-out\n");
        QVERIFY(trip.logged("The server kept your edit of a.txt as a.txt.conflict-20261231T014849Z-127.0.0.1-9 (the "
                            "server was not waiting for it: it had forgotten sending the file, or the edit came "
                            "twice)."));
        QVERIFY(trip.outbox().empty());
        QCOMPARE(trip.log.filter("other.txt").size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestAnsweredReturns)
#include "test_answered_returns.moc"
