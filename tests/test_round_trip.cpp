// The whole round trip through the window: a server on the loopback pushes files, real
// editor programs (small shell scripts) edit them, and the server checks the bytes that
// come back. Also what the client does with hostile or broken input from a server.
#include "support/file_helpers.h"
#include "support/window_fixture.h"

#include "connection/file_receiver.h"
#include "editor/Unit2.h"

#include <QAction>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

// Runs the event loop until done() holds; false when the time is up first.
template <typename Done>
bool waitUntil(Done done, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake; // never sleep through the deadline when nothing else happens
    wake.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// True when the event loop still runs a zero-time timer.
bool eventLoopAnswers()
{
    bool fired = false;
    QTimer::singleShot(0, [&fired] { fired = true; });
    return waitUntil([&] { return fired; });
}

QByteArray bytes(const char *data, qsizetype size)
{
    return QByteArray(data, size);
}

// The server side of one connection at a time: everything the client sends is kept.
class LoopbackServer {
public:
    LoopbackServer() { m_listening = m_server.listen(QHostAddress::LocalHost, 0); }
    ~LoopbackServer() { delete m_peer; }

    bool listening() const { return m_listening; }
    quint16 port() const { return m_server.serverPort(); }

    // Takes the next connection and waits for its log-in line and push request.
    bool acceptAndReadLogin()
    {
        if (!waitUntil([this] { return m_server.hasPendingConnections(); }))
            return false;
        delete m_peer;
        m_received.clear();
        m_peer = m_server.nextPendingConnection();
        m_peer->setParent(nullptr);
        QObject::connect(m_peer, &QTcpSocket::readyRead, m_peer, [this] { m_received += m_peer->readAll(); });
        return waitUntil([this] { return m_received.contains("PUSH\n"); });
    }

    void send(const QByteArray &data)
    {
        m_peer->write(data);
        m_peer->flush();
    }
    // Sends one byte at a time, each as a block of its own.
    void sendByteByByte(const QByteArray &data)
    {
        for (char byte : data) {
            send(QByteArray(1, byte));
            QTest::qWait(2);
        }
    }
    void closeConnection() { m_peer->disconnectFromHost(); }
    bool peerClosed() const { return !m_peer || m_peer->state() == QAbstractSocket::UnconnectedState; }

    // What came after the log-in line and the push request: the file returns.
    QByteArray returned() const { return m_received.mid(m_received.indexOf("PUSH\n") + 5); }
    bool waitForReturned(const QByteArray &expected, int timeoutMs = 10000) const
    {
        return waitUntil([&] { return returned().size() >= expected.size(); }, timeoutMs)
               && returned() == expected;
    }

private:
    QTcpServer m_server;
    QTcpSocket *m_peer = nullptr;
    QByteArray m_received;
    bool m_listening = false;
};

enum class Editor {
    Appends,   // adds the line "added" at the end, with CR LF as a DOS editor would
    LeavesAsIs, // exits at once without touching the file
    Missing,   // a path with no program behind it
    Waits,     // waits for its flag file, then adds "added" as Appends does
    ShowsSignals, // appends the line of its ignored signals from /proc
    LeavesReadOnly, // adds "added" as Appends does, then makes the file read-only
    LeavesAFolder,  // puts a folder where the file was: nothing there can be read
};

// A window connected to a loopback server, with its editor program. Nothing of the
// round trip lands outside the fixture's folder; the current directory is an empty
// folder of its own there, so that a relative path would show.
class RoundTrip {
public:
    RoundTrip()
        : m_previousDirectory(QDir::currentPath())
    {
        QDir root(fixture.dir.path());
        root.mkpath(QStringLiteral("bin"));
        root.mkpath(QStringLiteral("flags"));
        // Deep enough that a name like "../../x" taken as a path would still land here.
        root.mkpath(QStringLiteral("cwd/a/b"));
        QDir::setCurrent(fixture.dir.filePath(QStringLiteral("cwd/a/b")));
        m_outsideTempBefore = filesOutsideTemp();
    }
    ~RoundTrip()
    {
        // No editor of this test may outlive it: a late push-back would reach the
        // next test's window.
        QFile all(flagPath(QStringLiteral("all")));
        if (all.open(QIODevice::WriteOnly))
            all.close();
        if (!waitUntil([] { return SpawnEditor::runningCount() == 0; }, 30000))
            qWarning("editor threads still running after the test");
        QDir::setCurrent(m_previousDirectory);
    }
    RoundTrip(const RoundTrip &) = delete;
    RoundTrip &operator=(const RoundTrip &) = delete;

    QString editorPath(Editor editor) const
    {
        const QString flags = fixture.dir.filePath(QStringLiteral("flags"));
        const QString addLine = QStringLiteral("printf '\\r\\nadded\\r\\n' >> \"$1\"\n");
        switch (editor) {
        case Editor::Appends: return script(QStringLiteral("appends"), addLine);
        case Editor::LeavesAsIs: return script(QStringLiteral("leaves-as-is"), QStringLiteral("exit 0\n"));
        case Editor::Missing: return fixture.dir.filePath(QStringLiteral("bin/no-such-editor"));
        case Editor::Waits:
            return script(QStringLiteral("waits"),
                          QStringLiteral("name=$(basename \"$1\")\n"
                                         "echo $$ > \"%1/$name.pid\"\n"
                                         "while [ ! -e \"%1/$name\" ] && [ ! -e \"%1/all\" ]; do sleep 0.01; done\n")
                                  .arg(flags)
                              + addLine);
        case Editor::ShowsSignals:
            return script(QStringLiteral("shows-signals"), QStringLiteral("grep SigIgn /proc/$$/status >> \"$1\"\n"));
        case Editor::LeavesReadOnly:
            return script(QStringLiteral("leaves-read-only"), addLine + QStringLiteral("chmod 0444 \"$1\"\n"));
        case Editor::LeavesAFolder:
            return script(QStringLiteral("leaves-a-folder"), QStringLiteral("rm \"$1\" && mkdir \"$1\"\n"));
        }
        return {};
    }

    // Writes the account file (one account: this server, the given editor), opens the
    // window and connects with the toolbar's Connect.
    bool connect(Editor editor) { return connectWith(editorPath(editor)); }
    bool connectWith(const QString &editor)
    {
        if (!server.listening())
            return false;
        fixture.writeAccountFile("[general]\nnum_of_accounts=1\n[account_1]\nhostname=127.0.0.1\nport="
                                 + QByteArray::number(server.port()) + "\nuser=u\npassword=p\neditor="
                                 + QFile::encodeName(editor) + "\n");
        TForm1 &window = fixture.open();
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        return reconnect();
    }
    bool reconnect()
    {
        QTest::mouseClick(fixture.window->ToolBar->widgetForAction(fixture.window->tb_connect), Qt::LeftButton);
        return server.acceptAndReadLogin();
    }
    void clickDisconnect()
    {
        QTest::mouseClick(fixture.window->ToolBar->widgetForAction(fixture.window->tb_disconnect), Qt::LeftButton);
    }

    QString tempDirectory() const { return fixture.paths().tempDirectory; }
    QString tempFile(int number) const
    {
        return tempDirectory() + QLatin1Char('/') + qb::TempFileNamer::fileName(number);
    }
    QString flagPath(const QString &name) const { return fixture.dir.filePath(QStringLiteral("flags/") + name); }
    // Lets the waiting editor of temporary file `number` go on.
    void release(int number) const
    {
        QFile flag(flagPath(qb::TempFileNamer::fileName(number)));
        QVERIFY(flag.open(QIODevice::WriteOnly));
    }
    pid_t editorProcess(int number) const
    {
        QFile file(flagPath(qb::TempFileNamer::fileName(number) + QStringLiteral(".pid")));
        return file.open(QIODevice::ReadOnly) ? pid_t(file.readAll().trimmed().toInt()) : 0;
    }

    int logCount(const QString &line) const { return int(fixture.logLines().count(line)); }
    bool waitForLog(const QString &line, int count = 1) const
    {
        return waitUntil([&] { return logCount(line) >= count; });
    }
    bool waitForEditorsToEnd() const
    {
        return waitUntil([] { return SpawnEditor::runningCount() == 0; });
    }

    // Every file below the fixture's folder that is not in the temporary folder; the
    // scripts' pid and flag files are theirs, not the client's, and the password key
    // belongs in the configuration folder.
    QStringList filesOutsideTemp() const
    {
        QStringList found;
        QDirIterator it(fixture.dir.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        const QString temp = tempDirectory() + QLatin1Char('/');
        const QString flags = fixture.dir.filePath(QStringLiteral("flags")) + QLatin1Char('/');
        const QString config = fixture.dir.filePath(QStringLiteral("config")) + QLatin1Char('/');
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.startsWith(temp) && !path.startsWith(flags) && !path.startsWith(config))
                found << path;
        }
        found.sort();
        return found;
    }
    // What the account file and the scripts add is expected; the rest is not.
    QStringList filesWrittenOutsideTemp() const
    {
        QStringList added = filesOutsideTemp();
        for (const QString &path : m_outsideTempBefore)
            added.removeAll(path);
        added.removeAll(fixture.paths().accountFile);
        added.removeIf([this](const QString &path) { return path.startsWith(fixture.dir.filePath("bin/")); });
        return added;
    }
    QStringList tempFileNames() const { return QDir(tempDirectory()).entryList(QDir::Files | QDir::Hidden); }

    WindowFixture fixture;
    LoopbackServer server;

private:
    QString script(const QString &name, const QString &body) const
    {
        const QString path = fixture.dir.filePath(QStringLiteral("bin/") + name);
        QFile file(path);
        if (!file.exists() && file.open(QIODevice::WriteOnly)) {
            file.write("#!/bin/sh\n" + body.toUtf8());
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        return path;
    }

    QString m_previousDirectory;
    QStringList m_outsideTempBefore;
};

const QString kReady = QStringLiteral("Ready to receive file");
const QString kReceived = QStringLiteral("File received.");
const QString kPushing = QStringLiteral("Pushing file back.");

QString keptLine(const QString &path)
{
    return QStringLiteral("Not connected: the edited file was not sent; it is kept in ") + path;
}

} // namespace

Q_DECLARE_METATYPE(Editor)

class TestRoundTrip : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Nothing the editors see may come from the caller's settings.
        qputenv("PATH", "/usr/bin:/bin");
        qputenv("LC_ALL", "C");
    }

    // One pushed file, through the editor, back to the server byte for byte.
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("byteByByte");
        QTest::addColumn<Editor>("editor");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("two lines, a line added")
            << QByteArray("SENDING a.txt 2 x\n") << QByteArray("line1\nline2\n") << false << Editor::Appends
            << QByteArray("PUT a.txt 3\nline1\nline2\nadded\n");
        QTest::newRow("CR LF body") << QByteArray("SENDING c.txt 2 x\n") << QByteArray("line1\r\nline2\r\n") << false
                                    << Editor::Appends << QByteArray("PUT c.txt 3\nline1\nline2\nadded\n");
        QTest::newRow("count of 0") << QByteArray("SENDING e.txt 0 x\n") << QByteArray() << false
                                    << Editor::LeavesAsIs << QByteArray("PUT e.txt 1\n\n");
        // Every byte a block of its own, so blocks also part CR from LF.
        QTest::newRow("body byte by byte") << QByteArray("SENDING s.txt 4 x\n") << QByteArray("ab\r\ncd\r\n\r\nef\r\n")
                                           << true << Editor::LeavesAsIs << QByteArray("PUT s.txt 4\nab\ncd\n\nef\n");
        QTest::newRow("editor can't be started")
            << QByteArray("SENDING u.txt 2 x\n") << QByteArray("ab\ncd\n") << false << Editor::Missing
            << QByteArray("PUT u.txt 2\nab\ncd\n");
        QTest::newRow("NUL bytes sent as they are")
            << QByteArray("SENDING n.txt 3 x\n") << bytes("a\0b\n\0\n\0\n", 8) << false << Editor::LeavesAsIs
            << bytes("PUT n.txt 3\na\0b\n\0\n\0\n", 20);
        const QByteArray largest(65534, 'x');
        QTest::newRow("read-only edit still sent") << QByteArray("SENDING r.txt 1 x\n") << QByteArray("one\n") << false
                                                   << Editor::LeavesReadOnly << QByteArray("PUT r.txt 2\none\nadded\n");
        QTest::newRow("largest body sent whole") << QByteArray("SENDING big 1 x\n") << largest + '\n' << false
                                                 << Editor::LeavesAsIs << "PUT big 1\n" + largest + '\n';
    }
    void roundTrip()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, body);
        QFETCH(bool, byteByByte);
        QFETCH(Editor, editor);
        QFETCH(QByteArray, expected);

        RoundTrip trip;
        QVERIFY(trip.connect(editor));
        if (byteByByte) {
            trip.server.send(header);
            QVERIFY(trip.waitForLog(kReady));
            trip.server.sendByteByByte(body);
        } else {
            trip.server.send(header + body);
        }
        QVERIFY2(trip.server.waitForReturned(expected), trip.server.returned().toPercentEncoding().constData());

        QVERIFY(trip.waitForEditorsToEnd());
        QCOMPARE(trip.server.returned(), expected); // and nothing more
        const QStringList log = trip.fixture.logLines();
        QCOMPARE(log.mid(log.indexOf(kReady)), QStringList({kReady, kReceived, kPushing}));
        // The temporary file went once its edit was delivered.
        QCOMPARE(trip.tempFileNames(), QStringList());
        QVERIFY(trip.filesWrittenOutsideTemp().isEmpty());
        QVERIFY(trip.fixture.errors.isEmpty());
    }

    // While its editor is open the file is TMP1.$$$ in the temporary folder, readable
    // by its owner alone, with the lines joined by CR LF; it goes once it is back.
    void temporaryFileWhileEditing()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Waits));
        trip.server.send("SENDING t.txt 2 x\none\ntwo\n");
        QVERIFY(trip.waitForLog(kReceived));
        const QString path = trip.tempFile(1);
        QCOMPARE(trip.tempFileNames(), QStringList({QStringLiteral("TMP1.$$$")}));
        QCOMPARE(permissionBits(path), mode_t(0600));
        QCOMPARE(readFile(path), QByteArray("one\r\ntwo"));
        QVERIFY(waitUntil([&] { return trip.editorProcess(1) != 0; }));

        // The window goes on while the editor is open.
        QVERIFY(eventLoopAnswers());
        QVERIFY(trip.server.returned().isEmpty());
        QCOMPARE(trip.fixture.logLines().last(), kReceived);

        trip.release(1);
        QVERIFY(trip.server.waitForReturned("PUT t.txt 3\none\ntwo\nadded\n"));
        QVERIFY(waitUntil([&] { return !QFile::exists(path); }));
        QVERIFY(trip.waitForEditorsToEnd());
        QCOMPARE(trip.fixture.logLines(),
                 QStringList({"Trying to connect to 127.0.0.1", "Connected.", "Sending username/password...", kReady,
                              kReceived, kPushing}));
    }

    // Files come back in the order in which their editors exit, not in which they came.
    void returnsInTheOrderEditorsExit()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Waits));
        trip.server.send("SENDING first.txt 1 x\none\n");
        QVERIFY(trip.waitForLog(kReceived));
        trip.server.send("SENDING second.txt 1 x\ntwo\n");
        QVERIFY(trip.waitForLog(kReceived, 2));
        QCOMPARE(trip.tempFileNames(), QStringList({"TMP1.$$$", "TMP2.$$$"}));

        trip.release(2);
        const QByteArray second = "PUT second.txt 2\ntwo\nadded\n";
        QVERIFY(trip.server.waitForReturned(second));
        QVERIFY(waitUntil([&] { return !QFile::exists(trip.tempFile(2)); }));
        QVERIFY(QFile::exists(trip.tempFile(1)));

        trip.release(1);
        QVERIFY(trip.server.waitForReturned(second + "PUT first.txt 2\none\nadded\n"));
        QVERIFY(trip.waitForEditorsToEnd());
        QCOMPARE(trip.logCount(kPushing), 2);
        QCOMPARE(trip.tempFileNames(), QStringList());
    }

    // An edit that has no connection to go back on is kept, and the log says where.
    void connectionGoneWhileEditing_data()
    {
        QTest::addColumn<bool>("serverCloses");
        QTest::newRow("Disconnect clicked") << false;
        QTest::newRow("server closes") << true;
    }
    void connectionGoneWhileEditing()
    {
        QFETCH(bool, serverCloses);
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Waits));
        trip.server.send("SENDING k.txt 1 x\nkeep me\n");
        QVERIFY(trip.waitForLog(kReceived));
        if (serverCloses)
            trip.server.closeConnection();
        else
            trip.clickDisconnect();
        QVERIFY(trip.waitForLog(QStringLiteral("Connection closed.")));
        QVERIFY(waitUntil([&] { return trip.server.peerClosed(); }));

        trip.release(1);
        const QString path = trip.tempFile(1);
        QVERIFY(trip.waitForLog(keptLine(path)));
        QVERIFY(trip.waitForEditorsToEnd());
        const QStringList log = trip.fixture.logLines();
        QCOMPARE(log.mid(log.size() - 2), QStringList({kPushing, keptLine(path)}));
        QVERIFY(trip.server.returned().isEmpty());
        QCOMPARE(readFile(path), QByteArray("keep me\r\nadded\r\n"));
        QVERIFY(trip.fixture.errors.isEmpty());
    }

    // An edit too long for a file return is not sent cut short: it stays on disk.
    void tooLongEditIsKept()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::LeavesAsIs));
        const QByteArray line(40000, 'y');
        trip.server.send("SENDING long.txt 2 x\n" + line + '\n' + line + '\n');
        const QString path = trip.tempFile(1);
        const QString tooLong =
            QStringLiteral("The edited file is longer than 65535 bytes and was not sent; it is kept in ") + path;
        QVERIFY(trip.waitForLog(tooLong));
        QVERIFY(trip.waitForEditorsToEnd());
        QCOMPARE(trip.fixture.logLines().last(), tooLong);
        QCOMPARE(trip.logCount(kPushing), 0);
        QCOMPARE(readFile(path).size(), 80002);
        QVERIFY(eventLoopAnswers());
        QVERIFY(trip.server.returned().isEmpty());
        // The connection is still good for the next file.
        trip.server.send("SENDING next.txt 1 x\nok\n");
        QVERIFY(trip.server.waitForReturned("PUT next.txt 1\nok\n"));
    }

    // Whatever stands at the temporary path and can't be read is left there, with a line
    // that says where, rather than deleted unsent.
    void unreadableEditIsKept()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::LeavesAFolder));
        trip.server.send("SENDING gone.txt 1 x\nsome text\n");
        const QString path = trip.tempFile(1);
        const QString kept =
            QStringLiteral("The edited file could not be read and was not sent; it is kept in ") + path;
        QVERIFY(trip.waitForLog(kept));
        QVERIFY(trip.waitForEditorsToEnd());
        QVERIFY(QFileInfo(path).isDir());
        QCOMPARE(trip.logCount(kPushing), 0);
        QVERIFY(trip.server.returned().isEmpty());
    }

    // The program ends without waiting for editors and without ending them: the
    // editor runs on and its file stays.
    void closingTheWindowLeavesTheEditorRunning()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Waits));
        trip.server.send("SENDING open.txt 1 x\nstill here\n");
        QVERIFY(trip.waitForLog(kReceived));
        QVERIFY(waitUntil([&] { return trip.editorProcess(1) != 0; }));
        const pid_t editor = trip.editorProcess(1);

        trip.fixture.close();
        QVERIFY(!Form1);
        QVERIFY(waitUntil([&] { return trip.server.peerClosed(); }));
        QTest::qWait(50);
        QCOMPARE(::kill(editor, 0), 0);
        const QString path = trip.tempFile(1);
        QCOMPARE(readFile(path), QByteArray("still here"));

        // Let it finish: its edit has no window to go back through and stays on disk.
        trip.release(1);
        QVERIFY(trip.waitForEditorsToEnd());
        QCOMPARE(readFile(path), QByteArray("still here\r\nadded\r\n"));
        QVERIFY(trip.server.returned().isEmpty());
    }

    // The editor starts with default signal handling, whatever the client's sockets
    // made the client itself ignore (a broken pipe, for one).
    void editorStartsWithDefaultSignalHandling()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::ShowsSignals));
        trip.server.send("SENDING sig.txt 0 x\n");
        QVERIFY(waitUntil([&] { return trip.server.returned().endsWith('\n') && trip.server.returned().count('\n') >= 2; }));
        const QByteArray returned = trip.server.returned();
        const QRegularExpression field(QStringLiteral("SigIgn:\\s*([0-9a-f]+)"));
        const QRegularExpressionMatch match = field.match(QString::fromLatin1(returned));
        QVERIFY2(match.hasMatch(), returned.constData());
        const quint64 ignored = match.captured(1).toULongLong(nullptr, 16);
        QCOMPARE(ignored & (quint64(1) << (SIGPIPE - 1)), quint64(0));
    }

    // Input no server should send: the client drops or survives it, writes nowhere but
    // its temporary folder, keeps its event loop going, and returns what it accepted.
    // Each row is a fresh window and connection; the server closes after its bytes.
    void badInput_data()
    {
        QTest::addColumn<QList<QByteArray>>("blocks");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QStringList>("expectedLog");

        QRandomGenerator random(4006);
        auto noise = [&random](qsizetype size) {
            QByteArray data(size, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
            return data;
        };
        QList<QByteArray> randomBlocks;
        for (int i = 0; i < 64; ++i)
            randomBlocks << noise(4 * (1 + random.bounded(2048)));
        const QStringList none;

        QTest::newRow("random bytes") << randomBlocks << QByteArray() << none;
        QTest::newRow("random bytes as a body")
            << (QList<QByteArray>{"SENDING r.bin 1000000 x\n"} + randomBlocks) << QByteArray() << QStringList({kReady});
        QTest::newRow("largest count, then the server closes")
            << QList<QByteArray>{"SENDING huge 2147483647 x\nabc\n"} << QByteArray() << QStringList({kReady});
        QTest::newRow("lowest count") << QList<QByteArray>{"SENDING low -2147483648 x\na\nb\nc\n"}
                                      << QByteArray("PUT low 1\n\n") << QStringList({kReady, kReceived, kPushing});
        QTest::newRow("NUL in the name") << QList<QByteArray>{bytes("SENDING a\0b 1 x\nz\n", 18)} << QByteArray()
                                         << none;
        QTest::newRow("NUL ends the third field")
            << QList<QByteArray>{bytes("SENDING a 1 x\0y\n", 16)} << QByteArray("PUT a 1\ny\n")
            << QStringList({kReady, kReceived, kPushing});
        QTest::newRow("name that is a path")
            << QList<QByteArray>{"SENDING ../../escape.txt 1 x\nhi\n"} << QByteArray("PUT ../../escape.txt 1\nhi\n")
            << QStringList({kReady, kReceived, kPushing});
    }
    void badInput()
    {
        QFETCH(QList<QByteArray>, blocks);
        QFETCH(QByteArray, expected);
        QFETCH(QStringList, expectedLog);

        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Missing));
        for (const QByteArray &block : blocks) {
            const QByteArray before = trip.server.returned();
            trip.server.send(block);
            // A header must come as the first byte of a block: let the client take
            // this one whole before the next goes out.
            if (block.startsWith("SENDING ") && expected.size() > before.size())
                QVERIFY(waitUntil([&] { return trip.server.returned().size() > before.size(); }));
            else
                QTest::qWait(5);
        }
        QVERIFY(trip.server.waitForReturned(expected));
        trip.server.closeConnection();
        QVERIFY(trip.waitForLog(QStringLiteral("Connection closed.")));
        QVERIFY(trip.waitForEditorsToEnd());

        QCOMPARE(trip.server.returned(), expected);
        const QStringList log = trip.fixture.logLines();
        // After the three lines of connecting, before the closing line.
        QCOMPARE(log.mid(3, log.size() - 4), expectedLog);
        QVERIFY(eventLoopAnswers());
        QCOMPARE(trip.filesWrittenOutsideTemp(), QStringList());
        for (const QString &name : trip.tempFileNames())
            QVERIFY2(QRegularExpression(QStringLiteral("^TMP[0-9]+\\.\\$\\$\\$$")).match(name).hasMatch(),
                     qPrintable(name));
        QVERIFY(trip.fixture.errors.isEmpty());

        // The client is still good for a proper file on a new connection.
        QVERIFY(trip.reconnect());
        trip.server.send("SENDING after.txt 1 x\nfine\n");
        QVERIFY(trip.server.waitForReturned("PUT after.txt 1\nfine\n"));
    }

    // A flood of empty files, each returned at once (the editor can't be started).
    // Each header goes out once the previous file is back, so each is a block's start.
    void tenThousandEmptyFiles()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Missing));
        constexpr int kFiles = 10000;
        QByteArray expected;
        for (int i = 1; i <= kFiles; ++i) {
            const QByteArray name = "e" + QByteArray::number(i);
            trip.server.send("SENDING " + name + " 0 x\n");
            expected += "PUT " + name + " 1\n\n";
            QVERIFY2(waitUntil([&] { return trip.server.returned().size() >= expected.size(); }),
                     name.constData());
        }
        QCOMPARE(trip.server.returned(), expected);
        QVERIFY(trip.waitForEditorsToEnd());
        QVERIFY(waitUntil([&] { return trip.tempFileNames().isEmpty(); }));
        QCOMPARE(trip.fixture.logLines().size(), 3 + 3 * kFiles);
        QCOMPARE(trip.fixture.logLines().last(), kPushing);
        QVERIFY(eventLoopAnswers());
        QCOMPARE(trip.filesWrittenOutsideTemp(), QStringList());
        QVERIFY(trip.fixture.errors.isEmpty());
    }
};

QTEST_MAIN(TestRoundTrip)
#include "test_round_trip.moc"
