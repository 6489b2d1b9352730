// The main window as a user meets it: its layout, toolbar, log, close and error box.
#include "gui/account_dialog.h"
#include "gui/account_list_view.h"
#include "gui/activity_log.h"
#include "gui/status_line.h"
#include "gui/toolbar_pictures.h"
#include "platform/password_protection.h"
#include "support/account_file_builder.h"
#include "support/file_helpers.h"
#include "support/loopback_server.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

#include <cerrno>
#include <sys/stat.h>

namespace {

// Looks the splitter up by its object name, which the window must therefore keep. The result is
// null when no child has that name, so both tests that use it check it first.
QSplitter *splitterOf(qb::MainWindow &window)
{
    return window.findChild<QSplitter *>(QStringLiteral("splitter"));
}

} // namespace

// Drives a real main window through a WindowFixture, which collects the texts of error and
// question boxes in lists that a test can compare. A test first writes an account file if it needs
// one, then opens the window, clicks actions by their object names, and reads back the log, the
// status line, the state of the controls and the saved file. Tests that need a peer run a
// LoopbackServer and check the bytes it received. Each test builds its own fixture, so the account
// file has to be in place before the window is opened.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    // Writes no account file, so the row checked further down holds the built-in defaults.
    // Positions and sizes are compared to the pixel, and a change of layout has to be carried over
    // here.
    void startsWithDefaultsAndLayout()
    {
        WindowFixture fixture;
        qb::MainWindow &window = fixture.open();
        // Lets pending show and layout events run, since the geometry read below is only settled
        // after them.
        QCoreApplication::processEvents();

        QCOMPARE(window.windowTitle(), QStringLiteral("Quillbox client"));
        QCOMPARE(window.frameGeometry().topLeft(), QPoint(229, 145));
        QCOMPARE(window.frameGeometry().size(), QSize(507, 393));
        QWidget *band = window.findChild<QWidget *>(QStringLiteral("toolBarBand"));
        QVERIFY(band);
        QCOMPARE(band->height(), 26);
        QCOMPARE(fixture.list().height(), 112);
        QVERIFY(splitterOf(window));
        QCOMPARE(splitterOf(window)->handleWidth(), 5);
        QVERIFY(fixture.log().toPlainText().isEmpty());
        QVERIFY(fixture.log().isReadOnly());
        // The status bar, empty while not connected, takes its height from the log.
        auto *statusLine = window.findChild<qb::StatusLine *>(QStringLiteral("statusLine"));
        QVERIFY(statusLine && statusLine->isVisible());
        QCOMPARE(statusLine->text(), QString());
        const QStatusBar *bar = window.statusBar();
        QCOMPARE(bar->geometry().bottom(), window.rect().bottom());
        // The lower edge of the log, mapped into window coordinates, may touch the top of the
        // status bar but not pass it, so the two don't overlap.
        QVERIFY(fixture.log().mapTo(&window, QPoint(0, fixture.log().height())).y() <= bar->y());
        QVERIFY(fixture.log().height() > 150);
        // A text too long for the bar is cut, whole in the tool tip; the window keeps its size.
        const QString longText = QStringLiteral("Receiving ") + QString(500, u'n') + QStringLiteral(": 1 of 2 lines");
        // More than 500 characters can't fit in a window 507 pixels wide, so the shown text has to
        // end in U+2026, the ellipsis, and measure no wider than the widget. The frame size is
        // compared again because a label that asked for room for its whole text could stretch the
        // window.
        statusLine->setFullText(longText);
        QCoreApplication::processEvents();
        QVERIFY(statusLine->text().endsWith(QChar(0x2026)));
        QVERIFY(statusLine->fontMetrics().horizontalAdvance(statusLine->text()) <= statusLine->width());
        QCOMPARE(statusLine->toolTip(), longText);
        QCOMPARE(window.frameGeometry().size(), QSize(507, 393));
        statusLine->setFullText(QString());

        // One row of defaults, selected.
        QCOMPARE(fixture.list().rowCount(), 1);
        QCOMPARE(fixture.list().selectedCount(), 1);
        const qb::Account row = qb::AccountListView::account(fixture.list().row(0));
        QCOMPARE(row.hostname, QStringLiteral("localhost"));
        QCOMPARE(row.port, QStringLiteral("4006"));
        QCOMPARE(row.user, QStringLiteral("someone"));
        QCOMPARE(row.password, QStringLiteral("replacemenowok"));
        QCOMPARE(row.editor, QStringLiteral("c:\\windows\\notepad.exe"));

        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        // The disabled Disconnect is drawn with its greyed picture.
        const QImage shown =
            fixture.action("disconnectAction")->icon().pixmap(QSize(16, 16), QIcon::Disabled).toImage();
        // Picture 1 is the one for Disconnect, the second button. Both images are brought to one
        // pixel format first, because QImage counts images of different formats as unequal even
        // when they look the same.
        const QImage greyed = qb::greyedPicture(qb::drawToolbarPictures().at(1)).toImage();
        QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32), greyed.convertToFormat(QImage::Format_ARGB32));
        // The window's icon is the application icon that the package installs.
        for (const int size : {16, 32, 48}) {
            // QUILLBOX_DATA_DIR has to be a string literal, since it is joined to the rest of the
            // path at compile time. For size 16 the path ends in /icons/quillbox-16.png.
            const QImage installed(QStringLiteral(QUILLBOX_DATA_DIR "/icons/quillbox-%1.png").arg(size));
            QVERIFY(!installed.isNull());
            const QImage shownIcon = window.windowIcon().pixmap(QSize(size, size)).toImage();
            QCOMPARE(shownIcon.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                     installed.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        }
        QVERIFY(fixture.errors.isEmpty());
    }

    // Compares the toolbar with a table, action by action, so that the order, the place and the
    // hint are all fixed, then clicks About and checks that nothing changed.
    void toolbarButtons()
    {
        WindowFixture fixture;
        qb::MainWindow &window = fixture.open();
        auto *toolBar = window.findChild<QToolBar *>(QStringLiteral("toolBar"));
        QVERIFY(toolBar);

        struct Button {
            const char *action;
            int left;
            const char *hint; // empty for the gaps
        };
        // The left edges add up from the widths before them: a button takes 23 pixels and a gap 8.
        // The first gap thus starts at 2 * 23 = 46, Add at 46 + 8 = 54 and Remove at 54 + 23 = 77.
        // A new action shifts all the values after it, and the count of 11 below has to follow.
        const Button buttons[] = {
            {"connectAction", 0, "Connect to server"},
            {"disconnectAction", 23, "Disconnect from server"},
            {"gapAfterDisconnect", 46, ""},
            {"addAction", 54, "Add entry"},
            {"removeAction", 77, "Remove entry"},
            {"editAction", 100, "Edit entry"},
            {"gapAfterEdit", 123, ""},
            {"aboutAction", 131, "About"},
            {"quitAction", 154, "Quit Quillbox"},
            {"gapAfterQuit", 177, ""},
            {"waitingEditsAction", 185, "Waiting edits"},
        };
        auto *statusLine = window.findChild<qb::StatusLine *>(QStringLiteral("statusLine"));
        // Gives the status line a known text to compare with after each hover. A status tip would
        // appear as a temporary message of the status bar, which hides the ordinary widgets in it
        // while it shows.
        statusLine->setFullText(QStringLiteral("news"));
        QCOMPARE(toolBar->actions().size(), 11);
        for (int i = 0; i < 11; ++i) {
            QAction *action = fixture.action(buttons[i].action);
            QCOMPARE(toolBar->actions().at(i), action);
            QWidget *widget = toolBar->widgetForAction(action);
            QCOMPARE(widget->x(), buttons[i].left);
            // An empty hint marks a gap, for which only the order and the left edge are checked;
            // the tool tip, size, icon and hover checks are for real buttons.
            if (*buttons[i].hint) {
                // The tooltip adds the command's key to the hint.
                QVERIFY2(action->toolTip().startsWith(QString::fromLatin1(buttons[i].hint) + " ("),
                         qPrintable(action->toolTip()));
                auto *button = qobject_cast<QToolButton *>(widget);
                QVERIFY(button);
                QCOMPARE(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
                QCOMPARE(button->size(), QSize(23, 22));
                QVERIFY(!button->icon().isNull());
                // The mouse resting on it shows the hint in the tooltip only: the
                // status bar keeps its own news.
                QEnterEvent enter(QPointF(5, 5), button->mapTo(&window, QPointF(5, 5)),
                                  button->mapToGlobal(QPointF(5, 5)));
                // The event is delivered directly, without moving a real pointer, and has been
                // handled when sendEvent returns, so the checks can follow at once.
                QApplication::sendEvent(button, &enter);
                QCOMPARE(window.statusBar()->currentMessage(), QString());
                QVERIFY(statusLine->isVisible());
                QCOMPARE(statusLine->text(), QStringLiteral("news"));
            }
        }

        // About does nothing at all.
        fixture.click("aboutAction");
        QVERIFY(fixture.log().toPlainText().isEmpty());
        QVERIFY(fixture.errors.isEmpty());
        QVERIFY(window.isVisible());
        QCOMPARE(fixture.list().rowCount(), 1);
        QVERIFY(!fixture.dialog().isVisible());
    }

    // A refused connection leaves the controls locked with nothing going on: the
    // status bar says what to press, the log what to check, and Disconnect frees the
    // controls and the status bar again. A failure that frees the controls itself (an
    // empty host name) leaves the status bar as it was.
    void statusAfterAFailedConnection_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("line"); // %1: the port
        QTest::addColumn<bool>("stalled");
        // The port is chosen only when the test runs, so the expected line keeps %1 in its place.
        // The error text carries the system's own number for a refused connection, 111 on most
        // Linux systems.
        QTest::newRow("refused") << "127.0.0.1" << QStringLiteral("Asynchronous socket error %1.").arg(ECONNREFUSED)
                                 << "The connection to 127.0.0.1 port %1 was refused: nothing listens there. Is the "
                                    "server running, is the port right?"
                                 << true;
        QTest::newRow("no host") << QString() << "No address specified."
                                 << "The account has no host name, so there is nothing to connect to: enter the "
                                    "server's name or address with Edit."
                                 << false;
    }
    void statusAfterAFailedConnection()
    {
        QFETCH(QString, host);
        QFETCH(QString, error);
        QFETCH(QString, line);
        QFETCH(bool, stalled);
        // Nothing may listen on this port, or the connection would not be refused. The same number
        // goes into the account and into the expected log line.
        const quint16 port = unusedPort();
        WindowFixture fixture;
        AccountEntry account;
        account.host = host;
        account.port = QString::number(port);
        fixture.writeAccountFile(accountFileText({account}));
        qb::MainWindow &window = fixture.open();
        auto *statusLine = window.findChild<qb::StatusLine *>(QStringLiteral("statusLine"));

        fixture.click("connectAction");
        QTRY_COMPARE(fixture.errors, QStringList{error});
        // Only the row for the refused connection has a mark for the port. Calling arg() on a text
        // without one would leave it as it is but print a Qt warning.
        const QString explained = line.contains(QLatin1String("%1")) ? line.arg(port) : line;
        QTRY_COMPARE(fixture.logLines().last(), explained);
        QVERIFY(eventLoopAnswers());
        QCOMPARE(fixture.controls(), stalled ? QStringLiteral("locked") : QStringLiteral("idle"));
        // The status bar keeps its own pace: the change may come a moment later.
        QTRY_COMPARE(statusLine->toolTip(),
                     stalled ? QStringLiteral("Not connected: press Disconnect (Ctrl+D) to try again.") : QString());

        // In the row without a host the controls are idle already, so this click must change
        // nothing. In both rows the explanation stays the last line of the log, so disconnecting
        // after a failure adds no line of its own.
        fixture.click("disconnectAction");
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QTRY_COMPARE(statusLine->toolTip(), QString());
        QCOMPARE(fixture.logLines().last(), explained);
    }

    // Reads the menu's actions without popping it up. The ampersand marks the letter that picks an
    // item from the keyboard, so the comparison covers those keys as well as the words.
    void popupMenuItems()
    {
        WindowFixture fixture;
        qb::MainWindow &window = fixture.create();
        auto *menu = window.findChild<QMenu *>(QStringLiteral("accountMenu"));
        QVERIFY(menu);
        QStringList texts;
        for (QAction *item : menu->actions())
            texts << item->text();
        QCOMPARE(texts, QStringList({"&Add", "&Edit", "&Delete"}));
    }

    void logKeepsNewestEntryInView()
    {
        WindowFixture fixture;
        fixture.open();
        qb::ActivityLog &log = fixture.log();
        // One word of 600 letters is wider than the log and has no blank to break at, so it tests
        // wrapping at its hardest.
        const QString longEntry(600, QLatin1Char('w'));
        for (int i = 0; i < 300; ++i)
            log.appendLine(QStringLiteral("entry %1").arg(i));
        log.appendLine(longEntry);
        // The scroll range may be brought up to date only while events are handled, so the bar is
        // read after that.
        QCoreApplication::processEvents();

        const QStringList lines = fixture.logLines();
        QCOMPARE(lines.size(), 301);
        QCOMPARE(lines.first(), QStringLiteral("entry 0"));
        QCOMPARE(lines.last(), longEntry); // wrapped on screen, still one entry
        // The text ends with an empty line below the newest entry, which is in view.
        QVERIFY(log.toPlainText().endsWith(longEntry + QLatin1Char('\n')));
        QScrollBar *bar = log.verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        // A bar with nothing to scroll has value and maximum both 0 and would pass the comparison
        // above. A maximum over 0 shows that the log really had to scroll.
        QVERIFY(bar->maximum() > 0);
    }

    void quitSavesAndCloses()
    {
        WindowFixture fixture;
        qb::MainWindow &window = fixture.open();
        // No account file exists yet, so the one found after the click was written by quitting,
        // and its single account is the default row.
        QVERIFY(!QFile::exists(fixture.paths().accountFile));
        fixture.click("quitAction");
        QVERIFY(!window.isVisible());
        const QByteArray saved = fixture.accountFileContents();
        QVERIFY(saved.contains("num_of_accounts=1"));
        QVERIFY(saved.contains("hostname=localhost"));
        QVERIFY(fixture.errors.isEmpty());
    }

    // Closes the window three times, twice with a file that can't be written and once after it can
    // be again. A failed save has to refuse the close, since the changes would otherwise go with
    // the window.
    void failedSaveKeepsWindowOpen()
    {
        WindowFixture fixture;
        fixture.writeAccountFile("[general]\nnum_of_accounts=1\n[account_1]\nhostname=keep.example\n");
        qb::MainWindow &window = fixture.open();
        const QByteArray file = QFile::encodeName(fixture.paths().accountFile);
        // Takes away the write permission of the file but leaves its folder writable. A save that
        // simply put a new file in its place would succeed here, so the expected error shows that
        // the file's own mode is respected. Permission bits don't hold back root, so the test
        // needs an ordinary user.
        QVERIFY(::chmod(file.constData(), 0444) == 0);

        window.close();
        QVERIFY(window.isVisible());
        const QString expected = QStringLiteral("Unable to write to ") + fixture.paths().accountFile + QLatin1Char('.');
        QCOMPARE(fixture.errors, QStringList{expected});
        // A later close tries again.
        window.close();
        // The second close reports the same error again, so a refused close must not mark the
        // accounts as saved or silence later boxes.
        QCOMPARE(fixture.errors, QStringList({expected, expected}));
        QVERIFY(window.isVisible());
        QVERIFY(fixture.accountFileContents().contains("hostname=keep.example"));

        // With write permission back, the third close goes through, which shows that the earlier
        // failures left nothing behind that blocks it.
        QVERIFY(::chmod(file.constData(), 0600) == 0);
        window.close();
        QVERIFY(!window.isVisible());
    }

    // The file can be written but its folder can't: the close writes it in place.
    void writableFileInReadOnlyFolderCloses()
    {
        WindowFixture fixture;
        // The lines end in CR LF on purpose: the check after the close looks for the new host name
        // between two such line ends, so the save has to keep the file's style.
        fixture.writeAccountFile("[general]\r\nnum_of_accounts=1\r\n[account_1]\r\nhostname=old.example\r\n");
        const QByteArray file = QFile::encodeName(fixture.paths().accountFile);
        const QByteArray folder = QFile::encodeName(fixture.dir.path());
        QCOMPARE(::chmod(file.constData(), 0666), 0);
        qb::MainWindow &window = fixture.open();
        qb::AccountListView &list = fixture.list();
        // A changed caption is saved as the host name, so finding new.example in the file proves
        // that it was written and not merely left alone.
        list.setCaption(list.row(0), QStringLiteral("new.example"));

        // Once the folder is read-only nothing can be created in it, so this subfolder has to
        // exist beforehand.
        QVERIFY(QDir(fixture.dir.path()).mkpath(QStringLiteral("config"))); // the key's, made at the save
        QCOMPARE(::chmod(folder.constData(), 0555), 0);
        window.close();
        // The permission is restored before the checks below, because a failing check returns from
        // the test at once and the temporary folder could then not be emptied.
        QCOMPARE(::chmod(folder.constData(), 0755), 0);
        QVERIFY(fixture.errors.isEmpty());
        QVERIFY(!window.isVisible());
        QVERIFY(fixture.accountFileContents().contains("\r\nhostname=new.example\r\n"));
        QCOMPARE(permissionBits(fixture.paths().accountFile), mode_t(0666));
    }

    // The log-in goes out with the account's bytes as the file holds them, whatever
    // code page wrote them, a leading U+FEFF included.
    void loginSendsTheFilesBytes()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        WindowFixture fixture;
        // EF BB BF is U+FEFF in UTF-8, while FC and E4 are single Latin-1 bytes that are not valid
        // UTF-8 where they stand. Reading the file as UTF-8 text and encoding it again would
        // change them. In the literals the letter after each escaped byte must not be a hex digit,
        // or the compiler would take it into the escape; j, r and s are not.
        fixture.writeAccountFile("[general]\r\nnum_of_accounts=1\r\n[account_1]\r\nhostname=127.0.0.1\r\nport="
                                 + server.portText().toUtf8()
                                 + "\r\nuser=\xEF\xBB\xBFj\xFCrgen\r\npassword=p\xE4ss\r\n");
        fixture.open();
        fixture.click("connectAction");
        QVERIFY(server.waitForLogin(30000));
        QCOMPARE(server.received(), QByteArray("\xEF\xBB\xBFj\xFCrgen p\xE4ss\nPUSH\n"));
        QVERIFY(fixture.errors.isEmpty());
    }

    // Passwords saved under another key: one line each at start, an error box and
    // nothing sent at Connect, and the values written back as they were at the close.
    void passwordsUnderAnotherKey()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        WindowFixture fixture;
        // A key file in another folder plays the other user's key: the values protected with it
        // are well formed, but the window's own key can't open them.
        const qb::PasswordProtection otherKey(fixture.dir.filePath(QStringLiteral("other/quillbox/key")));
        AccountEntry carol;
        carol.host = QStringLiteral("127.0.0.1");
        carol.port = server.portText();
        carol.user = QStringLiteral("carol");
        carol.password = QString::fromLatin1(otherKey.protect("her secret"));
        AccountEntry dave = carol;
        dave.host = QStringLiteral("b.example");
        dave.user = QStringLiteral("dave");
        dave.password = QString::fromLatin1(otherKey.protect("his secret"));
        AccountEntry plain = carol;
        plain.host = QStringLiteral("c.example");
        // Begins like a protected value but isn't one, so it has to be taken as the password
        // itself. That is why three accounts give only two lines in the log at the start.
        plain.password = QStringLiteral("qbx1:typed by hand");
        fixture.writeAccountFile(accountFileText({carol, dave, plain}));
        const QByteArray before = fixture.accountFileContents();
        qb::MainWindow &window = fixture.open();

        QCOMPARE(fixture.logLines(),
                 QStringList({"The password of user \"carol\" on \"127.0.0.1\" could not be read with this user's "
                              "key and is kept as stored.",
                              "The password of user \"dave\" on \"b.example\" could not be read with this user's "
                              "key and is kept as stored."}));

        fixture.click("connectAction");
        QCOMPARE(fixture.errors,
                 QStringList{"The password of user \"carol\" on \"127.0.0.1\" could not be read with this user's key "
                             "(it was saved by another user, or before the key changed), so nothing was sent. Type "
                             "it again with Edit."});
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QCOMPARE(fixture.logLines().size(), 2);
        // Gives a connection started by mistake time to reach the server; without the wait, a
        // count of 0 would prove little.
        QTest::qWait(200);
        QCOMPARE(server.connections(), 0);

        QVERIFY(window.close());
        const QByteArray after = fixture.accountFileContents();
        // Everything before the third account has to come back byte for byte, with the two
        // unreadable passwords in their stored form. The third section is left out of the
        // comparison because its password is protected during the close and so changes.
        const qsizetype third = before.indexOf("[account_3]");
        QCOMPARE(after.left(third), before.left(third));
        // Text that only looks protected is a password: protected at the close.
        QVERIFY(!after.contains("typed by hand"));
        QCOMPARE(fixture.errors.size(), 1);
    }

    // A TLS server met for the first time is asked about in the window's question
    // box: No sends nothing and frees the controls; Yes logs in and is remembered in
    // the user's configuration folder. A changed certificate reaches the error box.
    void tlsServerAskedInTheWindowsBox()
    {
        const PemPair pair = selfSignedPair("files.example");
        LoopbackServer server(serverConfiguration(pair));
        QVERIFY(server.listening());
        WindowFixture fixture;
        fixture.writeAccountFile("[general]\nnum_of_accounts=1\n[account_1]\nhostname=127.0.0.1\nport="
                                 + server.portText().toUtf8() + "\nuser=u\npassword=p\neditor=/bin/true\ntls=1\n");
        fixture.open();

        fixture.click("connectAction");
        QTRY_COMPARE_WITH_TIMEOUT(fixture.questions.size(), 1, 30000);
        // Looks for the first 23 characters of the fingerprint with a line end right after them,
        // since the question box does not show the whole fingerprint on one line.
        QVERIFY2(fixture.questions[0].contains(fingerprintOf(pair).left(23) + '\n'), qPrintable(fixture.questions[0]));
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        // Bytes sent despite the No would need a moment to arrive, so the server is looked at only
        // after a pause.
        QTest::qWait(100);
        QCOMPARE(server.received(), QByteArray());

        // From here on questions are answered Yes. The count of 2 below shows that the earlier No
        // was not remembered: the same server is asked about again.
        fixture.answerYes = true;
        fixture.click("connectAction");
        QVERIFY(server.waitForLogin(30000));
        QCOMPARE(server.received(), QByteArray("u p\nPUSH\n"));
        QCOMPARE(fixture.questions.size(), 2);
        QVERIFY(fixture.logLines().contains("The connection is encrypted (TLS 1.3); server certificate SHA-256 "
                                            + fingerprintOf(pair).left(23) + "..., accepted now"));
        const QString known = fixture.dir.filePath(QStringLiteral("config/quillbox/known_servers"));
        // Compares the whole file, so it holds exactly one line with the host, the port and the
        // full fingerprint, not the shortened one from the log.
        QCOMPARE(readFile(known), "127.0.0.1 " + server.portText().toUtf8() + ' ' + fingerprintOf(pair) + '\n');
        fixture.click("disconnectAction");

        // The server keeps its certificate and the remembered fingerprint is swapped instead,
        // which looks the same to the window as a changed certificate. Questions would still be
        // answered Yes, so the unchanged count of 2 shows that this case is not offered for
        // acceptance at all.
        writeFile(known, "127.0.0.1 " + server.portText().toUtf8() + ' ' + fingerprintOf(selfSignedPair("x")) + '\n');
        fixture.click("connectAction");
        QTRY_COMPARE_WITH_TIMEOUT(fixture.errors.size(), 1, 30000);
        QVERIFY2(fixture.errors[0].contains("presented another certificate"), qPrintable(fixture.errors[0]));
        QCOMPARE(fixture.questions.size(), 2);
    }

    // A damaged key file neither keeps the window open nor loses the values saved
    // with it: they are kept, and the file is set aside for a new key.
    void damagedKeyFile()
    {
        WindowFixture fixture;
        const QString keyFile = fixture.paths().passwordKeyFile;
        // Uses the very path from which the window takes its key, so the password protected here
        // could be read if the file were left alone.
        const qb::PasswordProtection original(keyFile);
        AccountEntry saved;
        saved.password = QString::fromLatin1(original.protect("secret"));
        AccountEntry fresh;
        fresh.host = QStringLiteral("new.example");
        fixture.writeAccountFile(accountFileText({saved, fresh}));
        const QByteArray originalKey = readFile(keyFile);
        // Seven bytes stand where 32 are needed, so the file is rejected for its content although
        // it can be read.
        writeFile(keyFile, "damaged");

        qb::MainWindow &window = fixture.open();
        const QStringList lines = fixture.logLines();
        // One line is for the key file and one for the password that can't be opened without it;
        // the second account adds none.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0),
                 "The password key file " + keyFile
                     + " can't be used (it does not hold a 32-byte key): "
                       "passwords saved with it are kept as stored, and it is kept as "
                     + keyFile + ".damaged-... when a new key takes its place.");
        QVERIFY(lines.at(1).startsWith(QStringLiteral("The password of user \"someone\" on \"127.0.0.1\"")));

        QVERIFY(window.close());
        QVERIFY(fixture.errors.isEmpty());
        QVERIFY(fixture.accountFileContents().contains("password=" + saved.password.toUtf8() + "\n"));
        // The end of the new name varies, so the file is found by pattern. Exactly one match means
        // that the damaged key was set aside once and not overwritten.
        const QStringList aside = QFileInfo(keyFile).dir().entryList({"key.damaged-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        // The right key back, the password reads again.
        writeFile(keyFile, originalKey);
        // The key has to be back before the new window is made, because stored passwords are read
        // as it starts. The password now comes from the file the first window saved, so this also
        // proves that the stored value survived that close.
        fixture.destroy();
        fixture.create();
        QCOMPARE(qb::AccountListView::password(fixture.list().row(0)), QStringLiteral("secret"));
    }

    // The selected row stays visibly selected wherever the keyboard is, and while a
    // connection locks the list and after it: the user sees which account Connect uses.
    void selectedRowStaysVisible()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        WindowFixture fixture;
        AccountEntry near;
        near.port = server.portText();
        AccountEntry far;
        far.host = QStringLiteral("zulu.example");
        fixture.writeAccountFile(accountFileText({near, far}));
        qb::MainWindow &window = fixture.open();
        window.activateWindow();
        // Styles may paint a selection differently in an inactive window, so the first measurement
        // waits until this one is active.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        qb::AccountListView &list = fixture.list();
        list.setFocus();
        // The colour in the middle of the Port column of a row, and of the list's ground.
        const auto shade = [&](int rowIndex) {
            // Takes a fresh picture at each call, so the colours are those really painted in the
            // present state and not those a palette promises.
            const QImage image = list.viewport()->grab().toImage();
            const QRect row = list.visualItemRect(list.row(rowIndex));
            return image.pixelColor(list.header()->sectionPosition(1) + 3, row.center().y());
        };
        const auto marked = [&](const char *when) {
            const QColor selected = shade(0);
            const QColor ground = shade(1);
            // Adds up the differences of red, green and blue, from 0 for equal colours to 765 for
            // black against white. White against (200, 220, 255) gives 55 + 35 + 0 = 90 and
            // passes; white against (240, 240, 240) gives 45 and fails.
            const int distance = std::abs(selected.red() - ground.red()) + std::abs(selected.green() - ground.green())
                + std::abs(selected.blue() - ground.blue());
            // A failed QVERIFY would only say that the result was false, so the state and both
            // colours are printed here.
            if (distance < 60)
                qWarning("%s: the selected row (%s) is hardly told from the others (%s)", when,
                         qPrintable(selected.name()), qPrintable(ground.name()));
            return distance >= 60;
        };
        QVERIFY(marked("the list has the keyboard"));
        fixture.log().setFocus();
        QVERIFY(marked("the log has the keyboard"));

        // The colour is measured before the log-in is awaited, while the list is locked.
        // Disconnect then unlocks it, and the selection must still be on row 0.
        fixture.click("connectAction");
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QVERIFY(marked("locked"));
        QVERIFY(server.waitForLogin());
        fixture.click("disconnectAction");
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QVERIFY(marked("unlocked"));
        QCOMPARE(list.selectedRow(), list.row(0));

        // Another window has the keyboard.
        QWidget other;
        // A second window takes the keyboard from the main one, so the list is painted as part of
        // an inactive window.
        other.show();
        QApplication::setActiveWindow(&other);
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!window.isActiveWindow());
        QVERIFY(marked("another window is active"));
    }

    void splitterSnapsListShut()
    {
        WindowFixture fixture;
        qb::MainWindow &window = fixture.open();
        QSplitter *splitter = splitterOf(window);
        QVERIFY(splitter);
        // The height shared by list and log, without the handle, used below to ask for a list that
        // takes all of it.
        const int total = splitter->sizes().at(0) + splitter->sizes().at(1);

        // Dragging the handle to 25 pixels from the top.
        QSplitterHandle *handle = splitter->handle(1);
        // Handle 1 lies between the two parts; QSplitter's handle 0 is always hidden. The grip is
        // its middle, and the drag is given relative to it.
        const QPoint grip(handle->width() / 2, handle->height() / 2);
        QTest::mousePress(handle, Qt::LeftButton, {}, grip);
        // The list starts 112 pixels high, so a move of 25 - 112 = -87 would leave it 25 high.
        // That is little enough for the splitter to close it, and the size checked below is 0, not
        // 25.
        QTest::mouseMove(handle, grip + QPoint(0, 25 - 112));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(0, 25 - 112));
        QCOMPARE(splitter->sizes().at(0), 0);

        // The log can't be made lower than 30.
        splitter->setSizes({total, 0});
        // The sizes asked for give the log 0, yet it has to keep at least 30, so the limit also
        // holds for sizes set from code.
        QVERIFY(splitter->sizes().at(1) >= 30);
    }
};

// Makes a QApplication, which widgets need, and runs the private slots as tests in the order they
// are declared.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
