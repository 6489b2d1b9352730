// The round trip through the client session: a server on the loopback pushes files,
// real editor programs (small shell scripts) edit them, and the server checks the bytes
// that come back. Also what the session does with hostile or broken input from a server.
#include "support/file_helpers.h"
#include "support/loopback_server.h"
#include "support/wait_until.h"

#include "accounts/account.h"
#include "platform/error_guard.h"
#include "protocol/temp_file_names.h"
#include "session/client_session.h"
#include "session/editor_run.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace {

enum class Editor {
    Appends,        // adds the line "added" at the end, with CR LF as a DOS editor would
    LeavesAsIs,     // exits at once without touching the file
    Missing,        // a path with no program behind it
    Waits,          // waits for its flag file, then adds "added" as Appends does
    ShowsSignals,   // appends the line of its ignored signals from /proc
    LeavesReadOnly, // adds "added" as Appends does, then makes the file read-only
    LeavesAFolder,  // puts a folder where the file was: nothing there can be read
};

const QStringList kConnectedLog = {QStringLiteral("Trying to connect to 127.0.0.1"), QStringLiteral("Connected."),
                                   QStringLiteral("Sending username/password...")};
const QString kReady = QStringLiteral("Ready to receive file");
const QString kReceived = QStringLiteral("File received.");
const QString kPushing = QStringLiteral("Pushing file back.");
const QString kClosed = QStringLiteral("Connection closed.");

QString keptLine(const QString &path)
{
    return QStringLiteral("Not connected: the edited file was not sent; it is kept in ") + path;
}

qsizetype openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

bool editorsEnded()
{
    return waitUntil([] { return qb::EditorRun::runningCount() == 0; });
}

// A session connected to a loopback server, with its editor program. Nothing of the
// round trip lands outside the fixture's folder. The temporary folder is two levels
// down and the current directory three, each an empty folder of its own, so that a
// pushed name like "../../x" taken as a path would still land in the fixture's folder
// and show.
class RoundTrip {
public:
    RoundTrip()
        : m_previousDirectory(QDir::currentPath())
    {
        QDir root(dir.path());
        root.mkpath(QStringLiteral("bin"));
        root.mkpath(QStringLiteral("flags"));
        root.mkpath(QStringLiteral("files/temp"));
        root.mkpath(QStringLiteral("cwd/a/b"));
        QDir::setCurrent(dir.filePath(QStringLiteral("cwd/a/b")));
        m_previousSink = qb::setErrorSink([this](const QString &text) { errors << text; });
        session = std::make_unique<qb::ClientSession>(tempDirectory(), [this] { return account; });
        QObject::connect(session.get(), &qb::ClientSession::logLine, [this](const QString &line) { log << line; });
    }
    ~RoundTrip()
    {
        // No editor of this test may outlive it: a late push-back would reach the
        // next test's server, and its file this test's deleted folder.
        QFile all(flagPath(QStringLiteral("all")));
        if (all.open(QIODevice::WriteOnly))
            all.close();
        if (!waitUntil([] { return qb::EditorRun::runningCount() == 0; }, 30000))
            qWarning("editor runs still going after the test");
        session.reset();
        qb::setErrorSink(m_previousSink);
        QDir::setCurrent(m_previousDirectory);
    }
    RoundTrip(const RoundTrip &) = delete;
    RoundTrip &operator=(const RoundTrip &) = delete;

    QString editorPath(Editor editor) const
    {
        const QByteArray flags = QFile::encodeName(dir.filePath(QStringLiteral("flags")));
        const QByteArray addLine = "printf '\\r\\nadded\\r\\n' >> \"$1\"\n";
        switch (editor) {
        case Editor::Appends: return script("appends", addLine);
        case Editor::LeavesAsIs: return script("leaves-as-is", "exit 0\n");
        case Editor::Missing: return dir.filePath(QStringLiteral("bin/no-such-editor"));
        case Editor::Waits:
            return script("waits", "name=$(basename \"$1\")\n"
                                   "echo $$ > \"" + flags + "/$name.pid\"\n"
                                   "while [ ! -e \"" + flags + "/$name\" ] && [ ! -e \"" + flags
                                       + "/all\" ]; do sleep 0.01; done\n"
                                       + addLine);
        case Editor::ShowsSignals: return script("shows-signals", "grep SigIgn /proc/$$/status >> \"$1\"\n");
        case Editor::LeavesReadOnly: return script("leaves-read-only", addLine + "chmod 0444 \"$1\"\n");
        case Editor::LeavesAFolder: return script("leaves-a-folder", "rm \"$1\" && mkdir \"$1\"\n");
        }
        return {};
    }

    // Selects one account (this server, user "u", password "p", the given editor) and
    // connects to it.
    bool connect(Editor editor)
    {
        if (!server.listening())
            return false;
        account = qb::Account{QStringLiteral("127.0.0.1"), server.portText(), QStringLiteral("u"),
                              QStringLiteral("p"), editorPath(editor)};
        return reconnect();
    }
    // Connects again with the selected account and waits for the new connection's
    // log-in and push request.
    bool reconnect()
    {
        const int before = server.connections();
        qb::runGuarded([this] { session->connectSelected(); });
        return waitUntil([&] { return server.connections() > before; }) && server.waitForLogin();
    }
    void disconnect()
    {
        qb::runGuarded([this] { session->disconnect(); });
    }

    QString tempDirectory() const { return dir.filePath(QStringLiteral("files/temp")); }
    QString tempFile(int number) const
    {
        return tempDirectory() + QLatin1Char('/') + qb::TempFileNamer::fileName(number);
    }
    QStringList tempFileNames() const { return QDir(tempDirectory()).entryList(QDir::Files | QDir::Hidden); }

    QString flagPath(const QString &name) const { return dir.filePath(QStringLiteral("flags/") + name); }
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

    bool waitForLog(const QString &line, int count = 1) const
    {
        return waitUntil([&] { return log.count(line) >= count; });
    }

    // Every file below the fixture's folder that is neither in the temporary folder
    // nor one of the scripts or their flag and pid files.
    QStringList filesWrittenOutsideTemp() const
    {
        QStringList found;
        QDirIterator it(dir.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        const QStringList theirs = {tempDirectory() + QLatin1Char('/'), dir.filePath(QStringLiteral("bin/")),
                                    dir.filePath(QStringLiteral("flags/"))};
        while (it.hasNext()) {
            const QString path = it.next();
            if (std::none_of(theirs.begin(), theirs.end(), [&](const QString &prefix) { return path.startsWith(prefix); }))
                found << path;
        }
        return found;
    }

    QTemporaryDir dir;
    QStringList errors;
    QStringList log;
    std::optional<qb::Account> account;
    LoopbackServer server;
    std::unique_ptr<qb::ClientSession> session;

private:
    QString script(const char *name, const QByteArray &body) const
    {
        const QString path = dir.filePath(QStringLiteral("bin/") + QLatin1String(name));
        if (!QFile::exists(path))
            writeScript(path, body);
        return path;
    }

    QString m_previousDirectory;
    qb::ErrorSink m_previousSink;
};

} // namespace

Q_DECLARE_METATYPE(Editor)

class TestEditorRuns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Nothing the editors see may come from the caller's settings.
        qputenv("PATH", "/usr/bin:/bin");
        qputenv("LC_ALL", "C");
    }

    // One pushed file, through the editor, back to the server byte for byte; the
    // temporary file goes once its edit is delivered.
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
        QTest::newRow("read-only edit still sent") << QByteArray("SENDING r.txt 1 x\n") << QByteArray("one\n") << false
                                                   << Editor::LeavesReadOnly << QByteArray("PUT r.txt 2\none\nadded\n");
        const QByteArray largest(65534, 'x');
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

        QVERIFY(editorsEnded());
        QVERIFY(eventLoopAnswers());
        QCOMPARE(trip.server.returned(), expected); // and nothing more
        QCOMPARE(trip.log, kConnectedLog + QStringList({kReady, kReceived, kPushing}));
        QCOMPARE(trip.tempFileNames(), QStringList());
        QCOMPARE(trip.filesWrittenOutsideTemp(), QStringList());
        QVERIFY(trip.errors.isEmpty());
    }

    // While its editor is open the file is TMP1.$$$ in the temporary folder, readable
    // by its owner alone, with the lines joined by CR LF; the session's event loop goes
    // on; the file goes once it is back.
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

        QVERIFY(eventLoopAnswers());
        QCOMPARE(qb::EditorRun::runningCount(), 1);
        QVERIFY(trip.server.returned().isEmpty());
        QCOMPARE(trip.log.last(), kReceived);

        trip.release(1);
        QVERIFY(trip.server.waitForReturned("PUT t.txt 3\none\ntwo\nadded\n"));
        QVERIFY(waitUntil([&] { return !QFile::exists(path); }));
        QVERIFY(editorsEnded());
        QCOMPARE(trip.log, kConnectedLog + QStringList({kReady, kReceived, kPushing}));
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
        QVERIFY(waitUntil([] { return qb::EditorRun::runningCount() == 2; }));

        trip.release(2);
        const QByteArray second = "PUT second.txt 2\ntwo\nadded\n";
        QVERIFY(trip.server.waitForReturned(second));
        QVERIFY(waitUntil([&] { return !QFile::exists(trip.tempFile(2)); }));
        QVERIFY(QFile::exists(trip.tempFile(1)));

        trip.release(1);
        QVERIFY(trip.server.waitForReturned(second + "PUT first.txt 2\none\nadded\n"));
        QVERIFY(editorsEnded());
        QCOMPARE(trip.log.count(kPushing), 2);
        QCOMPARE(trip.tempFileNames(), QStringList());
    }

    // An edit that has no connection to go back on is kept, and the log says where.
    void connectionGoneWhileEditing_data()
    {
        QTest::addColumn<bool>("serverCloses");
        QTest::newRow("user disconnects") << false;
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
            trip.disconnect();
        QVERIFY(trip.waitForLog(kClosed));
        QVERIFY(waitUntil([&] { return trip.server.peerClosed(); }));

        trip.release(1);
        const QString path = trip.tempFile(1);
        QVERIFY(trip.waitForLog(keptLine(path)));
        QVERIFY(editorsEnded());
        QCOMPARE(trip.log.mid(trip.log.size() - 2), QStringList({kPushing, keptLine(path)}));
        QVERIFY(trip.server.returned().isEmpty());
        QCOMPARE(readFile(path), QByteArray("keep me\r\nadded\r\n"));
        QVERIFY(trip.errors.isEmpty());
    }

    // An edit too long for a file return is not sent cut short: it stays on disk, and
    // the connection is still good for the next file.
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
        QVERIFY(editorsEnded());
        QCOMPARE(trip.log.last(), tooLong);
        QCOMPARE(trip.log.count(kPushing), 0);
        QCOMPARE(readFile(path).size(), 80002);
        QVERIFY(eventLoopAnswers());
        QVERIFY(trip.server.returned().isEmpty());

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
        QVERIFY(editorsEnded());
        QVERIFY(QFileInfo(path).isDir());
        QCOMPARE(trip.log.count(kPushing), 0);
        QVERIFY(trip.server.returned().isEmpty());
    }

    // The session goes (the program ends) without waiting for editors and without
    // ending them: the editor runs on, and its edit, with no session to go back
    // through, stays on disk.
    void sessionDestroyedWhileEditing()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Waits));
        trip.server.send("SENDING open.txt 1 x\nstill here\n");
        QVERIFY(trip.waitForLog(kReceived));
        QVERIFY(waitUntil([&] { return trip.editorProcess(1) != 0; }));

        trip.session.reset();
        QVERIFY(waitUntil([&] { return trip.server.peerClosed(); }));
        QTest::qWait(50);
        QCOMPARE(qb::EditorRun::runningCount(), 1);
        QCOMPARE(::kill(trip.editorProcess(1), 0), 0);
        const QString path = trip.tempFile(1);
        QCOMPARE(readFile(path), QByteArray("still here"));

        // Only an editor still running adds its line once released.
        trip.release(1);
        QVERIFY(editorsEnded());
        QCOMPARE(readFile(path), QByteArray("still here\r\nadded\r\n"));
        QVERIFY(trip.server.returned().isEmpty());
        QVERIFY(trip.errors.isEmpty());
    }

    // The editor starts with default signal handling, whatever the client itself
    // ignores (its sockets make it ignore a broken pipe).
    void editorStartsWithDefaultSignalHandling()
    {
        // Ignored here as Qt's sockets do, so that the check does not rest on them.
        struct sigaction ignore {}, previous {};
        ignore.sa_handler = SIG_IGN;
        QCOMPARE(::sigaction(SIGPIPE, &ignore, &previous), 0);
        const auto restore = qScopeGuard([&] { ::sigaction(SIGPIPE, &previous, nullptr); });

        RoundTrip trip;
        QVERIFY(trip.connect(Editor::ShowsSignals));
        trip.server.send("SENDING sig.txt 0 x\n");
        QVERIFY(waitUntil([&] { return trip.server.returned().count('\n') >= 2; }));
        QVERIFY(editorsEnded());
        const QByteArray returned = trip.server.returned();
        const QRegularExpression field(QStringLiteral("^PUT sig.txt 1\nSigIgn:\\s*([0-9a-f]+)\n$"));
        const QRegularExpressionMatch match = field.match(QString::fromLatin1(returned));
        QVERIFY2(match.hasMatch(), returned.constData());
        const quint64 ignored = match.captured(1).toULongLong(nullptr, 16);
        QCOMPARE(ignored & (quint64(1) << (SIGPIPE - 1)), quint64(0));
    }

    // Input no server should send: the session drops or survives it, writes nowhere
    // but its temporary folder, keeps its event loop going, and returns what it
    // accepted. Each row is a fresh session and connection; the server closes after
    // its bytes.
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
        const QStringList returned = {kReady, kReceived, kPushing};

        QTest::newRow("random bytes") << randomBlocks << QByteArray() << none;
        QTest::newRow("random bytes as a body")
            << (QList<QByteArray>{"SENDING r.bin 1000000 x\n"} + randomBlocks) << QByteArray() << QStringList({kReady});
        QTest::newRow("largest count, then the server closes")
            << QList<QByteArray>{"SENDING huge 2147483647 x\nabc\n"} << QByteArray() << QStringList({kReady});
        QTest::newRow("lowest count") << QList<QByteArray>{"SENDING low -2147483648 x\na\nb\nc\n"}
                                      << QByteArray("PUT low 1\n\n") << returned;
        QTest::newRow("NUL in the name") << QList<QByteArray>{bytes("SENDING a\0b 1 x\nz\n", 18)} << QByteArray()
                                         << none;
        QTest::newRow("NUL ends the third field")
            << QList<QByteArray>{bytes("SENDING a 1 x\0y\n", 16)} << QByteArray("PUT a 1\ny\n") << returned;
        QTest::newRow("name that is a path")
            << QList<QByteArray>{"SENDING ../../escape.txt 1 x\nhi\n"} << QByteArray("PUT ../../escape.txt 1\nhi\n")
            << returned;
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
            // A header must come as the first byte of a block: let the session take
            // this one whole before the next goes out.
            if (block.startsWith("SENDING ") && expected.size() > before.size())
                QVERIFY(waitUntil([&] { return trip.server.returned().size() > before.size(); }));
            else
                QTest::qWait(5);
        }
        QVERIFY(trip.server.waitForReturned(expected));
        trip.server.closeConnection();
        QVERIFY(trip.waitForLog(kClosed));
        QVERIFY(editorsEnded());

        QCOMPARE(trip.server.returned(), expected);
        QCOMPARE(trip.log, kConnectedLog + expectedLog + QStringList{kClosed});
        QVERIFY(eventLoopAnswers());
        QCOMPARE(trip.filesWrittenOutsideTemp(), QStringList());
        for (const QString &name : trip.tempFileNames())
            QVERIFY2(QRegularExpression(QStringLiteral("^TMP[0-9]+\\.\\$\\$\\$$")).match(name).hasMatch(),
                     qPrintable(name));
        QVERIFY(trip.errors.isEmpty());

        // The session is still good for a proper file on a new connection.
        QVERIFY(trip.reconnect());
        trip.server.send("SENDING after.txt 1 x\nfine\n");
        QVERIFY(trip.server.waitForReturned("PUT after.txt 1\nfine\n"));
    }

    // A flood of empty files, each returned at once (the editor can't be started).
    // Each header goes out once the previous file is back, so each is a block's start.
    // Nothing is left behind per file: no run, no temporary file, no open descriptor.
    // (Two thousand files show a leak as well as the ten thousand of earlier runs did,
    // in a fifth of the time.)
    void floodOfEmptyFiles()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Missing));
        const qsizetype descriptorsBefore = openDescriptors();
        constexpr int kFiles = 2000;
        QByteArray expected;
        for (int i = 1; i <= kFiles; ++i) {
            const QByteArray name = "e" + QByteArray::number(i);
            trip.server.send("SENDING " + name + " 0 x\n");
            expected += "PUT " + name + " 1\n\n";
            QVERIFY2(waitUntil([&] { return trip.server.returned().size() >= expected.size(); }), name.constData());
        }
        QCOMPARE(trip.server.returned(), expected);
        QVERIFY(editorsEnded());
        QVERIFY(waitUntil([&] { return trip.tempFileNames().isEmpty(); }));
        QCOMPARE(openDescriptors(), descriptorsBefore);
        QCOMPARE(trip.log.size(), 3 + 3 * kFiles);
        QCOMPARE(trip.log.last(), kPushing);
        QVERIFY(eventLoopAnswers());
        QCOMPARE(trip.filesWrittenOutsideTemp(), QStringList());
        QVERIFY(trip.errors.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestEditorRuns)
#include "test_editor_runs.moc"
