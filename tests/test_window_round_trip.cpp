// The window wired to its session: the toolbar and the account list drive the
// connection, the session's lines land in the window's log, its controls follow the
// session, and closing the window leaves open editors alone. The session's behaviour
// in detail is tested on the session itself.
#include "support/account_file_builder.h"
#include "support/editor_scripts.h"
#include "support/file_helpers.h"
#include "support/loopback_server.h"
#include "support/wait_until.h"
#include "support/window_fixture.h"

#include "gui/account_list_view.h"
#include "gui/status_line.h"
#include "session/client_session.h"
#include "session/temp_file_names.h"
#include "session/editor_run.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <csignal>

namespace {

constexpr int kNetworkTimeoutMs = 30000;

const QStringList kConnectedLog = {QStringLiteral("Trying to connect to 127.0.0.1"), QStringLiteral("Connected."),
                                   QStringLiteral("Sending username/password...")};
const QStringList kUserDisconnectLog = {QStringLiteral("Trying to disconnect..."),
                                        QStringLiteral("Connection closed.")};
const QByteArray kLogin = "someone replacemenowok\nPUSH\n";

} // namespace

class TestWindowRoundTrip : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Nothing the editors see may come from the caller's settings.
        qputenv("PATH", "/usr/bin:/bin");
        qputenv("LC_ALL", "C");
    }

    // Account file, Connect on the toolbar, a pushed file through the editor and back;
    // every line in the window's log; the server's close brings the controls back.
    void roundTripThroughTheWindow()
    {
        WindowFixture fixture;
        LoopbackServer server;
        QVERIFY(server.listening());
        EditorScripts editors(fixture.dir.path());
        fixture.writeAccountFile(accountFileText({{.port = server.portText(), .editor = editors.appends()}}));
        fixture.open();
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));

        fixture.click("connectAction");
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
        QCOMPARE(server.received(), kLogin);

        server.send("SENDING a.txt 2 x\nline1\nline2\n");
        QVERIFY(server.waitForReturned("PUT a.txt 3\nline1\nline2\nadded\n"));
        QVERIFY(editorsEnded());
        const QStringList roundTripLog =
            kConnectedLog + QStringList{"Ready to receive file", "File received.", "Pushing file back."};
        QCOMPARE(fixture.logLines(), roundTripLog);
        QVERIFY(QDir(fixture.paths().tempDirectory).isEmpty());
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));

        server.closeConnection();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.controls(), QStringLiteral("idle"), kNetworkTimeoutMs);
        QCOMPARE(fixture.logLines(), roundTripLog + QStringList{"Connection closed."});
        QVERIFY(fixture.errors.isEmpty());
    }

    // A double click connects the row under the mouse, and nothing in an empty list;
    // while connected the list is disabled and takes no double click; Disconnect on the
    // toolbar brings the controls back to idle.
    void doubleClickConnectsAndControlsFollow()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(accountFileText({}));
        fixture.open();
        QCOMPARE(fixture.list().rowCount(), 0);
        QTest::mouseDClick(fixture.list().viewport(), Qt::LeftButton, {}, QPoint(10, 10));
        QVERIFY(eventLoopAnswers());
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QVERIFY(fixture.logLines().isEmpty());
        fixture.destroy();

        LoopbackServer server;
        QVERIFY(server.listening());
        // The file's first section, selected at the start, sorts below the server's row.
        fixture.writeAccountFile(accountFileText({{.host = "zz.invalid", .port = "1"}, {.port = server.portText()}}));
        fixture.open();
        qb::AccountListView &list = fixture.list();
        QCOMPARE(fixture.captions(), QStringList({"127.0.0.1", "zz.invalid"}));
        QCOMPARE(qb::AccountListView::caption(list.selectedRow()), QStringLiteral("zz.invalid"));

        QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.row(0)).center());
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QVERIFY(!list.isEnabled());
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
        QCOMPARE(server.received(), kLogin);
        QCOMPARE(fixture.logLines(), kConnectedLog);

        QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.row(1)).center());
        QVERIFY(eventLoopAnswers());
        QCOMPARE(qb::AccountListView::caption(list.selectedRow()), QStringLiteral("127.0.0.1"));
        QCOMPARE(fixture.logLines(), kConnectedLog);
        QCOMPARE(server.connections(), 1);

        fixture.click("disconnectAction");
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QCOMPARE(fixture.logLines(), kConnectedLog + kUserDisconnectLog);
        QTRY_VERIFY_WITH_TIMEOUT(server.clientClosed(), kNetworkTimeoutMs);
        QVERIFY(fixture.errors.isEmpty());
    }

    // Closing the window while files are open in an editor asks first, naming them:
    // No keeps the window open and connected. Yes saves the accounts and closes the
    // connection, but neither waits for nor ends an open editor: it runs on and its
    // file stays.
    void closingWithAnEditorOpenAsksFirst()
    {
        WindowFixture fixture;
        LoopbackServer server;
        QVERIFY(server.listening());
        EditorScripts editors(fixture.dir.path());
        const QString editor = editors.waits();
        fixture.writeAccountFile(accountFileText({{.port = server.portText(), .editor = editor}}));
        fixture.open();
        QVERIFY(fixture.window->close()); // nothing open: no question
        QVERIFY(fixture.questions.isEmpty());
        fixture.destroy();
        fixture.open();
        fixture.click("connectAction");
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
        server.send("SENDING open.txt 1 x\nstill here\n");
        QVERIFY(waitUntil([&] { return editors.process(1) != 0; }));
        server.send("SENDING second.txt 1 x\ntoo\n");
        QVERIFY(waitUntil([&] { return editors.process(2) != 0; }));

        QVERIFY(!fixture.window->close());
        QCOMPARE(
            fixture.questions,
            QStringList{"These files are still open in an editor, or waiting for one:\n\nopen.txt\nsecond.txt\n\n"
                        "If Quillbox quits now, their editors stay open; what is saved in them is found when "
                        "Quillbox starts again, and goes out on the next connection of its account. Quit anyway?"});
        QVERIFY(fixture.window->isVisible());
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QVERIFY(!server.clientClosed());

        fixture.answerYes = true;
        QVERIFY(fixture.window->close());
        fixture.destroy();
        QVERIFY(waitUntil([&] { return server.clientClosed(); }));
        QVERIFY(fixture.accountFileContents().contains("editor=" + QFile::encodeName(editor)));
        QTest::qWait(50);
        QCOMPARE(editorRunsGoing(), 2);
        QCOMPARE(::kill(editors.process(1), 0), 0);
        const QString path = QDir(fixture.paths().tempDirectory).filePath(qb::TempFileNamer::fileName(1));
        QCOMPARE(readFile(path), QByteArray("still here\n"));

        // Only an editor still running adds its line once released.
        editors.release(1);
        editors.release(2);
        QVERIFY(editorsEnded());
        QCOMPARE(readFile(path), QByteArray("still here\nadded\n"));
        QVERIFY(server.returned().isEmpty());
        QVERIFY(fixture.errors.isEmpty());
    }

    // The status bar while connected: a large file's lines as they come in, sent in
    // pieces with pauses between them; then the files open in an editor, by name.
    // None of it goes to the log.
    void statusBarShowsProgressAndOpenFiles()
    {
        WindowFixture fixture;
        LoopbackServer server;
        QVERIFY(server.listening());
        EditorScripts editors(fixture.dir.path());
        fixture.writeAccountFile(accountFileText({{.port = server.portText(), .editor = editors.waits()}}));
        qb::MainWindow &window = fixture.open();
        auto *status = window.findChild<qb::StatusLine *>(QStringLiteral("statusLine"));
        QVERIFY(status);
        const auto statusIs = [status](const QString &text) {
            return waitUntil([&] { return status->text() == text; }, kNetworkTimeoutMs) ? QString() : status->text();
        };
        QCOMPARE(status->text(), QString());
        fixture.click("connectAction");
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
        QCOMPARE(statusIs("No file open in an editor"), QString());

        // 100,000 lines of 60 bytes; each piece ends inside a line.
        constexpr int kLines = 100'000;
        QByteArray body;
        for (int line = 0; line < kLines; ++line)
            body += QByteArray::number(line).rightJustified(59, '.') + '\n';
        const qsizetype lineSize = 60;
        server.send("SENDING big.txt " + QByteArray::number(kLines) + " x\n" + body.left(40'000 * lineSize + 7));
        QCOMPARE(statusIs("Receiving big.txt: 40000 of 100000 lines"), QString());
        server.send(body.mid(40'000 * lineSize + 7, 30'000 * lineSize));
        QCOMPARE(statusIs("Receiving big.txt: 70000 of 100000 lines"), QString());
        server.send(body.mid(70'000 * lineSize + 7));
        QCOMPARE(statusIs("1 file open in an editor: big.txt"), QString());
        server.send("SENDING a.txt 1 x\nA\n");
        QCOMPARE(statusIs("2 files open in an editor: big.txt, a.txt"), QString());
        const QStringList receivedLog{"Ready to receive file", "File received.",
                                      "The file big.txt is too long to be sent back (more than 65535 bytes); an "
                                      "edit of it is sent only if it is at most 65535 bytes, its final LF included",
                                      "Ready to receive file", "File received."};
        QCOMPARE(fixture.logLines(), kConnectedLog + receivedLog);

        // The edit of big.txt, too long to go back, waits in the outbox; that comes first.
        editors.release(1);
        const QString waiting = QStringLiteral("1 edit waiting for someone@127.0.0.1:%1: big.txt").arg(server.port());
        QCOMPARE(statusIs(waiting + "; 1 file open in an editor: a.txt"), QString());
        editors.release(2);
        QVERIFY(server.waitForReturned("PUT a.txt 2\nA\nadded\n"));
        QCOMPARE(statusIs(waiting + "; No file open in an editor"), QString());
        fixture.click("disconnectAction");
        QCOMPARE(statusIs(waiting), QString());
        QVERIFY(fixture.errors.isEmpty());
    }

    // Files beyond the editors that may run at once wait for one, and the status bar
    // counts them apart from the files open in an editor.
    void statusBarCountsFilesWaitingForAnEditor()
    {
        WindowFixture fixture;
        LoopbackServer server;
        QVERIFY(server.listening());
        EditorScripts editors(fixture.dir.path());
        fixture.writeAccountFile(accountFileText({{.port = server.portText(), .editor = editors.waits()}}));
        qb::MainWindow &window = fixture.open();
        auto *status = window.findChild<qb::StatusLine *>(QStringLiteral("statusLine"));
        QVERIFY(status);
        const auto statusIs = [status](const QString &text) {
            return waitUntil([&] { return status->toolTip() == text; }, kNetworkTimeoutMs) ? QString()
                                                                                           : status->toolTip();
        };
        fixture.click("connectAction");
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));

        constexpr int kFiles = qb::ClientSession::kMaxRunningEditors + 2;
        QByteArray pushes;
        for (int file = 1; file <= kFiles; ++file)
            pushes += "SENDING f" + QByteArray::number(file) + ".txt 1 x\nline\n";
        server.send(pushes);
        const QString firstTen = QStringLiteral("f1.txt, f2.txt, f3.txt, f4.txt, f5.txt, f6.txt, f7.txt, f8.txt, "
                                                "f9.txt, f10.txt");
        QCOMPARE(statusIs("16 files open in an editor, 2 waiting for one: " + firstTen + ", and 8 more"), QString());
        QVERIFY(waitUntil([&] { return editors.process(qb::ClientSession::kMaxRunningEditors) != 0; }));

        editors.release(1);
        QVERIFY(server.waitForReturned("PUT f1.txt 2\nline\nadded\n"));
        QCOMPARE(statusIs("16 files open in an editor, 1 waiting for one: f2.txt, f3.txt, f4.txt, f5.txt, f6.txt, "
                          "f7.txt, f8.txt, f9.txt, f10.txt, f11.txt, and 7 more"),
                 QString());
        editors.releaseAllAndWait();
        QCOMPARE(statusIs("No file open in an editor"), QString());
        QVERIFY(fixture.errors.isEmpty());
    }
};

QTEST_MAIN(TestWindowRoundTrip)
#include "test_window_round_trip.moc"
