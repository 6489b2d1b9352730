// Connections that come back by themselves, for an account with the setting on: a
// server that closes the connection (or resets it) is connected to again after 1 s,
// then 2, 4, ... s; a failed try shows no box, only its line; Disconnect stops the
// tries at once; an edit that ended during the drop goes out when the link is back.
// Without the setting, and for a Connect that never got through, nothing is tried.
#include "support/editor_scripts.h"
#include "support/loopback_server.h"
#include "support/session_fixture.h"
#include "support/wait_until.h"

#include "session/editor_run.h"
#include "session/waiting_edits.h"

#include <QtTest>

#include <cerrno>
#include <cstring>

#include <memory>

namespace {

constexpr int kTimeoutMs = 30000;

qb::Account reconnectingAccount(const LoopbackServer &server, const QString &editor = QStringLiteral("/bin/true"))
{
    qb::Account account{"127.0.0.1", server.portText().toUtf8(), "u", "p", QFile::encodeName(editor)};
    account.reconnect = true;
    return account;
}

// The line of a drop, with the pause it announces.
QString droppedLine(const LoopbackServer &server, int seconds = 1)
{
    return QStringLiteral("The connection to 127.0.0.1 port %1 dropped; Quillbox connects again in %2 s, and goes on "
                          "trying, waiting longer each time (up to 60 s), until Disconnect.")
        .arg(server.port())
        .arg(seconds);
}

} // namespace

class TestReconnect : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qputenv("PATH", "/usr/bin:/bin");
        qputenv("LC_ALL", "C");
    }

    // The server closes after the log-in, or resets: Quillbox connects again after
    // a second with the controls still locked, logs in, and says it is back; a reset's
    // box comes once. Disconnect while it waits stops the tries.
    void droppedConnectionComesBack_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("server closes") << false;
        QTest::newRow("server resets") << true;
    }
    void droppedConnectionComesBack()
    {
        QFETCH(bool, reset);
        LoopbackServer server;
        SessionFixture fixture;
        fixture.selected = reconnectingAccount(server);
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kTimeoutMs));
        fixture.selected.reset(); // what is selected later plays no part

        reset ? server.reset() : server.closeConnection();
        QVERIFY(waitUntil([&] { return fixture.log.contains(droppedLine(server)); }, kTimeoutMs));
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QVERIFY(fixture.session->secondsUntilReconnect());
        QVERIFY(waitUntil([&] { return server.connections() == 2; }, kTimeoutMs));
        QVERIFY(server.waitForLogin(kTimeoutMs));
        QCOMPARE(server.received(), QByteArray("u p\nPUSH\n"));
        const QString back = QStringLiteral("Connected again to 127.0.0.1 port %1.").arg(server.port());
        QVERIFY(waitUntil([&] { return fixture.log.contains(back); }));
        QCOMPARE(fixture.log.mid(fixture.log.indexOf(back) - 2, 3),
                 QStringList({"Connected.", "Sending username/password...", back}));
        // The drop is told as spec'd ("Connection closed."), the tries by lines of their own.
        QVERIFY(fixture.log.indexOf("Connection closed.") < fixture.log.indexOf(droppedLine(server)));
        QCOMPARE(fixture.log.count("Trying to connect to 127.0.0.1"), 1);
        QCOMPARE(fixture.errors.size(), reset ? 1 : 0);

        // Dropped again, at once, so the next pause is longer; Disconnect before the
        // next try ends it.
        server.closeConnection();
        QVERIFY(waitUntil([&] { return fixture.log.contains(droppedLine(server, 2)); }, kTimeoutMs));
        fixture.disconnect();
        QCOMPARE(fixture.log.last(),
                 QStringLiteral("No more tries to connect again to 127.0.0.1 port %1.").arg(server.port()));
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QVERIFY(!fixture.session->secondsUntilReconnect());
        QTest::qWait(1500);
        QCOMPARE(server.connections(), 2);
        QCOMPARE(fixture.errors.size(), reset ? 1 : 0);
    }

    // A server that takes every connection and drops it at once must not have Quillbox
    // log in (and log five lines) once a second for ever: a connection that did not
    // last counts as a failed try, so the pauses grow as they do for a refusal, and
    // each line gives the pause it announces.
    void connectionsThatDropAtOnceWaitLongerEachTime()
    {
        LoopbackServer server;
        SessionFixture fixture;
        fixture.selected = reconnectingAccount(server);
        fixture.connectSelected();
        for (const int seconds : {1, 2, 4}) {
            QVERIFY(server.waitForLogin(kTimeoutMs));
            server.closeConnection();
            const QString dropped = droppedLine(server, seconds);
            QVERIFY2(waitUntil([&] { return fixture.log.contains(dropped); }, kTimeoutMs),
                     qPrintable(fixture.log.join('\n')));
            const int connections = server.connections();
            if (seconds < 4)
                QVERIFY(waitUntil([&] { return server.connections() == connections + 1; }, kTimeoutMs));
        }
        QCOMPARE(server.connections(), 3);
        fixture.disconnect();
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
    }

    // While the server is away, each try fails with a line of its own, no box, and a
    // longer pause; when it is back, the next try gets through.
    void failedTriesWaitLongerAndShowNoBox()
    {
        auto server = std::make_unique<LoopbackServer>();
        const quint16 port = server->port();
        SessionFixture fixture;
        fixture.selected = reconnectingAccount(*server);
        fixture.connectSelected();
        QVERIFY(server->waitForLogin(kTimeoutMs));
        server.reset(); // gone: its close drops the connection, and nothing listens
        const QString firstFailure =
            QStringLiteral("Could not connect again to 127.0.0.1 port %1 (%2); next try in 2 s.")
                .arg(port)
                .arg(QString::fromLocal8Bit(std::strerror(ECONNREFUSED)));
        QVERIFY(waitUntil([&] { return fixture.log.contains(firstFailure); }, kTimeoutMs));
        QVERIFY(fixture.errors.isEmpty());
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));

        LoopbackServer back(std::nullopt, port);
        QVERIFY(back.listening());
        QVERIFY(waitUntil([&] { return back.connections() == 1; }, kTimeoutMs));
        QVERIFY(back.waitForLogin(kTimeoutMs));
        QVERIFY(waitUntil(
            [&] { return fixture.log.contains(QStringLiteral("Connected again to 127.0.0.1 port %1.").arg(port)); }));
        QVERIFY(fixture.errors.isEmpty());
        fixture.disconnect();
    }

    // Without the setting, and for a Connect that never got through, nothing is tried.
    void nothingIsTriedWithoutAnEstablishedConnection_data()
    {
        QTest::addColumn<bool>("settingOn");
        QTest::newRow("setting off, server closes") << false;
        QTest::newRow("setting on, nothing listens") << true;
    }
    void nothingIsTriedWithoutAnEstablishedConnection()
    {
        QFETCH(bool, settingOn);
        LoopbackServer server;
        SessionFixture fixture;
        fixture.selected = reconnectingAccount(server);
        if (settingOn) {
            fixture.selected->port = QByteArray::number(unusedPort());
            fixture.connectSelected();
            QTRY_COMPARE_WITH_TIMEOUT(fixture.errors.size(), 1, kTimeoutMs); // spec's stalled state
        } else {
            fixture.selected->reconnect = false;
            fixture.connectSelected();
            QVERIFY(server.waitForLogin(kTimeoutMs));
            server.closeConnection();
            QTRY_COMPARE_WITH_TIMEOUT(fixture.controls(), QStringLiteral("idle"), kTimeoutMs);
        }
        QTest::qWait(1500);
        QCOMPARE(server.connections(), settingOn ? 0 : 1);
        QVERIFY(!fixture.session->secondsUntilReconnect());
        QVERIFY(!fixture.log.join('\n').contains("again"));
    }

    // An edit that ends while the connection is down waits in the outbox and goes out
    // on the connection that comes back, with no step of the user's.
    void editOfTheDropGoesOutWhenBack()
    {
        LoopbackServer server;
        SessionFixture fixture;
        EditorScripts editors(fixture.dir.path());
        fixture.session->useOutbox(QFile::encodeName(fixture.dir.filePath("outbox")));
        fixture.selected = reconnectingAccount(server, editors.waits());
        fixture.connectSelected();
        QVERIFY(server.waitForLogin(kTimeoutMs));
        server.send("SENDING drop.txt 1 x\nbefore\n");
        QVERIFY(waitUntil([&] { return editors.process(1) != 0; }, kTimeoutMs));
        server.closeConnection();
        QVERIFY(waitUntil([&] { return fixture.log.contains(droppedLine(server)); }, kTimeoutMs));
        editors.release(1);
        QVERIFY(editorsEnded());
        QVERIFY(waitUntil([&] { return server.connections() == 2; }, kTimeoutMs));
        QVERIFY(server.waitForReturned("PUT drop.txt 2\nbefore\nadded\n", kTimeoutMs));
        QVERIFY(waitUntil([&] { return fixture.session->edits().waitingEdits()->edits().empty(); }, kTimeoutMs));
        fixture.disconnect();
        QVERIFY(fixture.errors.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestReconnect)
#include "test_reconnect.moc"
