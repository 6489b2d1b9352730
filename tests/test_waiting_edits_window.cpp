// The outbox as the window shows it: the status bar names the edits that wait,
// connected or not and before any other news; the Waiting edits window (its toolbar
// button and its key) lists them and sends, opens, saves and discards them.
#include "support/account_file_builder.h"
#include "support/editor_scripts.h"
#include "support/file_helpers.h"
#include "support/loopback_server.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"
#include "support/window_fixture.h"

#include "gui/account_list_view.h"
#include "gui/status_line.h"
#include "gui/waiting_edits_window.h"

#include <QCryptographicHash>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QtTest>

namespace {

constexpr int kTimeoutMs = 30000;

// The window's parts, found by name as a user finds them by what they show.
struct WindowParts {
    explicit WindowParts(qb::MainWindow &main)
        : window(main.waitingEditsWindow()),
          list(window ? window->findChild<QTreeWidget *>("waitingEditsList") : nullptr)
    {
    }
    QPushButton *button(const char *name) const { return window->findChild<QPushButton *>(name); }
    QStringList row(int index) const
    {
        QStringList texts;
        for (int column = 0; column < list->columnCount(); ++column)
            texts << list->topLevelItem(index)->text(column);
        return texts;
    }

    qb::WaitingEditsWindow *window;
    QTreeWidget *list;
};

} // namespace

class TestWaitingEditsWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qputenv("PATH", "/usr/bin:/bin");
        qputenv("LC_ALL", "C");
    }

    // An edit that ended after Disconnect: the status bar names it, whole in its tool
    // tip; Ctrl+O opens the list of waiting edits; a copy can be saved; Discard asks
    // first, and No keeps it; the next connection of the account sends it, and it
    // leaves the list and the status bar.
    void editWaitingAfterDisconnect()
    {
        WindowFixture fixture;
        LoopbackServer server;
        EditorScripts editors(fixture.dir.path());
        fixture.writeAccountFile(accountFileText({{.port = server.portText(), .editor = editors.waits()}}));
        qb::MainWindow &window = fixture.open();
        auto *status = window.findChild<qb::StatusLine *>("statusLine");
        const auto statusIs = [status](const QString &text) {
            return waitUntil([&] { return status->toolTip() == text; }, kTimeoutMs) ? QString() : status->toolTip();
        };
        fixture.click("connectAction");
        QVERIFY(server.waitForLogin(kTimeoutMs));
        server.send("SENDING note3.txt 1 x\nhello\n");
        QVERIFY(waitUntil([&] { return editors.process(1) != 0; }, kTimeoutMs));
        fixture.click("disconnectAction");
        const QString account = QStringLiteral("someone@127.0.0.1:%1").arg(server.port());
        QCOMPARE(fixture.logLines().last(),
                 "Still open in an editor: note3.txt; its edit will be sent on the next connection of " + account
                     + ".");
        editors.release(1);
        const QString waiting = "1 edit waiting for " + account + ": note3.txt";
        QCOMPARE(statusIs(waiting), QString());
        QCOMPARE(status->toolTip(), waiting);

        QTest::keyClick(&fixture.list(), Qt::Key_O, Qt::ControlModifier);
        WindowParts parts(window);
        QVERIFY(parts.window && parts.list);
        QVERIFY(parts.window->isVisible());
        QCOMPARE(parts.list->topLevelItemCount(), 1);
        const QStringList row = parts.row(0);
        QCOMPARE(row.at(0), account);
        QCOMPARE(row.at(1), QStringLiteral("note3.txt"));
        QVERIFY2(QRegularExpression("^(\\d{4}-\\d\\d-\\d\\d )?\\d\\d:\\d\\d$").match(row.at(2)).hasMatch(),
                 qPrintable(row.at(2)));
        QCOMPARE(row.at(3), QStringLiteral("Its editor ended while Quillbox was not connected"));
        QVERIFY(!parts.button("sendNowButton")->isEnabled()); // not connected
        QVERIFY(parts.button("openInEditorButton")->isEnabled());

        const QString copy = fixture.dir.filePath("saved/note3.txt");
        QVERIFY(QDir().mkpath(fixture.dir.filePath("saved")));
        QString suggested;
        parts.window->setSavePathQuestion([&](const QString &name) {
            suggested = name;
            return copy;
        });
        QTest::mouseClick(parts.button("saveCopyButton"), Qt::LeftButton);
        QCOMPARE(suggested, QStringLiteral("note3.txt"));
        QCOMPARE(readFile(copy), QByteArray("hello\nadded\n"));

        QTest::mouseClick(parts.button("discardButton"), Qt::LeftButton);
        QCOMPARE(fixture.questions,
                 QStringList{"Discard the edit of note3.txt for " + account
                             + "? It will not be sent, and it can't be brought back."});
        QCOMPARE(parts.list->topLevelItemCount(), 1);

        fixture.click("connectAction");
        QVERIFY(server.waitForReturned("PUT note3.txt 2\nhello\nadded\n"));
        QVERIFY(fixture.logLines().last().startsWith("Sending the edit of note3.txt kept since "));
        QVERIFY(waitUntil([&] { return parts.list->topLevelItemCount() == 0; }, kTimeoutMs));
        QCOMPARE(statusIs("No file open in an editor"), QString());
        QVERIFY(fixture.errors.isEmpty());
    }

    // An edit sent to a server that answers every return (quillbox/2) waits until it
    // says it stored it: the status bar and the list show it meanwhile, with what the
    // server said, and it can be neither sent again nor discarded; its STORED takes
    // it out of both.
    void editSentAndNotAnsweredIsWaiting()
    {
        QSslConfiguration tls = serverConfiguration(selfSignedPair("files.example"));
        tls.setAllowedNextProtocols({"quillbox/2"});
        LoopbackServer server(tls);
        WindowFixture fixture;
        fixture.answerYes = true; // the server's certificate
        fixture.writeAccountFile("[general]\nnum_of_accounts=1\n[account_1]\nhostname=127.0.0.1\nport="
                                 + server.portText().toUtf8()
                                 + "\nuser=someone\npassword=p\neditor=/bin/true\ntls=1\n");
        qb::MainWindow &window = fixture.open();
        auto *status = window.findChild<qb::StatusLine *>("statusLine");
        const auto statusIs = [status](const QString &text) {
            return waitUntil([&] { return status->toolTip() == text; }, kTimeoutMs) ? QString() : status->toolTip();
        };
        fixture.click("connectAction");
        QVERIFY(server.waitForLogin(kTimeoutMs));
        server.send("SENDING note3.txt 1 x\nhello\n");
        QVERIFY(server.waitForReturned("PUT note3.txt 1\nhello\n", kTimeoutMs));
        const QString account = QStringLiteral("someone@127.0.0.1:%1").arg(server.port());
        QCOMPARE(statusIs("1 edit waiting for " + account + ": note3.txt; No file open in an editor"), QString());

        QTest::keyClick(&fixture.list(), Qt::Key_O, Qt::ControlModifier);
        WindowParts parts(window);
        QVERIFY(parts.window && parts.list);
        QCOMPARE(parts.list->topLevelItemCount(), 1);
        QCOMPARE(parts.row(0).at(3), QStringLiteral("Sent: waiting for the server to say it stored it"));
        QVERIFY(!parts.button("sendNowButton")->isEnabled());
        QVERIFY(!parts.button("discardButton")->isEnabled());

        server.send("HELD note3.txt No space left on device\n");
        QVERIFY(waitUntil(
            [&] {
                return parts.list->topLevelItemCount() == 1
                    && parts.row(0).at(3)
                    == QStringLiteral("The server holds it until it can store it (No space left on device)");
            },
            kTimeoutMs));
        server.send("STORED note3.txt " + QCryptographicHash::hash("hello\n", QCryptographicHash::Sha256).toHex()
                    + '\n');
        QVERIFY(waitUntil([&] { return parts.list->topLevelItemCount() == 0; }, kTimeoutMs));
        QCOMPARE(statusIs("No file open in an editor"), QString());
        QCOMPARE(fixture.logLines().mid(fixture.logLines().size() - 2),
                 (QStringList{"The server holds note3.txt until it can store it (No space left on device).",
                              "The server stored note3.txt."}));
        QVERIFY(fixture.errors.isEmpty());
    }

    // An edit too long to be sent can't go out; opened in the editor from the list
    // and made short, it goes with Send now on the open connection. Discard, answered
    // Yes, takes another one out for good.
    void tooLongEditOpenedAgainAndSentNow()
    {
        WindowFixture fixture;
        LoopbackServer server;
        EditorScripts editors(fixture.dir.path());
        const QString shortFlag = fixture.dir.filePath("make-it-short");
        const QString editor = editors.script("bin/shortens-when-told",
                                              "if [ -e '" + QFile::encodeName(shortFlag)
                                                  + "' ]; then printf 'short\\n' > \"$1\"; "
                                                    "else printf 'x\\n' >> \"$1\"; fi\n");
        fixture.writeAccountFile(accountFileText({{.port = server.portText(), .editor = editor}}));
        qb::MainWindow &window = fixture.open();
        fixture.click("connectAction");
        QVERIFY(server.waitForLogin(kTimeoutMs));
        fixture.click("waitingEditsAction");
        WindowParts parts(window);
        QVERIFY(parts.window->isVisible());

        server.send("SENDING long.txt 1 x\n" + QByteArray(70000, 'z') + '\n');
        QVERIFY(waitUntil([&] { return parts.list->topLevelItemCount() == 1; }, kTimeoutMs));
        QVERIFY(editorsEnded());
        QCOMPARE(parts.row(0).at(3), QStringLiteral("Too long to be sent (more than 65535 bytes): save a copy of it"));
        QVERIFY(!parts.button("sendNowButton")->isEnabled());

        writeFile(shortFlag, "");
        QTest::mouseClick(parts.button("openInEditorButton"), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return parts.row(0).at(3).startsWith("Edited again here"); }, kTimeoutMs));
        QVERIFY(editorsEnded());
        QVERIFY(parts.button("sendNowButton")->isEnabled());
        QTest::mouseClick(parts.button("sendNowButton"), Qt::LeftButton);
        QVERIFY(server.waitForReturned("PUT long.txt 1\nshort\n"));
        QVERIFY(waitUntil([&] { return parts.list->topLevelItemCount() == 0; }, kTimeoutMs));

        QFile::remove(shortFlag);
        server.send("SENDING other.txt 1 x\n" + QByteArray(70000, 'z') + '\n');
        QVERIFY(waitUntil([&] { return parts.list->topLevelItemCount() == 1; }, kTimeoutMs));
        QVERIFY(editorsEnded());
        fixture.answerYes = true;
        QTest::mouseClick(parts.button("discardButton"), Qt::LeftButton);
        QCOMPARE(fixture.questions.size(), 1);
        QCOMPARE(parts.list->topLevelItemCount(), 0);
        QStringList left = QDir(fixture.dir.filePath("state/quillbox/outbox")).entryList(QDir::Files);
        QCOMPARE(left, QStringList());
        QCOMPARE(server.returned(), QByteArray("PUT long.txt 1\nshort\n"));
        QVERIFY(fixture.errors.isEmpty());
    }
};

QTEST_MAIN(TestWaitingEditsWindow)
#include "test_waiting_edits_window.moc"
