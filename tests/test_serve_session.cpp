// The server's session core against real files in a temporary folder: log-in,
// pushes, returns, and clients that misbehave.
#include "protocol/wire_protocol.h"
#include "server/serve_session.h"

#include "support/file_helpers.h"

#include <QtTest>

#include <chrono>
#include <memory>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

using qb::Result;
using qb::serve::PushStream;
using qb::serve::ServedFiles;
using qb::serve::ServeSession;
using qb::serve::SessionAction;
using qb::serve::SessionActions;
using qb::serve::SessionOrigin;
using State = ServeSession::State;

namespace {

// 2026-12-16T05:15:00Z: every session here sees this time, so conflict file names
// are known in advance.
const std::chrono::system_clock::time_point kNow = std::chrono::system_clock::from_time_t(1797398100);
const QByteArray kConflictSuffix = ".conflict-20261216T051500Z-127.0.0.1-40000";

// The sessions' clock: kNow unless a test moves it on.
std::chrono::system_clock::time_point testNow = kNow;

SessionOrigin fixedOrigin()
{
    return {"127.0.0.1-40000", [] { return testNow; }};
}

// rename(2), which, unlike QFile::rename(), replaces the target.
bool renamed(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// What the server shares between its connections: the catalog of served files and
// the files out with each user.
struct Served {
    explicit Served(ServedFiles files, qb::serve::OutLimits limits = {})
        : catalog(std::move(files)),
          out(limits)
    {
        catalog.refresh();
    }
    qb::serve::ServedCatalog catalog;
    qb::serve::OutFiles out;
    quint64 connections = 0;
};

// Drives a session the way the server does and records what it asked for: pushes
// are sent whole at once, returns stored at once. Log-in checks are answered at
// once with `acceptLogin`.
struct Driver {
    explicit Driver(Served &served, bool acceptLogin = true, qb::serve::SessionLimits limits = {})
        : session(served.catalog, served.out, ++served.connections, fixedOrigin(), limits),
          acceptLogin(acceptLogin)
    {
    }

    void feed(QByteArrayView bytes) { apply(session.receive(bytes)); }

    void apply(const SessionActions &actions)
    {
        for (const SessionAction &action : actions) {
            switch (action.kind) {
            case SessionAction::Kind::Push:
                while (!action.push->finished())
                    sent += action.push->next(1 << 20);
                apply(session.pushSent());
                break;
            case SessionAction::Kind::Log:
                logs << action.bytes;
                break;
            case SessionAction::Kind::VerifyLogin:
                logins << action.bytes + '|' + action.secret;
                if (answerLogins)
                    apply(session.loginChecked(acceptLogin));
                break;
            case SessionAction::Kind::RejectLogin:
                rejected = true;
                break;
            case SessionAction::Kind::Store: {
                const qb::serve::StoreOutcome outcome = qb::serve::storeReturn(*action.store);
                logs << outcome.line;
                apply(session.storeDone(qb::serve::answerOf(*action.store, outcome)));
                break;
            }
            case SessionAction::Kind::Send:
                answers << action.bytes;
                break;
            case SessionAction::Kind::RetryPush:
                retries += 1;
                break;
            case SessionAction::Kind::Close:
                closed = true;
                break;
            }
        }
    }

    bool logged(QByteArrayView text) const
    {
        return std::any_of(logs.begin(), logs.end(), [&](const QByteArray &line) { return line.contains(text); });
    }

    ServeSession session;
    bool acceptLogin;
    bool answerLogins = true;
    QByteArray sent;
    QByteArrayList logs;
    QByteArrayList logins;
    QByteArrayList answers; // status lines
    bool rejected = false;
    bool closed = false;
    int retries = 0;
};

const QByteArray kPushA = "SENDING a.txt 2 x\none\ntwo\n";
const QByteArray kPushB = "SENDING b.txt 1 x\nno end\n";
const QByteArray kPushEmpty = "SENDING empty 0 x\n";

} // namespace

class TestServeSession : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_folder;

    std::unique_ptr<Served> m_served;

    ServedFiles folder() const { return ServedFiles::folder(QFile::encodeName(m_folder)); }
    // The folder as one server serves it; each Driver is a connection to it.
    Served &served()
    {
        if (!m_served)
            m_served = std::make_unique<Served>(folder());
        return *m_served;
    }
    QString path(const QString &name) const { return m_folder + "/" + name; }
    // The names out with users, as the server keeps them.
    QByteArrayList outNames()
    {
        QByteArrayList names;
        for (const qb::serve::OutRecord &record : served().out.records())
            names << record.name;
        return names;
    }

    // Files left in the folder, our temporary ones included.
    QStringList entries() const
    {
        return QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    void loginAndPush(Driver &driver)
    {
        driver.feed("alice secret\nPUSH\n");
        QCOMPARE(driver.session.state(), State::Ready);
        QCOMPARE(driver.sent, kPushA);
        driver.sent.clear();
    }

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        m_folder = m_root.path() + "/" + QTest::currentTestFunction() + "-"
            + (QTest::currentDataTag() ? QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_') : QString());
        QVERIFY(QDir().mkpath(m_folder));
        m_served.reset();
        testNow = kNow;
        writeFile(path("a.txt"), "one\ntwo\n");
        writeFile(path("b.txt"), "no end");
        writeFile(path("empty"), "");
    }

    void loginLineSplitsAtTheFirstSpace_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("expected"); // user|password
        QTest::newRow("plain") << QByteArray("alice secret\n") << QByteArray("alice|secret");
        QTest::newRow("spaces in password") << QByteArray("alice a b  c\n") << QByteArray("alice|a b  c");
        QTest::newRow("empty user") << QByteArray(" pw\n") << QByteArray("|pw");
        QTest::newRow("empty password") << QByteArray("alice \n") << QByteArray("alice|");
        QTest::newRow("CR kept") << QByteArray("alice pw\r\n") << QByteArray("alice|pw\r");
    }
    void loginLineSplitsAtTheFirstSpace()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, expected);
        Driver driver(served());
        driver.answerLogins = false;
        driver.feed(line.chopped(1));
        QVERIFY(driver.logins.isEmpty()); // nothing before the LF
        driver.feed("\n");
        QCOMPARE(driver.logins, QByteArrayList{expected});
        QCOMPARE(driver.session.state(), State::CheckingLogin);
        // The logs never hold the password.
        for (const QByteArray &log : driver.logs)
            QVERIFY(!log.contains("secret"));
    }

    // Input that arrives while the log-in is being checked waits for the answer,
    // and after a refusal it is never acted on.
    void inputWaitsForTheLoginCheck_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("accepted") << true;
        QTest::newRow("refused") << false;
    }
    void inputWaitsForTheLoginCheck()
    {
        QFETCH(bool, accept);
        Driver driver(served(), accept);
        driver.answerLogins = false;
        driver.feed("alice secret\nPUSH\n");
        QVERIFY(driver.sent.isEmpty());
        driver.apply(driver.session.loginChecked(accept));
        if (accept) {
            QCOMPARE(driver.sent, kPushA);
            QVERIFY(driver.logged("Logged in as \"alice\""));
        } else {
            QVERIFY(driver.sent.isEmpty());
            QVERIFY(driver.rejected);
            QVERIFY(driver.logged("Log-in refused"));
            QCOMPARE(driver.session.state(), State::Closed);
            driver.feed("PUSH\nPUT a.txt 1\nx\n");
            QVERIFY(driver.sent.isEmpty());
            QCOMPARE(readFile(path("a.txt")), QByteArray("one\ntwo\n"));
        }
    }

    void firstLineWithoutSpaceIsRefused()
    {
        Driver driver(served());
        driver.feed("PUSH\nalice secret\n");
        QVERIFY(driver.logins.isEmpty());
        QVERIFY(driver.rejected);
        QVERIFY(driver.sent.isEmpty());
    }

    // Files go out one at a time in name order; each return replaces its file and
    // lets the next one go.
    void pushesAndReturnsInTurn()
    {
        QVERIFY(QFile::setPermissions(path("a.txt"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        Driver driver(served());
        loginAndPush(driver);
        QCOMPARE(outNames(), QByteArrayList({"a.txt"}));

        driver.feed("PUT a.txt 3\nedited\n\nthird\n");
        QCOMPARE(readFile(path("a.txt")), QByteArray("edited\n\nthird\n"));
        QVERIFY(driver.logged("Received a.txt (3 lines)"));
        QCOMPARE(driver.sent, kPushB);
        struct stat info {};
        QCOMPARE(stat(QFile::encodeName(path("a.txt")).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0640)); // the mode survives the replacement

        driver.sent.clear();
        driver.feed("PUT b.txt 1\nno end\n");
        QCOMPARE(driver.sent, kPushEmpty);
        driver.sent.clear();
        driver.feed("PUT empty 1\n\n");
        QVERIFY(driver.sent.isEmpty());
        QVERIFY(driver.logged("Every file pushed on this connection is back"));
        QCOMPARE(outNames(), QByteArrayList());
        QCOMPARE(entries(), (QStringList{"a.txt", "b.txt", "empty"})); // no temporary files left

        // A second push request is not served again.
        driver.feed("PUSH\n");
        QVERIFY(driver.sent.isEmpty());
        QVERIFY(driver.logged("Ignored a second push request"));
    }

    // The push as the client's own header scan reads it, handed out in pieces of
    // any size; files above the held size are read again as they go out.
    void pushIsReadByTheClientScan_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray() << 0 << QByteArray();
        QTest::newRow("one line") << QByteArray("a\n") << 1 << QByteArray("a\n");
        QTest::newRow("no final LF") << QByteArray("a\nb") << 2 << QByteArray("a\nb\n");
        QTest::newRow("CRs kept") << QByteArray("a\r\nb\r\n") << 2 << QByteArray("a\r\nb\r\n");
        QTest::newRow("empty lines") << QByteArray("\n\n") << 2 << QByteArray("\n\n");
        QTest::newRow("NUL and high bytes") << QByteArray("\0\xff\n", 3) << 1 << QByteArray("\0\xff\n", 3);
        // Larger than what is held, yet returnable: the client drops the CRs.
        const QByteArray crHeavy = (QByteArray(600, '\r') + "line\n").repeated(500) + "last";
        QTest::newRow("streamed") << crHeavy << 501 << crHeavy + '\n';
    }
    void pushIsReadByTheClientScan()
    {
        QFETCH(QByteArray, contents);
        QFETCH(int, count);
        QFETCH(QByteArray, body);
        const QByteArray name(256, 'n'); // the longest name the client keeps whole
        writeFile(path("file"), contents);
        for (const qsizetype piece : {qsizetype(1), qsizetype(4096), qsizetype(1) << 20}) {
            Result<std::shared_ptr<PushStream>> push = PushStream::open(name, QFile::encodeName(path("file")), 65535);
            QVERIFY2(push, push.reason().constData());
            QByteArray message;
            while (!(*push)->finished())
                message += (*push)->next(piece);
            const qb::wire::HeaderScan scan = qb::wire::scanHeader(message);
            QVERIFY(qb::wire::isFilePushHeader(message, scan));
            QCOMPARE(scan.name, name);
            QCOMPARE(scan.count, count);
            QCOMPARE(message.sliced(scan.bodyStart), body);
            QCOMPARE(body.count('\n'), count);
            QVERIFY(!(*push)->changedWhileSent());
            QVERIFY((*push)->snapshot().hash == qb::serve::contentHash(contents));
        }
    }

    // Only a file that can come back is pushed: its owner may write it, and the
    // body the client sends for it unchanged (CRs dropped, an LF added at the end
    // when it lacks one) fits a return.
    void onlyFilesThatCanComeBackArePushed_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("refusal"); // empty: pushed
        const QByteArray full(65534, 'x');
        QTest::newRow("largest return") << full + '\n' << 0644 << QByteArray();
        QTest::newRow("largest without LF") << full << 0644 << QByteArray();
        QTest::newRow("one byte more") << full + 'x' << 0644
                                       << QByteArray("its return would take 65536 bytes, more than the 65535 a "
                                                     "client can send back");
        QTest::newRow("CRs do not count")
            << QByteArray(full + '\n').replace("xx", "x\r") + QByteArray(9000, '\r') << 0600 << QByteArray();
        QTest::newRow("read-only") << QByteArray("a\n") << 0444
                                   << QByteArray("its owner can't write it (mode 0444), so a return could not "
                                                 "replace it");
        QTest::newRow("owner can't write") << QByteArray("a\n") << 0466
                                           << QByteArray("its owner can't write it (mode 0466), so a return could "
                                                         "not replace it");
    }
    void onlyFilesThatCanComeBackArePushed()
    {
        QFETCH(QByteArray, contents);
        QFETCH(int, mode);
        QFETCH(QByteArray, refusal);
        writeFile(path("file"), contents);
        QCOMPARE(::chmod(QFile::encodeName(path("file")).constData(), mode_t(mode)), 0);
        const Result<std::shared_ptr<PushStream>> push =
            PushStream::open("file", QFile::encodeName(path("file")), 65535);
        QCOMPARE(push.reason(), refusal);
    }

    // A file left out is logged once for all connections, not once for each.
    void fileLeftOutIsLoggedOnce()
    {
        QCOMPARE(::chmod(QFile::encodeName(path("b.txt")).constData(), 0444), 0);
        Driver first(served()), second(served());
        loginAndPush(first);
        loginAndPush(second);
        for (Driver *driver : {&first, &second}) {
            driver->feed("PUT a.txt 2\none\ntwo\n");
            QCOMPARE(driver->sent, kPushEmpty);
        }
        const QByteArray line = "Not pushing b.txt: its owner can't write it (mode 0444), so a return could not "
                                "replace it";
        QVERIFY(first.logs.contains(line));
        QVERIFY(!second.logs.contains(line));
    }

    // A file larger than what is held changes while it goes out: exactly the lines
    // announced go out all the same, and the return is kept beside the file.
    void fileChangedWhileStreamed_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("torn"); // what went out is no one version of the file
        QTest::newRow("lines added") << "grown" << false;
        QTest::newRow("cut short") << "shrunk" << true;
        QTest::newRow("replaced") << "replaced" << true;
        QTest::newRow("same size, other bytes") << "rewritten" << true;
    }
    void fileChangedWhileStreamed()
    {
        QFETCH(QString, change);
        QFETCH(bool, torn);
        const QByteArray original = (QByteArray(1000, '\r') + "line\n").repeated(400);
        writeFile(path("big"), original);
        Result<std::shared_ptr<PushStream>> push = PushStream::open("big", QFile::encodeName(path("big")), 65535);
        QVERIFY2(push, push.reason().constData());
        QByteArray message = (*push)->next(4096);
        message += (*push)->next(4096);
        QByteArray nowOnDisk = original;
        if (change == "grown") {
            nowOnDisk += "more\nlines\n";
        } else if (change == "shrunk") {
            nowOnDisk.truncate(3000); // shorter than what went out already
        } else if (change == "rewritten") {
            nowOnDisk.replace("line", "LINE");
        }
        if (change == "replaced") {
            writeFile(path("other"), nowOnDisk);
            QVERIFY(renamed(path("other"), path("big")));
        } else {
            writeFile(path("big"), nowOnDisk);
        }
        while (!(*push)->finished())
            message += (*push)->next(4096);
        const qb::wire::HeaderScan scan = qb::wire::scanHeader(message);
        QCOMPARE(scan.count, 400);
        QCOMPARE(message.sliced(scan.bodyStart).count('\n'), 400);
        QVERIFY(message.endsWith('\n'));
        QCOMPARE((*push)->changedWhileSent(), torn);

        // Its return goes beside the file, which stays as it is now.
        qb::serve::ReturnToStore job;
        job.name = "big";
        job.path = QFile::encodeName(path("big"));
        job.body = "edit\n";
        job.lines = 1;
        job.pushed = (*push)->snapshot();
        job.stamp = {kNow, "127.0.0.1-40000"};
        const qb::serve::StoreOutcome outcome = qb::serve::storeReturn(job);
        QCOMPARE(outcome.kind, qb::serve::StoreOutcome::Kind::KeptBeside);
        QCOMPARE(readFile(path("big")), nowOnDisk);
        QCOMPARE(readFile(path("big" + QString::fromLatin1(kConflictSuffix))), QByteArray("edit\n"));
    }

    // Returns for names that are not awaited on this connection write nothing;
    // their bodies are skipped whole (even lines that look like commands), and the
    // session goes on.
    void returnsOfOtherNamesAreIgnored_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("parent folder") << QByteArray("../a.txt");
        QTest::newRow("absolute path") << QByteArray("/etc/passwd");
        QTest::newRow("not served") << QByteArray("c.txt");
        QTest::newRow("path inside folder") << QByteArray("./a.txt");
    }
    void returnsOfOtherNamesAreIgnored()
    {
        QFETCH(QByteArray, name);
        writeFile(m_root.path() + "/a.txt", "outside\n");
        Driver driver(served());
        loginAndPush(driver);

        driver.feed("PUT " + name + " 2\nPUT a.txt 1\nhacked\n");
        QVERIFY(driver.logged("Ignored the return of \"" + name + "\""));
        QCOMPARE(driver.session.state(), State::Ready);
        QCOMPARE(readFile(path("a.txt")), QByteArray("one\ntwo\n"));
        QCOMPARE(readFile(m_root.path() + "/a.txt"), QByteArray("outside\n"));
        QCOMPARE(readFile(path("b.txt")), QByteArray("no end"));
        QVERIFY(!QFile::exists(path("c.txt")));
        QVERIFY(!driver.closed);

        // The real return still works.
        driver.feed("PUT a.txt 1\nmine\n");
        QCOMPARE(readFile(path("a.txt")), QByteArray("mine\n"));
    }

    // A return of a served file that is not out with the user (its push forgotten,
    // or lost with the server's state, or a second return of one) is never dropped:
    // it goes beside the file, unless it holds the file's own bytes.
    void returnsNotOutAreKeptBeside_data()
    {
        QTest::addColumn<QByteArray>("input"); // after the log-in and the push of a.txt
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("kept"); // beside it, or empty for nothing
        QTest::newRow("served, not yet pushed") << QByteArray("PUT b.txt 2\nPUT a.txt 1\nhacked\n")
                                                << QByteArray("b.txt") << QByteArray("PUT a.txt 1\nhacked\n");
        QTest::newRow("second return") << QByteArray("PUT a.txt 1\nmine\nPUT a.txt 1\nagain\n") << QByteArray("a.txt")
                                       << QByteArray("again\n");
        QTest::newRow("the file's own bytes") << QByteArray("PUT b.txt 1\nb\n") << QByteArray("b.txt") << QByteArray();
    }
    void returnsNotOutAreKeptBeside()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, kept);
        writeFile(path("b.txt"), "b\n");
        Driver driver(served());
        loginAndPush(driver);
        const QByteArray before = readFile(path(file));

        driver.feed(input);
        QVERIFY(driver.logged("Taking the return of \"" + file + "\", which is not out with \"alice\""));
        QCOMPARE(driver.session.state(), State::Ready);
        const QString conflict = path(file + kConflictSuffix);
        if (kept.isEmpty()) {
            QVERIFY(driver.logged("Received " + file + " (1 line), the same as the file; nothing to write"));
            QVERIFY(!QFile::exists(conflict));
        } else {
            QVERIFY2(driver.logged("Conflict: " + file + " was not out with \"alice\""),
                     driver.logs.join('\n').constData());
            QCOMPARE(readFile(conflict), kept);
        }
        if (file == "b.txt")
            QCOMPARE(readFile(path(file)), before);
    }

    // Input the session can't follow closes the connection; nothing is written and
    // no more than a line's worth of input is ever held.
    void unfollowableInputClosesTheConnection_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("log");
        const QByteArray longLine(200 * 1024, 'x');
        QTest::newRow("long line before log-in") << false << longLine << QByteArray("line longer than 65536");
        QTest::newRow("long line after log-in") << true << longLine << QByteArray("line longer than 65536");
        QTest::newRow("count 2147483647") << true << QByteArray("PUT a.txt 2147483647\nx\n")
                                          << QByteArray("Announced a return of \"a.txt\" with 2147483647");
        QTest::newRow("count of 65536 lines")
            << true << QByteArray("PUT a.txt 65536\n") << QByteArray("more than a return can hold");
        QTest::newRow("count beyond 32 bits")
            << true << QByteArray("PUT a.txt 99999999999\n") << QByteArray("unreadable file return header");
        QTest::newRow("negative count") << true << QByteArray("PUT a.txt -1\n")
                                        << QByteArray("unreadable file return header");
        QTest::newRow("body over 65535 bytes")
            << true << "PUT a.txt 2\n" + QByteArray(70000, 'y') << QByteArray("more than 65535 bytes in the return");
        QTest::newRow("body of lines over 65535 bytes")
            << true << "PUT a.txt 8000\n" + QByteArray(8, 'y').append('\n').repeated(8000)
            << QByteArray("more than 65535 bytes in the return");
        QTest::newRow("ignored return over 65535 bytes")
            << true << "PUT ../x 2\n" + QByteArray(70000, 'y') << QByteArray("more than 65535 bytes");
    }
    void unfollowableInputClosesTheConnection()
    {
        QFETCH(bool, loggedIn);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, log);
        Driver driver(served());
        if (loggedIn)
            loginAndPush(driver);

        // Fed in pieces, as from a socket; the session gives up within a line's worth.
        constexpr qsizetype kPiece = 4096;
        qsizetype fed = 0;
        while (fed < input.size() && !driver.closed) {
            driver.feed(QByteArrayView(input).sliced(fed, qMin(kPiece, input.size() - fed)));
            fed += kPiece;
        }
        QVERIFY(driver.closed);
        QVERIFY(fed <= 64 * 1024 + 2 * kPiece);
        QVERIFY2(driver.logged(log), driver.logs.join('\n').constData());
        QCOMPARE(driver.session.state(), State::Closed);
        QCOMPARE(readFile(path("a.txt")), QByteArray("one\ntwo\n"));
        QCOMPARE(entries(), (QStringList{"a.txt", "b.txt", "empty"}));

        driver.feed("PUT a.txt 1\nlate\n");
        QCOMPARE(readFile(path("a.txt")), QByteArray("one\ntwo\n"));
    }

    void oversizedInputWhileTheLoginIsChecked()
    {
        Driver driver(served());
        driver.answerLogins = false;
        driver.feed("alice secret\n" + QByteArray(70 * 1024, 'z'));
        QVERIFY(driver.closed);
        driver.apply(driver.session.loginChecked(true)); // too late: nothing happens
        QVERIFY(driver.sent.isEmpty());
    }

    void disconnectInTheMiddleOfAReturn()
    {
        Driver driver(served());
        loginAndPush(driver);
        driver.feed("PUT a.txt 3\nnew one\nnew tw");
        driver.apply(driver.session.connectionClosed());
        QVERIFY(driver.logged("Connection closed in the middle of the return of \"a.txt\" (1 of 3 lines)"));
        QCOMPARE(readFile(path("a.txt")), QByteArray("one\ntwo\n"));
        QCOMPARE(entries(), (QStringList{"a.txt", "b.txt", "empty"}));
    }

    // One conversation split at every byte gives the same pushes, logs and file.
    void inputSplitAnywhere()
    {
        const QByteArray conversation = "alice secret\nPUSH\nPUT ../b.txt 1\nPUSH\nPUT a.txt 2\nX\r\n\n"
                                        "PUT b.txt 1\nB\nhello\n";
        QByteArray expectedSent;
        QByteArrayList expectedLogs;
        {
            Driver whole(served());
            whole.feed(conversation);
            expectedSent = whole.sent;
            expectedLogs = whole.logs;
        }
        QCOMPARE(expectedSent, kPushA + kPushB + kPushEmpty);
        QCOMPARE(readFile(path("a.txt")), QByteArray("X\r\n\n"));
        QCOMPARE(readFile(path("b.txt")), QByteArray("B\n"));

        for (qsizetype cut = 1; cut < conversation.size(); ++cut) {
            init();
            Driver driver(served());
            driver.feed(QByteArrayView(conversation).first(cut));
            driver.feed(QByteArrayView(conversation).sliced(cut));
            QCOMPARE(driver.sent, expectedSent);
            QCOMPARE(driver.logs, expectedLogs);
            QCOMPARE(readFile(path("a.txt")), QByteArray("X\r\n\n"));
        }
        init();
        Driver bytewise(served());
        for (char c : conversation)
            bytewise.feed(QByteArrayView(&c, 1));
        QCOMPARE(bytewise.sent, expectedSent);
        QCOMPARE(bytewise.logs, expectedLogs);
    }

    void ignoredLinesAreLoggedUpToALimit()
    {
        Driver driver(served());
        loginAndPush(driver);
        for (int i = 0; i < 30; ++i)
            driver.feed("junk " + QByteArray::number(i) + "\n");
        driver.feed("PUT a.txt 0\n\x01\xff\n");
        QCOMPARE(driver.logs.count(), 3 + 10 + 1); // log-in, push request, pushed, ignored ones
        QVERIFY(driver.logged("Ignored a line of 6 bytes starting \"junk\""));
        QVERIFY(driver.logged("further ignored lines from this client are not logged"));
        QCOMPARE(driver.session.state(), State::Ready);
    }

    // An ignored line shows its first word only, made printable, and its length: a
    // log-in line sent again must not put the password in the log.
    void ignoredLinesShowTheirFirstWordOnly_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("log-in line again")
            << QByteArray("alice S3cretPW!") << QByteArray("a line of 15 bytes starting \"alice\"");
        QTest::newRow("tab ends the word") << QByteArray("x\tsecret") << QByteArray("a line of 8 bytes starting \"x\"");
        QTest::newRow("one byte") << QByteArray("?") << QByteArray("a line of 1 byte starting \"?\"");
        QTest::newRow("empty") << QByteArray() << QByteArray("a line of 0 bytes starting \"\"");
        QTest::newRow("unprintable") << QByteArray("b\xe4\\d\x1b[0m\r", 9)
                                     << QByteArray("a line of 9 bytes starting \"b\\xe4\\\\d\\x1b[0m\"");
        QTest::newRow("long word cut") << QByteArray(100, 'w')
                                       << "a line of 100 bytes starting \"" + QByteArray(32, 'w') + "...\"";
    }
    void ignoredLinesShowTheirFirstWordOnly()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, logged);
        Driver driver(served());
        loginAndPush(driver);
        driver.feed(line + '\n');
        QCOMPARE(driver.logs.last(), "Ignored " + logged);
        QVERIFY(!driver.logs.join().contains("S3cret"));
        QVERIFY(!driver.logs.join().contains("secret"));
    }

    // What a folder serves: regular files with sendable names, nothing else; never
    // the server's own temporary and conflict files.
    void folderListing()
    {
        QVERIFY(QDir().mkpath(path("sub")));
        writeFile(path("sub/inner.txt"), "inner\n");
        writeFile(path("has space"), "x\n");
        writeFile(path(".qbs-Ab12Cd"), "left over\n");
        writeFile(path(".hidden"), "h\n");
        writeFile(path("a.txt.conflict-20261216T051500Z-127.0.0.1-40000"), "kept beside\n");
        writeFile(path("a.txt.conflict-20261216T051500Z-127.0.0.1-40000-2"), "kept beside\n");
        writeFile(path("notes.conflict-list"), "the owner's\n");
        writeFile(m_root.path() + "/outside.txt", "outside\n");
        QVERIFY(QFile::link(m_root.path() + "/outside.txt", path("link.txt")));

        const ServedFiles::Listing listing = folder().list();
        QByteArrayList names;
        for (const qb::serve::ServedFile &file : listing.files)
            names << file.name;
        QCOMPARE(names, (QByteArrayList{".hidden", "a.txt", "b.txt", "empty", "notes.conflict-list"}));
        QCOMPARE(listing.skipped.size(), 2); // the space, the link
        QVERIFY(listing.skipped.contains(
            "Skipped has space: a file name sent to a client can't hold a blank; rename the file to serve it"));
        QVERIFY(listing.skipped.contains("Skipped link.txt: not a regular file (a link or a special file); only "
                                         "regular files are served, so put the file itself in the folder"));
    }

    // A name the client can't carry back says why it can't, and what to do.
    void unsendableNamesSayWhy_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("line");
        const QByteArray rename = "; rename the file to serve it";
        QTest::newRow("tab") << QByteArray("a\tb")
                             << "Skipped a\\x09b: a file name sent to a client can't hold a blank" + rename;
        QTest::newRow("line end") << QByteArray(
            "two\nlines") << "Skipped two\\x0alines: a file name sent to a client can't hold a line end" + rename;
    }
    void unsendableNamesSayWhy()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, line);
        QDir().mkpath(path("only"));
        writeFile(path("only/") + QFile::decodeName(name), "x\n");
        const ServedFiles::Listing listing = ServedFiles::folder(QFile::encodeName(path("only"))).list();
        QCOMPARE(listing.files.size(), 0);
        QCOMPARE(listing.skipped, QByteArrayList{line});
    }

    // Files named on the command line must be regular files with unique, sendable
    // names; the reason names the path given.
    void commandLineFilesRefused_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("same name twice") << QStringList{"a.txt", "other/a.txt"}
                                         << QByteArray("/other/a.txt: another served file has the name a.txt");
        QTest::newRow("blank in the name")
            << QStringList{"two words"}
            << QByteArray("/two words: a file name sent to a client can't hold a blank; rename the file to serve it");
        QTest::newRow("missing") << QStringList{"missing"} << QByteArray("/missing: No such file or directory");
        QTest::newRow("folder") << QStringList{"other"} << QByteArray("/other: not a regular file");
        QTest::newRow("escape and line break in the path")
            << QStringList{"a\x1b[2J\nb"} << QByteArray("/a\\x1b[2J\\x0ab: No such file or directory");
    }
    void commandLineFilesRefused()
    {
        QFETCH(QStringList, names);
        QFETCH(QByteArray, reason);
        QVERIFY(QDir().mkpath(path("other")));
        writeFile(path("other/a.txt"), "other\n");
        writeFile(path("two words"), "x\n");
        QByteArrayList paths;
        for (const QString &name : names)
            paths << QFile::encodeName(path(name));
        const Result<ServedFiles> files = ServedFiles::fromCommandLine(paths);
        QVERIFY(!files);
        QVERIFY2(files.reason().endsWith(reason), files.reason().constData());
    }

    // A link named on the command line is resolved, so a return replaces the real
    // file and the link stays.
    void commandLineLinkIsResolved()
    {
        QVERIFY(QFile::link(path("a.txt"), path("alias.txt")));
        const Result<ServedFiles> files = ServedFiles::fromCommandLine({QFile::encodeName(path("alias.txt"))});
        QVERIFY2(files, files.reason().constData());
        Served served(*files);
        Driver driver(served);
        driver.feed("alice secret\nPUSH\nPUT a.txt 1\nvia link\n");
        QCOMPARE(readFile(path("a.txt")), QByteArray("via link\n"));
        QVERIFY(QFileInfo(path("alias.txt")).isSymLink());
    }

    // A return whose file changed is kept beside it, never over it: the file as it
    // now is stays, the conflict file holds the return byte for byte, and one log
    // line names both. A link planted in the file's place is left alone and not
    // followed.
    void changedFileKeepsTheReturnBeside_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QByteArray>("log");
        const QByteArray changed = "Conflict: a.txt changed since it was pushed on this connection; its return "
                                   "(2 lines) is kept beside it as a.txt"
            + kConflictSuffix;
        const QByteArray gone = "Conflict: a.txt is no longer a regular file since it was pushed on this "
                                "connection; its return (2 lines) is kept beside it as a.txt"
            + kConflictSuffix;
        QTest::newRow("edited in place") << "edited in place" << changed;
        QTest::newRow("replaced by another file") << "replaced" << changed;
        QTest::newRow("removed") << "removed" << gone;
        QTest::newRow("link planted") << "link" << gone;
        QTest::newRow("folder planted") << "folder" << gone;
    }
    void changedFileKeepsTheReturnBeside()
    {
        QFETCH(QString, change);
        QFETCH(QByteArray, log);
        const QString outside = m_root.path() + "/planted-target";
        writeFile(outside, "outside\n");
        QVERIFY(QFile::setPermissions(path("a.txt"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup));
        Driver driver(served());
        loginAndPush(driver);

        QByteArray nowOnDisk = "ONE\nTWO\n";
        if (change == "edited in place") {
            // As a write in the same tick of the file system's clock would leave it:
            // same inode, same size, same time stamp.
            const QByteArray file = QFile::encodeName(path("a.txt"));
            struct stat pushed {};
            QCOMPARE(::stat(file.constData(), &pushed), 0);
            writeFile(path("a.txt"), nowOnDisk);
            const timespec times[2] = {pushed.st_atim, pushed.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, file.constData(), times, 0), 0);
        } else if (change == "replaced") {
            nowOnDisk = "another\n";
            writeFile(path("new"), nowOnDisk);
            QVERIFY(QFile::setPermissions(path("new"),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
            QVERIFY(renamed(path("new"), path("a.txt")));
        } else {
            QVERIFY(QFile::remove(path("a.txt")));
            if (change == "link")
                QVERIFY(QFile::link(outside, path("a.txt")));
            if (change == "folder")
                QVERIFY(QDir().mkdir(path("a.txt")));
        }

        driver.feed("PUT a.txt 2\nmy edit\nhere\n");
        QVERIFY2(driver.logged(log), driver.logs.join('\n').constData());
        const QString conflict = path("a.txt" + QString::fromLatin1(kConflictSuffix));
        QCOMPARE(readFile(conflict), QByteArray("my edit\nhere\n"));
        const bool stillAFile = change == "edited in place" || change == "replaced";
        if (stillAFile)
            QCOMPARE(readFile(path("a.txt")), nowOnDisk);
        // The mode of the file it stands beside, without execute bits.
        QCOMPARE(permissionBits(conflict), mode_t(stillAFile ? (change == "replaced" ? 0604 : 0640) : 0600));
        QCOMPARE(QFileInfo(path("a.txt")).isSymLink(), change == "link");
        QCOMPARE(QFileInfo(path("a.txt")).isDir(), change == "folder");
        QCOMPARE(readFile(outside), QByteArray("outside\n"));
        QCOMPARE(driver.sent, kPushB); // and on to the next file
        QVERIFY(!entries().join(' ').contains(".qbs-"));
    }

    // The same bytes written again (an editor that saves without a change) or a
    // new time stamp alone is no change: the return replaces the file.
    void unchangedBytesAreNoConflict_data()
    {
        QTest::addColumn<QString>("rewrite");
        QTest::newRow("same bytes in place") << "in place";
        QTest::newRow("same bytes as a new file") << "new file";
        QTest::newRow("time stamp only") << "touch";
    }
    void unchangedBytesAreNoConflict()
    {
        QFETCH(QString, rewrite);
        Driver driver(served());
        loginAndPush(driver);
        if (rewrite == "in place") {
            writeFile(path("a.txt"), "one\ntwo\n");
        } else if (rewrite == "new file") {
            writeFile(path("new"), "one\ntwo\n");
            QVERIFY(renamed(path("new"), path("a.txt")));
        } else {
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path("a.txt")).constData(), nullptr, 0), 0);
        }
        driver.feed("PUT a.txt 1\nmine\n");
        QVERIFY2(driver.logged("Received a.txt (1 line)"), driver.logs.join('\n').constData());
        QCOMPARE(readFile(path("a.txt")), QByteArray("mine\n"));
        QCOMPARE(entries(), (QStringList{"a.txt", "b.txt", "empty"}));
    }

    // A return of exactly the bytes pushed holds no edit: nothing is written, and no
    // conflict file is made even when the file changed meanwhile.
    void returnOfThePushedBytesWritesNothing_data()
    {
        QTest::addColumn<bool>("changedMeanwhile");
        QTest::newRow("file as pushed") << false;
        QTest::newRow("file changed meanwhile") << true;
    }
    void returnOfThePushedBytesWritesNothing()
    {
        QFETCH(bool, changedMeanwhile);
        Driver driver(served());
        loginAndPush(driver);
        if (changedMeanwhile)
            writeFile(path("a.txt"), "server edit\n");
        const QByteArray onDisk = readFile(path("a.txt"));
        const QFileInfo before(path("a.txt"));
        driver.feed("PUT a.txt 2\none\ntwo\n");
        QVERIFY2(driver.logged("Received a.txt (2 lines), unchanged; nothing to write"),
                 driver.logs.join('\n').constData());
        QCOMPARE(readFile(path("a.txt")), onDisk);
        QCOMPARE(QFileInfo(path("a.txt")).lastModified(), before.lastModified());
        QCOMPARE(entries(), (QStringList{"a.txt", "b.txt", "empty"}));
        QCOMPARE(driver.sent, kPushB);
    }

    // Three clients are pushed the same file. The first return replaces it; the
    // other two were pushed the old bytes, so each is kept in a file of its own,
    // even from the same peer in the same second. A fourth client, pushed the file
    // after the first return, replaces it in turn: it saw that edit.
    void concurrentReturnsLoseNothing()
    {
        Driver first(served()), second(served()), third(served());
        loginAndPush(first);
        loginAndPush(second);
        loginAndPush(third);
        first.feed("PUT a.txt 1\nfirst\n");
        second.feed("PUT a.txt 1\nsecond\n");
        third.feed("PUT a.txt 1\nthird\n");
        Driver fourth(served());
        fourth.feed("alice secret\nPUSH\n");
        QCOMPARE(fourth.sent, QByteArray("SENDING a.txt 1 x\nfirst\n"));
        fourth.feed("PUT a.txt 2\nfirst\nfourth\n");

        QVERIFY(first.logged("Received a.txt (1 line)"));
        QVERIFY(fourth.logged("Received a.txt (2 lines)"));
        QCOMPARE(readFile(path("a.txt")), QByteArray("first\nfourth\n"));
        const QString conflict = path("a.txt" + QString::fromLatin1(kConflictSuffix));
        QVERIFY2(second.logged("kept beside it as a.txt" + kConflictSuffix), second.logs.join('\n').constData());
        QVERIFY2(third.logged("kept beside it as a.txt" + kConflictSuffix + "-2"), third.logs.join('\n').constData());
        QCOMPARE(readFile(conflict), QByteArray("second\n"));
        QCOMPARE(readFile(conflict + "-2"), QByteArray("third\n"));
        QCOMPARE(entries().size(), 5);
    }

    // A connection closes while its file is out (open in the client's editor): the
    // user's next connection is not pushed that file, and takes its return, with
    // the conflict rule of the first push.
    void returnOnALaterConnection_data()
    {
        QTest::addColumn<bool>("editedMeanwhile");
        QTest::newRow("file as pushed") << false;
        QTest::newRow("file edited on the server") << true;
    }
    void returnOnALaterConnection()
    {
        QFETCH(bool, editedMeanwhile);
        {
            Driver first(served());
            loginAndPush(first);
            first.apply(first.session.connectionClosed());
        }
        if (editedMeanwhile)
            writeFile(path("a.txt"), "server edit\n");
        Driver later(served());
        later.feed("alice secret\nPUSH\n");
        QCOMPARE(later.sent, kPushB);
        QVERIFY(later.logged("1 file is out with \"alice\" since an earlier connection (a.txt): not pushed unless "
                             "this connection neither returns nor says it holds it within 30 s"));

        later.feed("PUT a.txt 1\nedited before the reconnect\n");
        QVERIFY(later.logged("Taking the return of \"a.txt\", pushed to \"alice\" on an earlier connection"));
        if (editedMeanwhile) {
            QVERIFY2(later.logged("Conflict: a.txt changed since it was pushed on an earlier connection; its return "
                                  "(1 line) is kept beside it as a.txt"
                                  + kConflictSuffix),
                     later.logs.join('\n').constData());
            QCOMPARE(readFile(path("a.txt")), QByteArray("server edit\n"));
        } else {
            QVERIFY(later.logged("Received a.txt (1 line)"));
            QCOMPARE(readFile(path("a.txt")), QByteArray("edited before the reconnect\n"));
        }
        // Back once: it is not pushed here.
        later.feed("PUT b.txt 1\nno end\n");
        QCOMPARE(later.sent, kPushB + kPushEmpty);

        // Another user has nothing out: a.txt is pushed to it as usual.
        Driver other(served());
        other.feed("bob secret\nPUSH\n");
        QCOMPARE(other.sent, "SENDING a.txt 1 x\n" + readFile(path("a.txt")));
    }

    // A user who comes back without the edit is not kept from the file: what an
    // earlier connection left out is pushed again 30 s after the log-in unless it
    // came back meanwhile. The old edit, should it come after all, goes beside.
    void leftOutFileIsPushedAgain_data()
    {
        QTest::addColumn<bool>("returnedInTime");
        QTest::newRow("never returned") << false;
        QTest::newRow("returned within 30 s") << true;
    }
    void leftOutFileIsPushedAgain()
    {
        QFETCH(bool, returnedInTime);
        {
            Driver first(served());
            loginAndPush(first);
            first.apply(first.session.connectionClosed());
        }
        Driver later(served());
        later.feed("alice secret\nPUSH\nPUT b.txt 1\nno end\nPUT empty 1\n\n");
        QCOMPARE(later.sent, kPushB + kPushEmpty);
        QCOMPARE(later.session.wakeAt(), kNow + std::chrono::seconds(30));
        later.sent.clear();

        testNow = kNow + std::chrono::seconds(10);
        if (returnedInTime)
            later.feed("PUT a.txt 1\nedited before the reconnect\n");
        testNow = kNow + std::chrono::milliseconds(29'999);
        later.apply(later.session.wake());
        QVERIFY(later.sent.isEmpty());

        testNow = kNow + std::chrono::seconds(30);
        later.apply(later.session.wake());
        if (returnedInTime) {
            QVERIFY(later.sent.isEmpty());
            QCOMPARE(readFile(path("a.txt")), QByteArray("edited before the reconnect\n"));
            return;
        }
        QCOMPARE(later.sent, kPushA);
        QVERIFY(later.logged("Pushed a.txt again (2 lines): out with \"alice\" since an earlier connection"));
        QVERIFY(!later.session.wakeAt());
        // Both edits are kept: the one of this push in the file, the late one beside it.
        later.feed("PUT a.txt 1\nedited after the push again\nPUT a.txt 1\nthe old edit after all\n");
        QCOMPARE(readFile(path("a.txt")), QByteArray("edited after the push again\n"));
        const QStringList kept = QDir(m_folder).entryList({"a.txt.conflict-*"});
        QCOMPARE(kept.size(), 1);
        QCOMPARE(readFile(path(kept.first())), QByteArray("the old edit after all\n"));
    }

    // A client that speaks quillbox/2 is told of every return, by SHA-256 any
    // client can check; one that does not is told nothing.
    void everyReturnIsAnswered_data()
    {
        QTest::addColumn<bool>("quillbox2");
        QTest::addColumn<bool>("ownerEdits");  // a.txt, before the return
        QTest::addColumn<QByteArray>("input"); // after the log-in and the push of a.txt
        QTest::addColumn<QByteArrayList>("answers");
        const QByteArray edited = "68f01b289aedcf28e96fce1f9444365e83b9bfc7e1bf32df20f1f15966835316";
        const QByteArray asPushed = "c3f9c8c283a2b1f2f1896f27a01cbe3cddc0c9d93f752e4639035a0f5b36f6e8";
        const QByteArray x = "73cb3858a687a8494ca3323053016282f3dad39d42cf62ca4e79dda2aac7d9ac";
        QTest::newRow("stored") << true << false << QByteArray("PUT a.txt 1\nedited\n")
                                << QByteArrayList{"STORED a.txt " + edited + '\n'};
        QTest::newRow("the bytes pushed") << true << false << QByteArray("PUT a.txt 2\none\ntwo\n")
                                          << QByteArrayList{"STORED a.txt " + asPushed + '\n'};
        QTest::newRow("changed on the server")
            << true << true << QByteArray("PUT a.txt 1\nedited\n")
            << QByteArrayList{"KEPT a.txt a.txt" + kConflictSuffix + ' ' + edited + " changed\n"};
        QTest::newRow("not out") << true << false << QByteArray("PUT b.txt 1\nx\n")
                                 << QByteArrayList{"KEPT b.txt b.txt" + kConflictSuffix + ' ' + x + " not-out\n"};
        QTest::newRow("not served") << true << false << QByteArray("PUT c.txt 1\nx\nPUT ../a.txt 1\nx\n")
                                    << QByteArrayList{"REFUSED c.txt no file of that name is served\n",
                                                      "REFUSED ../a.txt no file of that name is served\n"};
        QTest::newRow("no lines") << true << false << QByteArray("PUT a.txt 0\n")
                                  << QByteArrayList{"REFUSED a.txt a return has at least one line\n"};
        QTest::newRow("plain protocol") << false << false
                                        << QByteArray("PUT a.txt 1\nedited\nPUT c.txt 1\nx\nPUT b.txt 1\nx\n")
                                        << QByteArrayList{};
    }
    void everyReturnIsAnswered()
    {
        QFETCH(bool, quillbox2);
        QFETCH(bool, ownerEdits);
        QFETCH(QByteArray, input);
        QFETCH(QByteArrayList, answers);
        Driver driver(served());
        if (quillbox2)
            driver.session.useQuillbox2();
        loginAndPush(driver);
        if (ownerEdits)
            writeFile(path("a.txt"), "the owner's edit\n");
        driver.feed(input);
        QCOMPARE(driver.answers, answers);
    }

    // A quillbox/2 client says which files it holds from an earlier connection:
    // they are not pushed again however long the edit takes, and their returns are
    // taken. Names that are not out, and the line on a plain connection, count for
    // nothing.
    void declaredFilesAreNotPushedAgain_data()
    {
        QTest::addColumn<bool>("quillbox2");
        QTest::addColumn<QByteArray>("declaration");
        QTest::addColumn<bool>("pushedAgain");
        QTest::newRow("declared") << true << QByteArray("HOLDING a.txt\n") << false;
        QTest::newRow("declared before the push request") << true << QByteArray("HOLDING a.txt\n") << false;
        QTest::newRow("another name") << true << QByteArray("HOLDING b.txt\nHOLDING a.tx\nHOLDING \n") << true;
        QTest::newRow("plain protocol") << false << QByteArray("HOLDING a.txt\n") << true;
    }
    void declaredFilesAreNotPushedAgain()
    {
        QFETCH(bool, quillbox2);
        QFETCH(QByteArray, declaration);
        QFETCH(bool, pushedAgain);
        {
            Driver first(served());
            loginAndPush(first);
            first.apply(first.session.connectionClosed());
        }
        Driver later(served());
        if (quillbox2)
            later.session.useQuillbox2();
        if (QByteArray(QTest::currentDataTag()).contains("before"))
            later.feed("alice secret\n" + declaration + "PUSH\n");
        else
            later.feed("alice secret\nPUSH\n" + declaration);
        later.feed("PUT b.txt 1\nno end\nPUT empty 1\n\n");
        QCOMPARE(later.sent, kPushB + kPushEmpty);
        later.sent.clear();

        testNow = kNow + std::chrono::hours(1);
        later.apply(later.session.wake());
        QCOMPARE(later.sent, pushedAgain ? kPushA : QByteArray());
        if (!quillbox2)
            QVERIFY(later.logged("Ignored a line of 13 bytes starting \"HOLDING\""));
        if (!pushedAgain) {
            later.feed("PUT a.txt 1\nedited for an hour\n");
            QCOMPARE(readFile(path("a.txt")), QByteArray("edited for an hour\n"));
            QVERIFY(later.logged("Taking the return of \"a.txt\", pushed to \"alice\" on an earlier connection"));
        }
    }

    // The folder is a work queue its users share: a file out with one user waits
    // for the others until it is back (said once per file and user); connections
    // of one user are each pushed every file.
    void workQueueIsShared()
    {
        Driver alice(served());
        loginAndPush(alice);
        Driver bob(served());
        bob.feed("bob secret\nPUSH\n");
        QCOMPARE(bob.sent, kPushB);
        QVERIFY(bob.logged("Not pushing a.txt to \"bob\" yet: it is out with another user"));
        Driver bobAgain(served());
        bobAgain.feed("bob secret\nPUSH\n");
        QCOMPARE(bobAgain.sent, kPushB);
        QVERIFY(!bobAgain.logged("Not pushing a.txt"));
        Driver aliceAgain(served());
        aliceAgain.feed("alice secret\nPUSH\n");
        QCOMPARE(aliceAgain.sent, kPushA);

        bob.feed("PUT b.txt 1\nno end\nPUT empty 1\n\n");
        QCOMPARE(bob.sent, kPushB + kPushEmpty);
        alice.feed("PUT a.txt 1\nalice's\n");
        aliceAgain.apply(aliceAgain.session.connectionClosed()); // left out with alice still
        bob.apply(bob.session.wake());
        QCOMPARE(bob.sent, kPushB + kPushEmpty);
        Driver aliceBack(served()); // with the edit
        aliceBack.feed("alice secret\nPUSH\nPUT a.txt 1\nalice's again\n");
        bob.apply(bob.session.wake());
        QCOMPARE(bob.sent, kPushB + kPushEmpty + "SENDING a.txt 1 x\nalice's\n");
    }

    // --at-once lets a quillbox/2 connection, which reads lines, have several files
    // out; a plain one keeps one, as its client can't tell two pushes in a row apart.
    void severalAtOnceOnlyForQuillbox2_data()
    {
        QTest::addColumn<bool>("quillbox2");
        QTest::newRow("quillbox/2") << true;
        QTest::newRow("plain") << false;
    }
    void severalAtOnceOnlyForQuillbox2()
    {
        QFETCH(bool, quillbox2);
        qb::serve::SessionLimits limits;
        limits.atOnce = 2;
        Driver driver(served(), true, limits);
        if (quillbox2)
            driver.session.useQuillbox2();
        driver.feed("alice secret\nPUSH\n");
        QCOMPARE(driver.sent, quillbox2 ? kPushA + kPushB : kPushA);
        driver.sent.clear();
        driver.feed("PUT a.txt 1\nedited\n");
        QCOMPARE(driver.sent, quillbox2 ? kPushEmpty : kPushB);
    }

    // A connection the server cut off has nothing out: no client of ours breaks the
    // protocol, so there is no edit to wait for.
    void cutOffConnectionLeavesNothingOut()
    {
        {
            Driver first(served());
            loginAndPush(first);
            first.feed(QByteArray(70 * 1024, 'x'));
            QVERIFY(first.closed);
            first.apply(first.session.connectionClosed());
        }
        Driver later(served());
        later.feed("alice secret\nPUSH\n");
        QCOMPARE(later.sent, kPushA);
    }

    // What closed connections leave out is bounded in count and in time; the
    // forgotten ones are logged, and may be pushed again.
    void filesLeftOutAreBounded()
    {
        using Clock = qb::serve::OutFiles::Clock;
        qb::serve::OutFiles out({2, std::chrono::hours(1)});
        const Clock::time_point start = Clock::now();
        const qb::serve::FileSnapshot snapshot;
        for (quint64 connection = 1; connection <= 3; ++connection) {
            const QByteArray name = "f" + QByteArray::number(connection);
            out.pushed("alice", name, "/x/" + name, connection);
            out.pushSent("alice", name, connection, snapshot);
        }
        out.pushed("alice", "cut", "/x/cut", 4); // its push never went out whole
        QVERIFY(out.connectionClosed("alice", "f1", 1, start).isEmpty());
        QVERIFY(out.connectionClosed("alice", "f2", 2, start + std::chrono::minutes(1)).isEmpty());
        QCOMPARE(out.connectionClosed("alice", "f3", 3, start + std::chrono::minutes(2)),
                 QByteArrayList{"No longer waiting for f1 to come back to \"alice\": more than 2 files are out "
                                "with closed connections of this user"});
        QVERIFY(out.connectionClosed("alice", "cut", 4, start).isEmpty());
        QVERIFY(!out.isLeftOut("alice", "f1", start));
        QVERIFY(!out.isLeftOut("alice", "cut", start));
        QVERIFY(out.isLeftOut("alice", "f2", start + std::chrono::minutes(61)));
        QVERIFY(!out.isLeftOut("alice", "f2", start + std::chrono::minutes(62)));
        QVERIFY(!out.isLeftOut("bob", "f3", start));

        out.pushed("alice", "f4", "/x/f4", 5);
        out.pushSent("alice", "f4", 5, snapshot);
        QCOMPARE(out.connectionClosed("alice", "f4", 5, start + std::chrono::minutes(62)),
                 QByteArrayList{"No longer waiting for f2 to come back to \"alice\": its connection closed more "
                                "than 1 hours ago"});
        QCOMPARE(out.count(), 2);
    }

    // Files that appear in the folder are pushed to a waiting connection in the
    // catalog's order; one that is still being written waits until it settles.
    void newFilesArePushedWithoutReconnecting()
    {
        Driver driver(served());
        loginAndPush(driver);
        driver.feed("PUT a.txt 2\none\ntwo\nPUT b.txt 1\nno end\nPUT empty 1\n\n");
        QVERIFY(driver.logged("Every file pushed on this connection is back"));
        driver.sent.clear();

        const auto writeSettled = [&](const QString &name, const QByteArray &contents) {
            writeFile(path(name), contents);
            const timespec past[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path(name)).constData(), past, 0), 0);
        };
        writeSettled("c.txt", "see\n");
        writeSettled("0.txt", "zero\n");
        writeFile(path("fresh.txt"), "being written\n");
        const qb::serve::ServedCatalog::Update update = served().catalog.refresh();
        QVERIFY(update.added);
        QVERIFY(update.refreshIn && *update.refreshIn <= std::chrono::milliseconds(1000));
        driver.apply(driver.session.wake());
        QCOMPARE(driver.sent, QByteArray("SENDING 0.txt 1 x\nzero\n"));
        driver.apply(driver.session.wake()); // one at a time
        driver.feed("PUT 0.txt 1\nzero\n");
        QCOMPARE(driver.sent, QByteArray("SENDING 0.txt 1 x\nzero\nSENDING c.txt 1 x\nsee\n"));
        driver.feed("PUT c.txt 1\nsee\n");
        QVERIFY(!driver.sent.contains("fresh.txt"));

        const auto settled = qb::serve::ServedCatalog::Clock::now() + std::chrono::seconds(2);
        QVERIFY(served().catalog.refresh(settled).added);
        driver.apply(driver.session.wake());
        QVERIFY(driver.sent.endsWith("SENDING fresh.txt 1 x\nbeing written\n"));
    }

    // A conflict file that can't be made (here the whole folder went away) is
    // logged with the step that failed, and the connection goes on.
    void returnThatCanBeKeptNowhereIsLogged()
    {
        Driver driver(served());
        loginAndPush(driver);
        const QString moved = m_folder + "-moved";
        QVERIFY(QDir().rename(m_folder, moved));
        driver.feed("PUT a.txt 1\nnew\n");
        QVERIFY2(driver.logged("Conflict: a.txt is no longer a regular file since it was pushed on this connection, "
                               "and its return (1 line) could not be kept beside it: can't create a temporary "
                               "file beside it: No such file or directory"),
                 driver.logs.join('\n').constData());
        QVERIFY(driver.logged("Not pushing b.txt: No such file or directory"));
        QCOMPARE(QDir(moved).entryList(QDir::Files | QDir::Hidden), (QStringList{"a.txt", "b.txt", "empty"}));
        QCOMPARE(driver.session.state(), State::Ready);
    }

    // The new file keeps the owner and group of the one it replaces.
    // A server run by root writes a user's file, and the edit kept beside it, as
    // that user's, with the file's mode: the owner can read and merge both.
    void returnKeepsTheOwner_data()
    {
        QTest::addColumn<bool>("conflict");
        QTest::newRow("replaced") << false;
        QTest::newRow("kept beside") << true;
    }
    void returnKeepsTheOwner()
    {
        QFETCH(bool, conflict);
        if (geteuid() != 0)
            QSKIP("only root can give a file to another user");
        const QByteArray file = QFile::encodeName(path("a.txt"));
        QCOMPARE(chown(file.constData(), 4321, 4322), 0);
        QCOMPARE(chmod(file.constData(), 0640), 0);
        Driver driver(served());
        loginAndPush(driver);
        if (conflict) {
            writeFile(path("a.txt"), "the owner's edit\n");
            QCOMPARE(chown(file.constData(), 4321, 4322), 0);
        }
        driver.feed("PUT a.txt 1\nnew\n");
        const QByteArray written = QFile::encodeName(path(conflict ? "a.txt" + kConflictSuffix : "a.txt"));
        QCOMPARE(readFile(QFile::decodeName(written)), QByteArray("new\n"));
        struct stat info {};
        QCOMPARE(stat(written.constData(), &info), 0);
        QCOMPARE(info.st_uid, uid_t(4321));
        QCOMPARE(info.st_gid, gid_t(4322));
        QCOMPARE(info.st_mode & 07777, mode_t(0640));
    }

    // A file that went away between the listing and its turn is skipped.
    void vanishedFileIsSkipped()
    {
        Driver driver(served());
        loginAndPush(driver);
        QVERIFY(QFile::remove(path("b.txt")));
        driver.feed("PUT a.txt 1\nx\n");
        QVERIFY(driver.logged("Not pushing b.txt: No such file or directory"));
        QCOMPARE(driver.sent, kPushEmpty);
    }

    // A line of exactly the limit is still read (and ignored); one byte more is not.
    void lineLengthLimitIsExact()
    {
        Driver driver(served());
        loginAndPush(driver);
        driver.feed(QByteArray(64 * 1024, 'x') + '\n');
        QCOMPARE(driver.session.state(), State::Ready);
        driver.feed(QByteArray(64 * 1024 + 1, 'x') + '\n');
        QVERIFY(driver.closed);
    }
};

QTEST_GUILESS_MAIN(TestServeSession)
#include "test_serve_session.moc"
