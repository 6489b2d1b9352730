// quillbox-serve against what hostile clients, full disks and a live folder do to
// it: the real program on 127.0.0.1, its folder in a temporary directory.
#include "support/file_helpers.h"
#include "support/serve_process.h"
#include "support/serve_test_case.h"

#include <QtTest>

#include <QDir>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>
#include <memory>
#include <vector>

#ifndef QUILLBOX_SLOW_FSYNC_PATH
#error "QUILLBOX_SLOW_FSYNC_PATH must name the library that slows fsync down"
#endif

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kTimeout = 10'000;
const QByteArray kLogin = "alice correct horse\nPUSH\n";

QByteArray push(const QByteArray &name, const QByteArray &body)
{
    return "SENDING " + name + ' ' + QByteArray::number(body.count('\n')) + " x\n" + body;
}

QByteArray fileReturn(const QByteArray &name, const QByteArray &body)
{
    return "PUT " + name + ' ' + QByteArray::number(body.count('\n')) + '\n' + body;
}

} // namespace

class TestServeHostile : public ServeTestCase {
    Q_OBJECT

public:
    TestServeHostile()
        : ServeTestCase(Files{{"a.txt", "one\n"}})
    {
    }

private slots:
    // Under a low limit on open descriptors, a crowd of idle connections from many
    // networks (one address in each /24) neither keeps the owner out nor makes the server spin: the door
    // admits no more than the descriptors allow and makes room by closing the
    // oldest idle one; when descriptors run out all the same (the limit lowered
    // while it runs), accepting makes room the same way or pauses.
    void descriptorLimitKeepsTheDoorOpen_data()
    {
        QTest::addColumn<bool>("lowerWhileRunning");
        QTest::newRow("limit at start") << false;
        QTest::newRow("limit lowered while running") << true;
    }
    void descriptorLimitKeepsTheDoorOpen()
    {
        QFETCH(bool, lowerWhileRunning);
        ServeProcess server;
        // UndefinedBehaviorSanitizer checks a virtual call with the help of a pipe,
        // which fails once descriptors run out, and then takes the object for a
        // bad one: that check is left out where they do.
        const QString suppressions = m_dir.filePath("ubsan.supp");
        writeFile(suppressions, "vptr:*\n");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("UBSAN_OPTIONS", environment.value("UBSAN_OPTIONS") + ":suppressions=" + suppressions);
        server.process().setProcessEnvironment(environment);
        server.setChildSetup([] {
            const rlimit low{48, 64};
            ::setrlimit(RLIMIT_NOFILE, &low);
        });
        QVERIFY(server.start(serveArguments()));
        QVERIFY(server.log().contains("At most 32 connections: the limit of open descriptors is 64\n"));
        if (lowerWhileRunning) {
            const rlimit lower{24, 24};
            QCOMPARE(::prlimit(pid_t(server.pid()), RLIMIT_NOFILE, &lower, nullptr), 0);
        }

        std::vector<std::unique_ptr<RawClient>> crowd;
        for (int i = 1; i <= 100; ++i)
            crowd.push_back(
                std::make_unique<RawClient>(server.port(), QHostAddress(QStringLiteral("127.0.%1.3").arg(i))));
        // Taken in, and taken in turn by others (which closes them again).
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Closed before its log-in to make room"), 30'000);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().count("Connection accepted") >= 60, 30'000);

        // An idle server uses next to no processor time; one that spins on a
        // failing accept uses all of it.
        const auto cpuTicks = [&] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(server.pid()));
            if (!stat.open(QIODevice::ReadOnly))
                return qint64(-1);
            const QByteArrayList fields = stat.readAll().split(')').last().trimmed().split(' ');
            return fields.value(11).toLongLong() + fields.value(12).toLongLong(); // utime, stime
        };
        const qint64 before = cpuTicks();
        QTest::qWait(1000);
        const qint64 used = cpuTicks() - before;
        QVERIFY2(before >= 0 && used < sysconf(_SC_CLK_TCK) / 3, QByteArray::number(used).constData());

        RawClient owner(server.port());
        owner.socket.write(kLogin);
        QTRY_VERIFY2_WITH_TIMEOUT(owner.received == push("a.txt", "one\n"), server.log().right(2000).constData(),
                                  30'000);
    }

    // A member of the team who logs in again and again takes at most half of the
    // places (16 of 32 here): logged-in connections are never closed to make room,
    // so one user could otherwise lock every other one out for good.
    void oneUserTakesAtMostHalfThePlaces()
    {
        const QString passwords = m_dir.filePath("team-passwd");
        QVERIFY(QFile::copy(m_passwordFile, passwords));
        QCOMPARE(runServeCommand({"passwd", passwords}, "owner\nowner password\n").exitCode, 0);
        ServeProcess server;
        server.setChildSetup([] {
            const rlimit low{64, 64};
            ::setrlimit(RLIMIT_NOFILE, &low);
        });
        QVERIFY(server.start({"serve", "--password-file", passwords, "--port", "0", "--folder", m_folder}));
        QVERIFY(server.log().contains("At most 32 connections"));

        std::vector<std::unique_ptr<RawClient>> member;
        for (int i = 0; i < 32; ++i) {
            member.push_back(std::make_unique<RawClient>(server.port(), QHostAddress("127.0.0.2")));
            RawClient &client = *member.back();
            client.socket.write(kLogin);
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return client.received.contains("SENDING")
                        || client.socket.state() == QAbstractSocket::UnconnectedState;
                },
                kTimeout));
        }
        const auto open = std::count_if(member.begin(), member.end(), [](const auto &client) {
            return client->socket.state() == QAbstractSocket::ConnectedState;
        });
        QCOMPARE(open, 16);
        QVERIFY(server.log().contains("user \"alice\" has 16 connections, the most one user may have"));

        RawClient owner(server.port());
        owner.socket.write("owner owner password\nPUSH\n");
        QTRY_VERIFY2_WITH_TIMEOUT(server.log().contains("Logged in as \"owner\""), server.log().right(2000).constData(),
                                  kTimeout);
        QCOMPARE(owner.socket.state(), QAbstractSocket::ConnectedState);
    }

    // Eight connect loops from one address: the first line of each kind is written,
    // the rest are counted (a line a minute, and at the stop), and every connection
    // is in the counts.
    void connectLoopIsCountedNotLogged()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        const QByteArray before = server.log();
        int connects = 0;
        std::vector<std::unique_ptr<QTcpSocket>> loops;
        for (int i = 0; i < 8; ++i) {
            loops.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = loops.back().get();
            QObject::connect(socket, &QTcpSocket::connected, [&, socket] {
                ++connects;
                socket->abort();
                QTimer::singleShot(0, socket, [&, socket] {
                    socket->bind(QHostAddress("127.0.0.5"));
                    socket->connectToHost(QHostAddress::LocalHost, server.port());
                });
            });
            socket->bind(QHostAddress("127.0.0.5"));
            socket->connectToHost(QHostAddress::LocalHost, server.port());
        }
        QTest::qWait(2000);
        for (const auto &socket : loops)
            socket->disconnect();
        QVERIFY2(connects > 200, QByteArray::number(connects).constData());
        QTest::qWait(500); // the server deals with the last of them
        const QByteArray during = server.log().mid(before.size());
        QVERIFY2(during.count('\n') <= 4, during.constData());

        QVERIFY(server.stop());
        qint64 accepted = 0;
        qint64 refused = 0;
        const QRegularExpression counted(" \\((\\d+) more times? in the last minute\\)$");
        for (const QByteArray &line : server.log().split('\n')) {
            if (!line.contains(" 127.0.0.5"))
                continue;
            const QRegularExpressionMatch match = counted.match(QString::fromLatin1(line));
            const qint64 lines = 1 + (match.hasMatch() ? match.captured(1).toLongLong() - 1 : 0);
            if (line.contains("Connection accepted"))
                accepted += lines;
            else if (line.contains("closed at once"))
                refused += lines;
        }
        // Each loop may have had one more connection under way when it was stopped.
        QVERIFY2(accepted + refused >= connects && accepted + refused <= connects + 8,
                 qPrintable(QStringLiteral("%1 + %2 for %3").arg(accepted).arg(refused).arg(connects)));
    }

    // What a write cut short leaves behind is removed at the next start, whoever owns
    // it by then: a root server writes a user's file as that user. Only what the
    // server's own record names as its temporary file is removed: files that merely
    // have the form, of its own user or another's, stay, each with a line.
    void leftoversOfCutWritesAreRemovedAtStart()
    {
        writeFile(file(".qbs-Ab12Cd"), "a user's file of that form\n");
        writeFile(file(".qbs-short"), "not a name the server makes\n");
        writeFile(file(".qbs-Ab12Cd7"), "nor this\n");
        writeFile(m_dir.filePath("target.txt"), "kept\n");
        QVERIFY(QFile::link(m_dir.filePath("target.txt"), file(".qbs-Link01")));
        QVERIFY(QDir().mkpath(file(".qbs-Dir001")));
        const bool root = geteuid() == 0;
        if (root) {
            writeFile(file(".qbs-Other1"), "another user's\n");
            QCOMPARE(::chown(QFile::encodeName(file(".qbs-Other1")).constData(), 65534, 65534), 0);
            QCOMPARE(::chown(QFile::encodeName(file("a.txt")).constData(), 4321, 4322), 0);
        }
        const QStringList planted = folderEntries();

        // A server killed while a slow disk syncs a return leaves its temporary file,
        // by then of the file's owner.
        QString leftover;
        {
            ServeProcess server;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("LD_PRELOAD", QStringLiteral(QUILLBOX_SLOW_FSYNC_PATH));
            environment.insert("QUILLBOX_TEST_FSYNC_DELAY_MS", "2500"); // the start syncs once too
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
            server.process().setProcessEnvironment(environment);
            QVERIFY(server.start(serveArguments()));
            RawClient client(server.port());
            client.socket.write(kLogin);
            QTRY_COMPARE_WITH_TIMEOUT(client.received, push("a.txt", "one\n"), kTimeout);
            client.socket.write(fileReturn("a.txt", "edited\n"));
            const auto syncing = [&] {
                for (const QString &entry : folderEntries()) {
                    struct stat info {};
                    if (!planted.contains(entry) && ::lstat(QFile::encodeName(file(entry)).constData(), &info) == 0
                        && info.st_size == 7 && info.st_uid == (root ? uid_t(4321) : geteuid())) {
                        leftover = entry;
                        return true;
                    }
                }
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(syncing(), kTimeout);
            ::kill(pid_t(server.pid()), SIGKILL);
            QVERIFY(server.process().waitForFinished(kTimeout));
        }
        QCOMPARE(readFile(file("a.txt")), QByteArray("one\n"));

        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        QVERIFY2(server.log().contains("Removed " + QFile::encodeName(leftover) + " (7 bytes) from "
                                       + QFile::encodeName(m_folder)
                                       + ", a temporary file left by a write that was cut short\n"),
                 server.log().constData());
        // (The state file's own, in the state folder, may be removed too.)
        QCOMPARE(server.log().count(" from " + QFile::encodeName(m_folder) + ", a temporary file left"), 1);
        for (const char *left : {".qbs-Ab12Cd", root ? ".qbs-Other1" : ".qbs-Ab12Cd"})
            QVERIFY(server.log().contains("Left " + QByteArray(left) + " in " + QFile::encodeName(m_folder)
                                          + ": it is named like a temporary file of quillbox-serve's"));
        QCOMPARE(folderEntries(), planted);
        QCOMPARE(readFile(m_dir.filePath("target.txt")), QByteArray("kept\n"));

        // None of them is served.
        RawClient client(server.port());
        client.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(client.received, push("a.txt", "one\n"), kTimeout);
        client.socket.write(fileReturn("a.txt", "one\n"));
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Every file pushed on this connection is back"), kTimeout);
    }

    // A server killed while it stores returns leaves the file with its mode, old
    // contents or new; a copy it may leave has no more than the file's mode, and is
    // gone after the next start.
    void killedWhileStoringKeepsTheFileAsItWas()
    {
        QVERIFY(QFile::setPermissions(file("a.txt"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        const QByteArray body = QByteArray(60'000, 'k').append('\n');
        for (int round = 0; round < 8; ++round) {
            QFile::remove(m_dir.filePath("quillbox-serve.state")); // a.txt is not out from the round before
            ServeProcess server;
            QVERIFY(server.start(serveArguments()));
            RawClient client(server.port());
            client.socket.write(kLogin);
            QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Pushed a.txt"), kTimeout);
            client.socket.write(fileReturn("a.txt", body + QByteArray::number(round) + '\n'));
            QTRY_COMPARE_WITH_TIMEOUT(client.socket.bytesToWrite(), qint64(0), kTimeout);
            QTest::qWait(round); // lands anywhere from before the read to after the rename
            ::kill(pid_t(server.pid()), SIGKILL);
            QTRY_COMPARE_WITH_TIMEOUT(server.process().state(), QProcess::NotRunning, kTimeout);
            for (const QString &entry : folderEntries())
                if (entry.startsWith(".qbs-"))
                    QVERIFY((permissionBits(file(entry)) & ~mode_t(0644)) == 0);
            QCOMPARE(permissionBits(file("a.txt")), mode_t(0644));
            const QByteArray contents = readFile(file("a.txt"));
            QVERIFY2(contents == "one\n" || contents.startsWith(body), contents.left(40).constData());
        }
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        QCOMPARE(folderEntries(), QStringList{"a.txt"});
    }

    // Conflict files and the server's temporary files are never served, whatever
    // else is in the folder.
    void conflictAndTemporaryFilesAreNeverServed()
    {
        writeFile(file("a.txt.conflict-20261216T051500Z-127.0.0.1-54321"), "an edit kept beside\n");
        writeFile(file("a.txt.conflict-20261216T051500Z-127.0.0.1-54321-2"), "another\n");
        writeFile(file("b.conflict-notes"), "a name of the owner's\n");
        writeFile(file(".qbs-x"), "being written\n");
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        RawClient client(server.port());
        client.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(client.received, push("a.txt", "one\n"), kTimeout);
        client.socket.write(fileReturn("a.txt", "one\n"));
        const QByteArray all = push("a.txt", "one\n") + push("b.conflict-notes", "a name of the owner's\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, all, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Push request: 2 files to push"), kTimeout);
    }

    // A file its owner can't write is not pushed, with one line for all clients; a
    // file whose return can't fit a return body is not pushed either, and does not
    // hold up the files after it.
    void filesThatCantComeBackAreNotPushed()
    {
        writeFile(file("big.txt"), QByteArray(70'000, 'x'));
        writeFile(file("c.txt"), "see\n");
        QCOMPARE(::chmod(QFile::encodeName(file("c.txt")).constData(), 0444), 0);
        writeFile(file("d.txt"), "dee\n");
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        RawClient first(server.port());
        RawClient second(server.port(), QHostAddress("127.0.0.2"));
        for (RawClient *client : {&first, &second}) {
            client->socket.write(kLogin);
            QTRY_COMPARE_WITH_TIMEOUT(client->received, push("a.txt", "one\n"), kTimeout);
            client->socket.write(fileReturn("a.txt", "one\n"));
            QTRY_COMPARE_WITH_TIMEOUT(client->received, push("a.txt", "one\n") + push("d.txt", "dee\n"), kTimeout);
        }
        QCOMPARE(server.log().count("Not pushing big.txt: its return would take 70001 bytes, more than the 65535 a "
                                    "client can send back\n"),
                 1);
        QCOMPARE(server.log().count("Not pushing c.txt: its owner can't write it (mode 0444), so a return could "
                                    "not replace it\n"),
                 1);
        QCOMPARE(permissionBits(file("c.txt")), mode_t(0444));
    }

    // The folder is a live queue: files that appear while a client is connected
    // are pushed to it without a reconnect, in name order, once it has returned
    // what it had; conflict files that appear are not.
    void filesThatAppearArePushed()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        RawClient client(server.port());
        client.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(client.received, push("a.txt", "one\n"), kTimeout);

        // Moved in from elsewhere on the same file system, as a finished file is: written
        // a while ago, so that however slowly the test runs, both are settled at once.
        const auto moveIn = [&](const QString &name, const QByteArray &contents) {
            writeFile(m_dir.filePath(name), contents);
            QFile written(m_dir.filePath(name));
            QVERIFY(written.open(QIODevice::ReadWrite));
            QVERIFY(
                written.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-60), QFileDevice::FileModificationTime));
            QVERIFY(
                ::rename(QFile::encodeName(m_dir.filePath(name)).constData(), QFile::encodeName(file(name)).constData())
                == 0);
        };
        writeFile(file("a.txt.conflict-20261216T051500Z-127.0.0.1-40000"), "kept beside\n");
        moveIn("c.txt", "see\n");
        moveIn("b.txt", "bee\n");
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Pushed a.txt"), kTimeout);
        QTest::qWait(300);                                 // the server lists the folder again meanwhile
        QCOMPARE(client.received, push("a.txt", "one\n")); // one at a time
        client.socket.write(fileReturn("a.txt", "one\n"));
        QTRY_COMPARE_WITH_TIMEOUT(client.received, push("a.txt", "one\n") + push("b.txt", "bee\n"), kTimeout);
        client.socket.write(fileReturn("b.txt", "bee\n"));
        const QByteArray three = push("a.txt", "one\n") + push("b.txt", "bee\n") + push("c.txt", "see\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, three, kTimeout);
        client.socket.write(fileReturn("c.txt", "see\n"));
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Every file pushed on this connection is back"), kTimeout);

        // Idle now: a file written into the folder comes once it is left alone.
        writeFile(file("0.txt"), "zero\n");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, three + push("0.txt", "zero\n"), kTimeout);
        QVERIFY(!client.received.contains("conflict"));
    }

    // The folder is the one given at the start: renamed and replaced by a link to
    // another while serving, it is still the one read and written, and the other is
    // never touched; removed, it serves nothing more, with a line.
    void swappedFolderIsNotFollowed()
    {
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        RawClient client(server.port());
        client.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(client.received, push("a.txt", "one\n"), kTimeout);

        const QString moved = m_folder + ".moved";
        const QString other = m_dir.filePath("other");
        QVERIFY(QDir().rename(m_folder, moved));
        QVERIFY(QDir().mkpath(other));
        writeFile(other + "/a.txt", "someone else's\n");
        writeFile(other + "/secret.txt", "not to be served\n");
        QVERIFY(QFile::link(other, m_folder));

        client.socket.write(fileReturn("a.txt", "edited\n"));
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Received a.txt (1 line)"), kTimeout);
        QCOMPARE(readFile(moved + "/a.txt"), QByteArray("edited\n"));
        QCOMPARE(readFile(other + "/a.txt"), QByteArray("someone else's\n"));
        // A file that appears in the folder served is pushed; the other's never.
        writeFile(m_dir.filePath("b.txt"), "bee\n");
        QVERIFY(::rename(QFile::encodeName(m_dir.filePath("b.txt")).constData(),
                         QFile::encodeName(moved + "/b.txt").constData())
                == 0);
        QTRY_COMPARE_WITH_TIMEOUT(client.received, push("a.txt", "one\n") + push("b.txt", "bee\n"), kTimeout);
        QCOMPARE(QDir(other).entryList(QDir::Files | QDir::Hidden), (QStringList{"a.txt", "secret.txt"}));

        QVERIFY(QDir(moved).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(
            server.log().contains(" was removed; nothing is served until the server is started again"), kTimeout);
        QVERIFY(!client.received.contains("secret"));
        QFile::remove(m_folder);
    }

    // A client that disconnects while a file is open in its editor returns it on
    // its next connection: the file is not pushed to the user again meanwhile, and
    // the return is taken with the conflict rule of the first push.
    void returnOnTheNextConnection()
    {
        writeFile(file("b.txt"), "bee\n");
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        {
            RawClient first(server.port());
            first.socket.write(kLogin);
            QTRY_COMPARE_WITH_TIMEOUT(first.received, push("a.txt", "one\n"), kTimeout);
            first.socket.disconnectFromHost();
            QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Disconnected"), kTimeout);
        }
        RawClient next(server.port());
        next.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(next.received, push("b.txt", "bee\n"), kTimeout);
        QVERIFY(server.log().contains(
            "1 file is out with \"alice\" since an earlier connection (a.txt): not pushed unless this "
            "connection neither returns nor says it holds it within 30 s\n"));
        next.socket.write(fileReturn("a.txt", "edited while away\n"));
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Received a.txt (1 line)"), kTimeout);
        QVERIFY(server.log().contains("Taking the return of \"a.txt\", pushed to \"alice\" on an earlier "
                                      "connection\n"));
        QCOMPARE(readFile(file("a.txt")), QByteArray("edited while away\n"));
    }

    // A return that can't be stored (here: over the file size limit, as on a full
    // disk) is held in memory and stored once it can be; one held at the stop is
    // tried once more, and what still can't be stored is named in the log.
    void returnThatCantBeStoredIsHeld_data()
    {
        QTest::addColumn<QString>("then");
        QTest::newRow("room again") << "room";
        QTest::newRow("stop with room") << "stop with room";
        QTest::newRow("stop without room") << "stop";
    }
    void returnThatCantBeStoredIsHeld()
    {
        QFETCH(QString, then);
        ServeProcess server;
        server.setChildSetup([] {
            const rlimit small{1000, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &small);
        });
        QVERIFY(server.start(serveArguments()));
        RawClient client(server.port());
        client.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(client.received, push("a.txt", "one\n"), kTimeout);
        const QByteArray edit = QByteArray(2000, 'e') + '\n';
        client.socket.write(fileReturn("a.txt", edit));
        QTRY_VERIFY_WITH_TIMEOUT(
            server.log().contains("Could not replace a.txt: can't write the temporary file: File too large; the "
                                  "return (2001 bytes) is held in memory and stored as soon as it can be"),
            kTimeout);
        QCOMPARE(readFile(file("a.txt")), QByteArray("one\n"));
        QCOMPARE(folderEntries(), QStringList{"a.txt"});

        if (then != "stop") {
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            QCOMPARE(::prlimit(pid_t(server.pid()), RLIMIT_FSIZE, &unlimited, nullptr), 0);
        }
        if (then == "room") {
            QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Stored a held return: Received a.txt (1 line)"), kTimeout);
        } else {
            QVERIFY(server.stop());
            const QByteArray lost = "Not stored, lost as the server stops: the return of a.txt (1 line, 2001 bytes)";
            QCOMPARE(server.log().contains(lost), then == "stop");
            QCOMPARE(server.log().contains("Stored a held return: Received a.txt (1 line)"), then != "stop");
        }
        QCOMPARE(readFile(file("a.txt")), then == "stop" ? QByteArray("one\n") : edit);
        QCOMPARE(folderEntries(), QStringList{"a.txt"});
    }

    // Returns are written off the event loop: while a slow disk syncs one, other
    // clients log in and are served.
    void slowDiskHoldsUpNoOtherClient()
    {
        ServeProcess server;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", QStringLiteral(QUILLBOX_SLOW_FSYNC_PATH));
        environment.insert("QUILLBOX_TEST_FSYNC_DELAY_MS", "1500");
        // Under AddressSanitizer the preloaded library would come before its runtime.
        environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        server.process().setProcessEnvironment(environment);
        QVERIFY(server.start(serveArguments()));
        RawClient writer(server.port());
        writer.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(writer.received, push("a.txt", "one\n"), kTimeout);
        writer.socket.write(fileReturn("a.txt", "slowly\n"));
        QTRY_COMPARE_WITH_TIMEOUT(writer.socket.bytesToWrite(), qint64(0), kTimeout);
        QTest::qWait(100);

        RawClient other(server.port(), QHostAddress("127.0.0.2"));
        other.socket.write(kLogin);
        QTRY_COMPARE_WITH_TIMEOUT(other.received, push("a.txt", "one\n"), kTimeout);
        QVERIFY(!server.log().contains("Received a.txt")); // still syncing
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Received a.txt (1 line)"), kTimeout);
        QCOMPARE(readFile(file("a.txt")), QByteArray("slowly\n"));
    }
};

QTEST_GUILESS_MAIN(TestServeHostile)
#include "test_serve_hostile.moc"
