// The quillbox-serve program itself: its command line, the password file it
// makes, and the server on 127.0.0.1 talking to raw TCP clients, good and bad.
#include "support/file_helpers.h"
#include "support/serve_process.h"
#include "support/serve_test_case.h"

#include <QtTest>

#include <QProcess>
#include <QTcpSocket>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives the real program from outside: short commands run to their end and are judged by exit
// code and output, while a server runs as a child process and is judged by what TCP clients
// receive, what lands in the folder and what it logs. One password file is made up front and
// shared, so that step must succeed before any log-in can. The served folder is set up again
// before each test and data row. Tests wait for a reply or a log line before they look at files,
// since the server works in parallel.
constexpr int kTimeout = 10'000;
// What the server sends for the two files made in init(). The number is the line count, so
// "one\ntwo\n" goes out as 2 lines.
const QByteArray kPushA = "SENDING a.txt 2 x\none\ntwo\n";
// b.txt is stored as "bee" without a line end, yet is sent as one whole line. A change to the
// contents written in init() has to be matched here.
const QByteArray kPushB = "SENDING b.txt 1 x\nbee\n";

class Client : public RawClient {
public:
    using RawClient::RawClient;
    // Logs in and asks for the files; a.txt comes first.
    void logInAndAskForFiles() { socket.write("alice correct horse\nPUSH\n"); }
};

} // namespace

class TestQuillboxServe : public ServeTestCase {
    Q_OBJECT

public:
    TestQuillboxServe()
        : ServeTestCase({{"a.txt", "one\ntwo\n"}, {"b.txt", "bee"}})
    {
    }

private slots:
    void passwordFileHoldsOnlyAHash()
    {
        const QByteArray contents = readFile(m_passwordFile);
        QVERIFY2(contents.startsWith("alice:$argon2id$"), contents.constData());
        QVERIFY(contents.endsWith('\n'));
        QVERIFY(!contents.contains("correct horse"));
        struct stat info {};
        QCOMPARE(stat(QFile::encodeName(m_passwordFile).constData(), &info), 0);
        // The mask drops the file type bits that st_mode also carries, and the cast gives both
        // sides the same type, which QCOMPARE requires.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
    }

    // One file for a team: passwd adds a user or changes one's password and keeps
    // every other line as it was; --delete removes one; users lists them.
    void passwdKeepsTheOtherUsers()
    {
        const QString path = m_dir.filePath("team-passwd");
        QCOMPARE(runServeCommand({"passwd", path}, "alice\nfirst\n").err,
                 "Added user alice to " + path.toUtf8() + '\n');
        QCOMPARE(runServeCommand({"passwd", path}, "bob\nbobpass\n").err, "Added user bob to " + path.toUtf8() + '\n');
        const QByteArray bobsLine = readFile(path).split('\n').value(1);
        QCOMPARE(runServeCommand({"passwd", path}, "alice\nsecond\n").err,
                 "Changed the password of user alice in " + path.toUtf8() + '\n');
        QCOMPARE(readFile(path).split('\n').value(1), bobsLine);
        QCOMPARE(permissionBits(path), mode_t(0600));
        QCOMPARE(runServeCommand({"users", path}).out, QByteArray("alice\nbob\n"));

        const ServeRun removed = runServeCommand({"passwd", "--delete", "alice", path});
        QCOMPARE(removed.exitCode, 0);
        QCOMPARE(runServeCommand({"users", path}).out, QByteArray("bob\n"));
        QCOMPARE(readFile(path), bobsLine + '\n');
        const ServeRun missing = runServeCommand({"passwd", "--delete", "alice", path});
        QCOMPARE(missing.exitCode, 1);
        QCOMPARE(missing.err, "quillbox-serve: " + path.toUtf8() + ": there is no user alice in it\n");
    }

    // A password file that is no regular file of this server's user is refused at
    // once, with the reason: a FIFO would otherwise hang the start.
    void passwordFileMustBeOwnRegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("FIFO") << "fifo" << QByteArray("not a regular file");
        QTest::newRow("folder") << "folder" << QByteArray("not a regular file");
        QTest::newRow("another user's") << "foreign"
                                        << QByteArray("it belongs to user 65534, not to this server's user");
    }
    void passwordFileMustBeOwnRegularFile()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, reason);
        const QString path = m_dir.filePath("odd-passwd-" + kind);
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        if (kind == "foreign") {
            if (::geteuid() != 0)
                QSKIP("giving a file to another user needs root");
            QVERIFY(QFile::copy(m_passwordFile, path));
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        }
        QElapsedTimer timer;
        timer.start();
        const ServeRun run = runServeCommand({"serve", "--password-file", path, "--folder", m_folder});
        QCOMPARE(run.exitCode, 2);
        QVERIFY(timer.elapsed() < 5'000);
        QVERIFY2(run.err.startsWith("quillbox-serve: " + path.toUtf8() + ": " + reason), run.err.constData());
    }

    // The server reads a changed password file before the next log-in: a new user
    // gets in, a changed password stops working, and a removed user's connection
    // is closed, without a restart.
    void changedPasswordsCountAtOnce()
    {
        const QString path = m_dir.filePath("live-passwd");
        QVERIFY(makePasswordFile(path, "alice", "correct horse"));
        ServeProcess server;
        QVERIFY(server.start({"serve", "--password-file", path, "--port", "0", "--folder", m_folder}));
        Client alice(server.port());
        alice.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(alice.received, kPushA, kTimeout);

        QCOMPARE(runServeCommand({"passwd", path}, "bob\nbobpass\n").exitCode, 0);
        Client bob(server.port(), QHostAddress("127.0.0.2"));
        bob.socket.write("bob bobpass\nPUSH\n");
        QTRY_COMPARE_WITH_TIMEOUT(bob.received, kPushB, kTimeout); // a.txt is out with alice
        QVERIFY(server.log().contains("Read the changed password file " + path.toUtf8() + ": 2 users"));

        QCOMPARE(runServeCommand({"passwd", path}, "bob\nnewpass\n").exitCode, 0);
        Client oldPassword(server.port(), QHostAddress("127.0.0.3"));
        oldPassword.socket.write("bob bobpass\nPUSH\n");
        QTRY_COMPARE_WITH_TIMEOUT(oldPassword.received, QByteArray("quillbox-serve: log-in refused\n"), kTimeout);

        QCOMPARE(runServeCommand({"passwd", "--delete", "alice", path}).exitCode, 0);
        // The file is looked at every second.
        QTRY_COMPARE_WITH_TIMEOUT(alice.socket.state(), QAbstractSocket::UnconnectedState, 3'000);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Closed: user \"alice\" is no longer in the password file"),
                                 kTimeout);
        QCOMPARE(bob.socket.state(), QAbstractSocket::ConnectedState);
    }

    // A log-in whose check is still running when the file is read again counts by
    // the file as it is then: a removed user, or an old password, does not get in
    // because the check began before the change. bob's hash takes seconds to check.
    void changeDuringACheckCounts_data()
    {
        QTest::addColumn<QByteArray>("change"); // what is done to bob while his log-in is checked
        QTest::newRow("removed") << QByteArray("delete");
        QTest::newRow("password changed") << QByteArray("change");
    }
    void changeDuringACheckCounts()
    {
        QFETCH(QByteArray, change);
        const QString path = m_dir.filePath("slow-passwd-" + change);
        QVERIFY(makePasswordFile(path, "alice", "correct horse"));
        QVERIFY(sodium_init() >= 0);
        char slowHash[crypto_pwhash_STRBYTES];
        QCOMPARE(crypto_pwhash_str(slowHash, "bobpass", 7, 1'000'000, crypto_pwhash_MEMLIMIT_MIN), 0);
        writeFile(path, readFile(path) + "bob:" + slowHash + '\n');
        ServeProcess server;
        QVERIFY(server.start({"serve", "--password-file", path, "--port", "0", "--folder", m_folder}));

        Client bob(server.port(), QHostAddress("127.0.0.2"));
        QTRY_COMPARE_WITH_TIMEOUT(bob.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        bob.socket.write("bob bobpass\nPUSH\n");
        QTest::qWait(300); // the check has begun
        const ServeRun changed = change == "delete" ? runServeCommand({"passwd", "--delete", "bob", path})
                                                    : runServeCommand({"passwd", path}, "bob\nnewpass\n");
        QCOMPARE(changed.exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(bob.socket.state(), QAbstractSocket::UnconnectedState, 30'000);
        QCOMPARE(bob.received, QByteArray("quillbox-serve: log-in refused\n"));
        QVERIFY(server.log().contains("Read the changed password file"));
        QVERIFY(!server.log().contains("Logged in as \"bob\""));
    }

    // A password file that can't be used for a moment (being written in place, a
    // wrong mode) lets nobody new in, and closes nobody: a return under way goes on
    // and is stored. Once it can be used, it counts as usual.
    void unusablePasswordFileClosesNobody()
    {
        const QString path = m_dir.filePath("flaky-passwd");
        QVERIFY(makePasswordFile(path, "alice", "correct horse"));
        const QByteArray good = readFile(path);
        ServeProcess server;
        QVERIFY(server.start({"serve", "--password-file", path, "--port", "0", "--folder", m_folder}));
        Client alice(server.port());
        alice.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(alice.received, kPushA, kTimeout);
        alice.socket.write("PUT a.txt 2\nedited\n");

        writeFile(path, QByteArray());
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("changed and can't be used"), kTimeout);
        Client newcomer(server.port(), QHostAddress("127.0.0.2"));
        newcomer.socket.write("alice correct horse\nPUSH\n");
        QTRY_COMPARE_WITH_TIMEOUT(newcomer.received, "quillbox-serve: log-in refused\n", kTimeout);

        writeFile(path, good);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Read the changed password file"), kTimeout);
        alice.socket.write("in place\n");
        QTRY_COMPARE_WITH_TIMEOUT(alice.received, kPushA + kPushB, kTimeout);
        QCOMPARE(readFile(file("a.txt")), QByteArray("edited\nin place\n"));
        QVERIFY(!server.log().contains("is no longer in the password file"));
    }

    void passwdRefusesBadInput_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("no input") << QByteArray();
        QTest::newRow("no password") << QByteArray("alice\n");
        QTest::newRow("empty password") << QByteArray("alice\n\n");
        // In a log-in line the user ends at the first blank, so a user "al ice" could never log
        // in: the line would read as user "al" with a password starting "ice".
        QTest::newRow("blank in user") << QByteArray("al ice\npw\n");
        // The colon separates user and hash in the password file, as in "alice:$argon2id$", so it
        // can't be part of the user.
        QTest::newRow("colon in user") << QByteArray("al:ice\npw\n");
        QTest::newRow("empty user") << QByteArray("\npw\n");
    }
    void passwdRefusesBadInput()
    {
        QFETCH(QByteArray, input);
        // The rows share this path, so a file wrongly made by one row also fails the rows after
        // it.
        const QString path = m_dir.filePath("refused-passwd");
        const ServeRun run = runServeCommand({"passwd", path}, input);
        QCOMPARE(run.exitCode, 1);
        QVERIFY(!QFile::exists(path));
    }

    // What main() does with the command line (read by server/serve_options.h, whose
    // test has every case): help on standard output, a bad line refused with the
    // usage on standard error.
    void commandLineIsAnswered_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("firstLine");
        // The --name=value form is used here and the two-argument form in serveArguments(), so
        // both spellings get exercised.
        const QString pw = QStringLiteral("--password-file=%1").arg(m_passwordFile);
        const QString folder = QStringLiteral("--folder=%1").arg(m_dir.path());
        QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("Usage:");
        // --help stands between valid options and still wins: the usage is shown with exit code 0
        // and no server starts.
        QTest::newRow("help of serve") << QStringList{"serve", pw, "--help", folder} << 0 << QByteArray("Usage:");
        QTest::newRow("nothing") << QStringList{} << 2 << QByteArray("quillbox-serve: no command given");
        QTest::newRow("unknown option") << QStringList{"serve", pw, "--verbose", folder} << 2
                                        << QByteArray("quillbox-serve: unknown option --verbose");
        // "--password" is the beginning of "--password-file" but must not be taken as short for
        // it.
        QTest::newRow("password in the clear") << QStringList{"serve", "--password", "x", folder} << 2
                                               << QByteArray("quillbox-serve: unknown option --password");
    }
    void commandLineIsAnswered()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, firstLine);
        const ServeRun run = runServeCommand(arguments);
        QCOMPARE(run.exitCode, exitCode);
        // The exit code decides which stream must hold the text: 0 means standard output, anything
        // else standard error. The last check wants the other stream empty.
        const QByteArray &shown = exitCode == 0 ? run.out : run.err;
        // The added line end makes this a comparison of the whole first line, so extra words after
        // the expected text fail.
        QVERIFY2(shown.startsWith(firstLine + '\n'), shown.constData());
        QVERIFY2(shown.contains("Usage:\n  quillbox-serve passwd <password-file>\n"), shown.constData());
        QVERIFY((exitCode == 0 ? run.err : run.out).isEmpty());
    }

    // Arguments that parse but name nothing usable: a reason, no usage text.
    void unusableFilesAreRefused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("reason");
        const QString pw = QStringLiteral("--password-file=%1").arg(m_passwordFile);
        const QString none = m_dir.filePath("none");
        QTest::newRow("password file missing")
            << QStringList{"serve", "--password-file", none, "--folder", m_dir.path()}
            << "quillbox-serve: " + none + ": No such file or directory\n";
        const QString junk = m_dir.filePath("junk-passwd");
        writeFile(junk, "not a hash\n");
        QFile::setPermissions(junk, QFile::ReadOwner | QFile::WriteOwner);
        QTest::newRow("password file not a hash")
            << QStringList{"serve", "--password-file", junk, "--folder", m_dir.path()}
            << "quillbox-serve: " + junk + ": line 1: expected a line \"user:hash\"";
        const QString twice = m_dir.filePath("twice-passwd");
        writeFile(twice, readFile(m_passwordFile) + readFile(m_passwordFile));
        QFile::setPermissions(twice, QFile::ReadOwner | QFile::WriteOwner);
        QTest::newRow("a user twice") << QStringList{"serve", "--password-file", twice, "--folder", m_dir.path()}
                                      << "quillbox-serve: " + twice + ": line 2: the user alice has a line before\n";
        // The hash must be the owner's alone, as ssh wants of a private key.
        const std::pair<const char *, QFile::Permissions> open[] = {
            {"0640", QFile::ReadGroup}, {"0604", QFile::ReadOther}, {"0620", QFile::WriteGroup}};
        for (const auto &[mode, extra] : open) {
            const QString path = m_dir.filePath(QStringLiteral("passwd-%1").arg(mode));
            QFile::copy(m_passwordFile, path);
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | extra);
            QTest::newRow(qPrintable(QStringLiteral("password file of mode %1").arg(mode)))
                << QStringList{"serve", "--password-file", path, "--folder", m_dir.path()}
                << QStringLiteral("quillbox-serve: %1: other users can read or change it (mode %2); make it "
                                  "private with: chmod 600 %1\n")
                       .arg(path, mode);
        }
        QTest::newRow("folder missing") << QStringList{"serve", pw, "--folder", none}
                                        << "quillbox-serve: " + none + ": not a folder\n";
        QTest::newRow("file missing") << QStringList{"serve", pw, none}
                                      << "quillbox-serve: " + none + ": No such file or directory\n";
    }
    void unusableFilesAreRefused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, reason);
        const ServeRun run = runServeCommand(arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.startsWith(reason.toUtf8()), run.err.constData());
        QVERIFY(!run.err.contains("Listening"));
        QVERIFY(!run.err.contains("Usage:"));
    }

    // A password file that can't be written: the step that failed, and no file.
    void passwdReportsWhatFailed()
    {
        const QString path = m_dir.filePath("none/passwd");
        const ServeRun run = runServeCommand({"passwd", path}, "alice\ncorrect horse\n");
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.err,
                 "quillbox-serve: " + QFile::encodeName(path) + ": can't lock its folder: No such file or directory\n");
        QVERIFY(!QFileInfo::exists(m_dir.filePath("none")));
    }

    void wrongPasswordIsRefusedLate()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        Client client(server.port());
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        QElapsedTimer timer;
        timer.start();
        client.socket.write("alice correct horsE\nPUSH\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState, kTimeout);
        QVERIFY(timer.elapsed() >= 900);                                           // the delay against guessing
        QCOMPARE(client.received, QByteArray("quillbox-serve: log-in refused\n")); // and nothing else
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Log-in refused"), kTimeout);
        QVERIFY(!server.log().contains("correct horsE"));
    }

    // A flood of wrong log-ins from one address takes at most four places; the
    // owner, from another address, is let in and served meanwhile.
    void floodFromOneAddressLeavesTheDoorOpen()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        const QHostAddress flooderAddress("127.0.0.2");
        std::vector<std::unique_ptr<Client>> flood;
        for (int i = 0; i < 6; ++i) {
            flood.push_back(std::make_unique<Client>(server.port(), flooderAddress));
            flood.back()->socket.write("alice guess" + QByteArray::number(i) + "\n");
        }
        const QByteArray refusedAtOnce = "waiting for their log-in (4); closed at once";
        const auto closed = [&] {
            return std::count_if(flood.begin(), flood.end(), [](const auto &client) {
                return client->socket.state() == QAbstractSocket::UnconnectedState;
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(closed() >= 2, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains(refusedAtOnce), kTimeout);
        QCOMPARE(server.log().count(refusedAtOnce), 1); // the second is only counted

        Client owner(server.port());
        QTRY_COMPARE_WITH_TIMEOUT(owner.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        owner.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(owner.received, kPushA, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("127.0.0.1:" + QByteArray::number(owner.socket.localPort())
                                                       + ": Logged in as \"alice\""),
                                 kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Log-in refused"), kTimeout); // only the flooder is ever refused
        for (const auto &client : flood)
            QVERIFY(!client->received.contains("SENDING")); // at most the refusal line
    }

    // Two clients are pushed the same file and both return an edit: the first
    // replaces the file, the second is kept beside it, and the log names both.
    void secondReturnOfAFileIsKeptBeside()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        Client first(server.port());
        Client second(server.port(), QHostAddress("127.0.0.3"));
        QTRY_COMPARE_WITH_TIMEOUT(first.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(second.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        first.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(first.received, kPushA, kTimeout);
        second.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(second.received, kPushA, kTimeout);

        first.socket.write("PUT a.txt 1\nfirst\n");
        QTRY_COMPARE_WITH_TIMEOUT(first.received, kPushA + kPushB, kTimeout);
        second.socket.write("PUT a.txt 1\nsecond\n");
        QTRY_COMPARE_WITH_TIMEOUT(second.received, kPushA + kPushB, kTimeout);

        QCOMPARE(readFile(file("a.txt")), QByteArray("first\n"));
        const QStringList conflicts = QDir(m_folder).entryList({"a.txt.conflict-*"});
        QCOMPARE(conflicts.size(), 1);
        QVERIFY2(QRegularExpression("^a\\.txt\\.conflict-\\d{8}T\\d{6}Z-127\\.0\\.0\\.3-"
                                    + QString::number(second.socket.localPort()) + "$")
                     .match(conflicts.first())
                     .hasMatch(),
                 qPrintable(conflicts.first()));
        QCOMPARE(readFile(file(conflicts.first())), QByteArray("second\n"));
        QTRY_VERIFY_WITH_TIMEOUT(
            server.log().contains("127.0.0.3:" + QByteArray::number(second.socket.localPort())
                                  + ": Conflict: a.txt changed since it was pushed on this connection; its return "
                                    "(1 line) is kept beside it as "
                                  + conflicts.first().toUtf8() + "\n"),
            kTimeout);
    }

    // A whole round: push, return, next push; the file is replaced in place.
    void pushReturnAndNextPush()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        Client client(server.port());
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        client.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushA, kTimeout);

        client.socket.write("PUT a.txt 2\nedited\nlines\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushA + kPushB, kTimeout);
        QCOMPARE(readFile(file("a.txt")), QByteArray("edited\nlines\n"));
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Received a.txt (2 lines)"), kTimeout);
        QCOMPARE(folderEntries(), (QStringList{"a.txt", "b.txt"}));

        // Every line of the log starts with the time in UTC.
        const QRegularExpression timed("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z \\S");
        const QByteArrayList lines = server.log().trimmed().split('\n');
        QVERIFY(lines.size() >= 6);
        for (const QByteArray &line : lines)
            QVERIFY2(timed.match(QString::fromUtf8(line)).hasMatch(), line.constData());
    }

    // A client that sends its log-in line again: the line is ignored, and the log
    // shows its first word and length, never the password.
    void loginLineSentAgainKeepsThePasswordOutOfTheLog()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        Client client(server.port());
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        client.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushA, kTimeout);
        client.socket.write("alice correct horse\n");
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Ignored a line of 19 bytes starting \"alice\"\n"), kTimeout);
        QVERIFY(!server.log().contains("horse"));
    }

    // Names outside what is served are never written, by path or by trickery.
    void foreignNamesAreNeverWritten()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        const QString outside = m_dir.filePath("x");
        const QByteArray passwd = readFile("/etc/passwd");

        Client client(server.port());
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        client.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushA, kTimeout);
        client.socket.write("PUT ../x 1\nhacked\nPUT /etc/passwd 1\nhacked\nPUT a.txt 1\nmine\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushA + kPushB, kTimeout);
        QVERIFY(server.log().contains("Ignored the return of \"../x\""));
        QVERIFY(server.log().contains("Ignored the return of \"/etc/passwd\""));
        QVERIFY(!QFile::exists(outside));
        QCOMPARE(readFile("/etc/passwd"), passwd);
        QCOMPARE(readFile(file("a.txt")), QByteArray("mine\n"));
    }

    // The password file and the TLS pair beside it may share the folder that is
    // served: no client reads them (every user's hash, the private key), and no
    // return replaces them (a member could make the team's passwords their own).
    void ownFilesInTheFolderAreNeverServed()
    {
        const QString passwords = file("passwd");
        QVERIFY(QFile::copy(m_passwordFile, passwords));
        writeFile(file("quillbox-serve.key"), "-----BEGIN PRIVATE KEY-----\n");
        writeFile(file("quillbox-serve.crt"), "-----BEGIN CERTIFICATE-----\n");
        for (const char *name : {"passwd", "quillbox-serve.key", "quillbox-serve.crt"})
            QVERIFY(QFile::setPermissions(file(name), QFile::ReadOwner | QFile::WriteOwner));
        const QByteArray hashes = readFile(passwords);
        ServeProcess server;
        QVERIFY(server.start({"serve", "--password-file", passwords, "--port", "0", "--folder", m_folder}));
        QVERIFY(server.log().contains("Listening on"));

        Client client(server.port());
        client.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushA, kTimeout);
        client.socket.write("PUT a.txt 2\none\ntwo\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushA + kPushB, kTimeout);
        client.socket.write("PUT b.txt 1\nbee\nPUT passwd 1\nalice:$argon2id$mine\nPUT quillbox-serve.key 1\nx\n");
        QTRY_VERIFY_WITH_TIMEOUT(
            server.log().contains("Ignored the return of \"quillbox-serve.key\": no file of that name is served"),
            kTimeout);
        QVERIFY(server.log().contains("Ignored the return of \"passwd\": no file of that name is served"));
        QVERIFY(server.log().contains("Every file pushed on this connection is back"));
        QCOMPARE(client.received, kPushA + kPushB); // nothing more
        QCOMPARE(readFile(passwords), hashes);

        // Named on the command line, the password file is refused at once.
        const ServeRun named = runServeCommand({"serve", "--password-file", passwords, file("a.txt"), passwords});
        QCOMPARE(named.exitCode, 2);
        QVERIFY2(named.err.contains(passwords.toUtf8() + ": a file of the server's own"), named.err.constData());
    }

    // A client that misbehaves is refused with a log line; the served files stay
    // whole and the next client is served as usual. One that the server cut off is
    // not waited for; one that went away itself may still bring its file back, so
    // that file is not pushed to the user again meanwhile.
    void misbehavingClientLeavesFilesWhole_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("clientCloses");
        QTest::addColumn<QByteArray>("log");
        QTest::newRow("count 2147483647")
            << QByteArray("PUT a.txt 2147483647\nx\n") << false << QByteArray("with 2147483647 lines");
        QTest::newRow("disconnect mid-return")
            << QByteArray("PUT a.txt 3\nfirst\nsec") << true << QByteArray("in the middle of the return of \"a.txt\"");
        QTest::newRow("return too large")
            << "PUT a.txt 2\n" + QByteArray(70000, 'y') << false << QByteArray("more than 65535 bytes");
        QTest::newRow("line too long") << QByteArray(100000, 'z') << false
                                       << QByteArray("line longer than 65536 bytes");
    }
    void misbehavingClientLeavesFilesWhole()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, clientCloses);
        QFETCH(QByteArray, log);
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        {
            Client bad(server.port());
            QTRY_COMPARE_WITH_TIMEOUT(bad.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
            bad.logInAndAskForFiles();
            QTRY_COMPARE_WITH_TIMEOUT(bad.received, kPushA, kTimeout);
            bad.socket.write(sent);
            if (clientCloses) {
                QTRY_VERIFY_WITH_TIMEOUT(bad.socket.bytesToWrite() == 0, kTimeout);
                bad.socket.disconnectFromHost();
            }
            QTRY_COMPARE_WITH_TIMEOUT(bad.socket.state(), QAbstractSocket::UnconnectedState, kTimeout);
            QTRY_VERIFY2_WITH_TIMEOUT(server.log().contains(log), server.log().constData(), kTimeout);
        }
        QCOMPARE(readFile(file("a.txt")), QByteArray("one\ntwo\n"));
        QCOMPARE(folderEntries(), (QStringList{"a.txt", "b.txt"}));

        Client good(server.port());
        QTRY_COMPARE_WITH_TIMEOUT(good.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        if (!clientCloses) {
            good.logInAndAskForFiles();
            QTRY_COMPARE_WITH_TIMEOUT(good.received, kPushA, kTimeout);
            return;
        }
        good.socket.write("alice correct horse\nPUSH\n");
        QTRY_COMPARE_WITH_TIMEOUT(good.received, kPushB, kTimeout);
        QVERIFY(server.log().contains(
            "1 file is out with \"alice\" since an earlier connection (a.txt): not pushed unless this "
            "connection neither returns nor says it holds it within 30 s"));
    }

    // 100 MB without a line end: the server cuts the sender off early, reads only
    // a bounded amount, and serves another client meanwhile.
    void floodingClientDoesNotStopOthers()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));

        constexpr qint64 kTotal = 100 * 1024 * 1024;
        const QByteArray chunk(1024 * 1024, 'f');
        qint64 queued = 0;
        QTcpSocket flood;
        const auto feed = [&] {
            while (flood.state() == QAbstractSocket::ConnectedState && queued < kTotal
                   && flood.bytesToWrite() < 4 * chunk.size()) {
                flood.write(chunk);
                queued += chunk.size();
            }
        };
        QObject::connect(&flood, &QTcpSocket::connected, feed);
        QObject::connect(&flood, &QTcpSocket::bytesWritten, feed);
        flood.connectToHost(QHostAddress::LocalHost, server.port());

        Client good(server.port());
        QTRY_COMPARE_WITH_TIMEOUT(good.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        good.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(good.received, kPushA, kTimeout);

        QTRY_VERIFY_WITH_TIMEOUT(flood.state() == QAbstractSocket::UnconnectedState, kTimeout);
        QVERIFY(queued < kTotal);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Sent a line longer than 65536 bytes; closing the connection"),
                                 kTimeout);

        good.socket.write("PUT a.txt 1\nstill here\n");
        QTRY_COMPARE_WITH_TIMEOUT(good.received, kPushA + kPushB, kTimeout);
        QCOMPARE(readFile(file("a.txt")), QByteArray("still here\n"));
    }

    // Files named on the command line are served under their base names.
    void servesNamedFiles()
    {
        ServeProcess server;
        QVERIFY(
            server.start({"serve", "--password-file", m_passwordFile, "--port", "0", file("b.txt"), file("a.txt")}));
        Client client(server.port());
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        client.socket.write("alice correct horse\nPUSH\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushB, kTimeout);
        client.socket.write("PUT b.txt 1\nbee\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushB + kPushA, kTimeout);
        QCOMPARE(readFile(file("b.txt")), QByteArray("bee\n"));
    }

    // What is out outlives the server, stopped or killed: the restarted server does
    // not push the file out, and stores its return as the first one would have.
    void restartForgetsNothingOut_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("kill -9") << SIGKILL;
    }
    void restartForgetsNothingOut()
    {
        QFETCH(int, signal);
        {
            ServeProcess server;
            QVERIFY(server.start(serveArguments()));
            Client client(server.port());
            QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
            client.logInAndAskForFiles();
            QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushA, kTimeout);
            // Kept on disk soon after the push, whatever comes next.
            QTRY_VERIFY_WITH_TIMEOUT(readFile(m_dir.filePath("quillbox-serve.state")).contains(" a.txt "), kTimeout);
            QCOMPARE(::kill(pid_t(server.pid()), signal), 0);
            QTRY_COMPARE_WITH_TIMEOUT(server.process().state(), QProcess::NotRunning, kTimeout);
        }
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        QVERIFY(server.log().contains("1 file is out with users since before the start"));
        Client client(server.port());
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        client.socket.write("alice correct horse\nPUSH\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushB, kTimeout); // not a.txt: it is out
        client.socket.write("PUT a.txt 1\nedited before the restart\n");
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Received a.txt (1 line)"), kTimeout);
        QCOMPARE(readFile(file("a.txt")), QByteArray("edited before the restart\n"));
        QCOMPARE(folderEntries(), (QStringList{"a.txt", "b.txt"}));
    }

    // A record of the state file names a file by its name in the folder: one that
    // climbs out of it ("../x", as a damaged or planted file may hold) reaches
    // nothing outside, even with the very identity and hash of the file there.
    void stateRecordNeverReachesOutsideTheFolder()
    {
        {
            ServeProcess server; // writes the state of this folder
            QVERIFY(server.start(serveArguments()));
            QVERIFY(server.stop());
        }
        const QString outside = m_dir.filePath("outside.txt");
        writeFile(outside, "theirs\n");
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(outside).constData(), &info), 0);
        const qint64 leftMs = QDateTime::currentMSecsSinceEpoch() - 1000;
        const QByteArray record = "out alice ../outside.txt " + QByteArray::number(leftMs) + ' '
            + QByteArray::number(quint64(info.st_dev)) + ' ' + QByteArray::number(quint64(info.st_ino)) + ' '
            + QByteArray::number(qint64(info.st_size)) + ' '
            + QByteArray::number(qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec) + " 1 "
            + QCryptographicHash::hash("theirs\n", QCryptographicHash::Sha256).toHex() + '\n';
        const QString state = m_dir.filePath("quillbox-serve.state");
        writeFile(state, readFile(state) + record);
        const QStringList before = QDir(m_dir.path()).entryList(QDir::Files);

        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        Client client(server.port());
        client.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushA, kTimeout);
        client.socket.write("PUT ../outside.txt 1\nmine\n");
        QTRY_VERIFY2_WITH_TIMEOUT(
            server.log().contains("Ignored the return of \"../outside.txt\": no file of that name is served"),
            server.log().constData(), kTimeout);
        QCOMPARE(readFile(outside), QByteArray("theirs\n"));
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files), before);
    }

    // A state that can't be kept stops the start, naming the option that moves it.
    void stateThatCantBeKeptStopsTheStart_data()
    {
        QTest::addColumn<QString>("stateDir"); // under the test's folder
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("a file, not a folder") << "passwd" << QByteArray("Not a directory");
        QTest::newRow("another server's") << "shared" << QByteArray("another quillbox-serve keeps its state in");
        QTest::newRow("not our file") << "foreign" << QByteArray("not a state file of quillbox-serve");
    }
    void stateThatCantBeKeptStopsTheStart()
    {
        QFETCH(QString, stateDir);
        QFETCH(QByteArray, reason);
        const QString dir = m_dir.filePath(stateDir);
        ServeProcess holder;
        if (stateDir == "shared") {
            QVERIFY(QDir().mkpath(dir));
            QVERIFY(holder.start(serveArguments() << "--state-dir" << dir));
        }
        if (stateDir == "foreign") {
            QVERIFY(QDir().mkpath(dir));
            writeFile(dir + "/quillbox-serve.state", "someone else's notes\n");
        }
        const ServeRun run = runServeCommand(serveArguments() << "--state-dir" << dir);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.startsWith("quillbox-serve: --state-dir " + dir.toUtf8() + ": "), run.err.constData());
        QVERIFY2(run.err.contains(reason), run.err.constData());
        if (stateDir == "foreign")
            QCOMPARE(readFile(dir + "/quillbox-serve.state"), QByteArray("someone else's notes\n"));
    }

    void stopSignalsEndCleanly_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("SIGTERM") << SIGTERM << QByteArray("SIGTERM");
        QTest::newRow("SIGINT") << SIGINT << QByteArray("SIGINT");
        // A closed terminal, Ctrl+\, a stray kill and a CPU limit stop it the same way.
        QTest::newRow("SIGHUP") << SIGHUP << QByteArray("SIGHUP");
        QTest::newRow("SIGQUIT") << SIGQUIT << QByteArray("SIGQUIT");
        QTest::newRow("SIGUSR1") << SIGUSR1 << QByteArray("SIGUSR1");
        QTest::newRow("SIGUSR2") << SIGUSR2 << QByteArray("SIGUSR2");
        QTest::newRow("SIGXCPU") << SIGXCPU << QByteArray("SIGXCPU");
    }
    void stopSignalsEndCleanly()
    {
        QFETCH(int, signal);
        QFETCH(QByteArray, name);
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        Client client(server.port());
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::ConnectedState, kTimeout);
        client.logInAndAskForFiles();
        QTRY_COMPARE_WITH_TIMEOUT(client.received, kPushA, kTimeout);
        client.socket.write("PUT a.txt 2\nhalf\n"); // a return under way

        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Pushed a.txt"), kTimeout);
        QCOMPARE(::kill(pid_t(server.process().processId()), signal), 0);
        QTRY_COMPARE_WITH_TIMEOUT(server.process().state(), QProcess::NotRunning, kTimeout);
        QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process().exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Stopping on " + name), kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState, kTimeout);
        QCOMPARE(readFile(file("a.txt")), QByteArray("one\ntwo\n"));
        QCOMPARE(folderEntries(), (QStringList{"a.txt", "b.txt"}));
    }
};

// Runs the tests under a QCoreApplication, which gives the sockets an event loop without needing a
// display. The .moc file is included because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestQuillboxServe)
#include "test_quillbox_serve.moc"
