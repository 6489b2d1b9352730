// The main window driven from the keyboard alone: the list's keys, the toolbar's
// shortcuts, the menu key and Tab between the panes.
#include "gui/account_dialog.h"
#include "gui/account_list_view.h"
#include "gui/activity_log.h"
#include "support/account_file_builder.h"
#include "support/loopback_server.h"
#include "support/modal_dialog.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QtTest>

namespace {

constexpr int kNetworkTimeoutMs = 10000;

// Two accounts, the first pointing at `port` on the loopback interface.
QByteArray twoAccounts(const QString &port)
{
    AccountEntry near;
    near.port = port;
    AccountEntry far;
    far.host = QStringLiteral("zulu.example");
    return accountFileText({near, far});
}

// The window active, the list with the keyboard: at the start, and again after a
// dialog (a window manager gives the window back its activation; the test platform
// keeps the hidden dialog as the active window).
void activate(WindowFixture &fixture)
{
    QApplication::setActiveWindow(fixture.window.get());
    fixture.window->activateWindow();
    if (!QTest::qWaitForWindowActive(fixture.window.get()))
        qWarning("the window did not become active");
    fixture.list().setFocus();
}

qb::MainWindow &openActive(WindowFixture &fixture)
{
    qb::MainWindow &window = fixture.open();
    activate(fixture);
    return window;
}

QMenu *accountMenu(qb::MainWindow &window)
{
    return window.findChild<QMenu *>(QStringLiteral("accountMenu"));
}

// The colour of the pane's frame at the middle of its left edge, as drawn.
QColor leftEdge(QWidget &pane)
{
    const QImage image = pane.grab().toImage();
    return image.pixelColor(0, image.height() / 2);
}

} // namespace

class TestWindowKeyboard : public QObject {
    Q_OBJECT
private slots:
    // Return and Enter on the selected row do what a double click does; with no row
    // selected they do nothing.
    void returnConnects_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("rowSelected");
        QTest::newRow("Return") << int(Qt::Key_Return) << true;
        QTest::newRow("Enter") << int(Qt::Key_Enter) << true;
        QTest::newRow("Return, no row") << int(Qt::Key_Return) << false;
    }
    void returnConnects()
    {
        QFETCH(int, key);
        QFETCH(bool, rowSelected);
        LoopbackServer server;
        QVERIFY(server.listening());
        WindowFixture fixture;
        fixture.writeAccountFile(twoAccounts(server.portText()));
        openActive(fixture);
        if (!rowSelected)
            fixture.list().clearSelection();

        const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
        QTest::keyClick(&fixture.list(), Qt::Key(key), modifiers);
        if (rowSelected) {
            QCOMPARE(fixture.controls(), QStringLiteral("locked"));
            QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
            QCOMPARE(fixture.logLines().first(), QStringLiteral("Trying to connect to 127.0.0.1"));
        } else {
            QTest::qWait(100);
            QCOMPARE(fixture.controls(), QStringLiteral("idle"));
            QVERIFY(fixture.logLines().isEmpty());
            QCOMPARE(server.connections(), 0);
        }
        QVERIFY(fixture.errors.isEmpty());
    }

    // The Menu key and Shift+F10 open the list's menu under the selected row; with no
    // row selected they open nothing, as a right press does.
    void menuKeyOpensMenuAtRow_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("rowSelected");
        QTest::newRow("Menu") << int(Qt::Key_Menu) << int(Qt::NoModifier) << true;
        QTest::newRow("Shift+F10") << int(Qt::Key_F10) << int(Qt::ShiftModifier) << true;
        QTest::newRow("Menu, no row") << int(Qt::Key_Menu) << int(Qt::NoModifier) << false;
        QTest::newRow("F10 alone") << int(Qt::Key_F10) << int(Qt::NoModifier) << true;
    }
    void menuKeyOpensMenuAtRow()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, rowSelected);
        WindowFixture fixture;
        fixture.writeAccountFile(twoAccounts(QStringLiteral("4006")));
        qb::MainWindow &window = openActive(fixture);
        qb::AccountListView &list = fixture.list();
        // The lower row, so that the place of the menu tells the rows apart.
        list.clearSelection();
        if (rowSelected)
            list.selectRow(list.row(1));

        QTest::keyClick(&list, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QMenu *menu = accountMenu(window);
        const bool opens = rowSelected && (key == Qt::Key_Menu || modifiers == Qt::ShiftModifier);
        QCOMPARE(menu->isVisible(), opens);
        if (opens) {
            const QRect row = list.visualItemRect(list.row(1));
            QCOMPARE(menu->pos(), list.viewport()->mapToGlobal(row.bottomLeft()));
            // The menu's own keys: E (its &Edit) opens the dialog on that row.
            QString shown;
            QVERIFY(whileDialogOpen(
                &fixture.dialog(), [&] { QTest::keyClick(menu, Qt::Key_E); },
                [&] {
                    shown = fixture.dialogField("hostname")->text();
                    QTest::keyClick(fixture.dialogField("hostname"), Qt::Key_Escape);
                }));
            QCOMPARE(shown, QStringLiteral("zulu.example"));
            QVERIFY(!fixture.dialog().isVisible());
        }
        QCOMPARE(list.rowCount(), 2);
        QVERIFY(fixture.errors.isEmpty());
    }

    // Each toolbar command from its key, shown in its tooltip.
    void toolbarShortcuts()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        WindowFixture fixture;
        fixture.writeAccountFile(twoAccounts(server.portText()));
        qb::MainWindow &window = openActive(fixture);
        qb::AccountListView &list = fixture.list();

        struct Command {
            const char *action;
            QKeyCombination key;
        };
        const Command commands[] = {
            {"connectAction", Qt::CTRL | Qt::Key_Return}, {"disconnectAction", Qt::CTRL | Qt::Key_D},
            {"addAction", Qt::CTRL | Qt::Key_N},          {"removeAction", QKeyCombination(Qt::Key_Delete)},
            {"editAction", Qt::CTRL | Qt::Key_E},         {"aboutAction", QKeyCombination(Qt::Key_F1)},
            {"quitAction", Qt::CTRL | Qt::Key_Q},
        };
        for (const Command &command : commands) {
            QAction *action = fixture.action(command.action);
            QCOMPARE(action->shortcut(), QKeySequence(command.key));
            QVERIFY(action->toolTip().endsWith(
                QStringLiteral(" (%1)").arg(QKeySequence(command.key).toString(QKeySequence::NativeText))));
        }

        // About: nothing at all.
        QTest::keyClick(&list, Qt::Key_F1);
        QVERIFY(fixture.logLines().isEmpty());
        // Add: a new row, the selection kept.
        QTest::keyClick(&list, Qt::Key_N, Qt::ControlModifier);
        QCOMPARE(fixture.captions(), QStringList({"127.0.0.1", "new.server.example", "zulu.example"}));
        QCOMPARE(list.selectedRow(), list.row(0));
        // Edit: the dialog on the selected row; Esc shuts it.
        QString shown;
        QVERIFY(whileDialogOpen(
            &fixture.dialog(), [&] { QTest::keyClick(&list, Qt::Key_E, Qt::ControlModifier); },
            [&] {
                shown = fixture.dialogField("hostname")->text();
                QTest::keyClick(fixture.dialogField("hostname"), Qt::Key_Escape);
            }));
        QCOMPARE(shown, QStringLiteral("127.0.0.1"));
        QVERIFY(!fixture.dialog().isVisible());
        activate(fixture);
        // Delete in the log removes nothing: the user looks at the log, not at a row.
        fixture.log().setFocus();
        QTest::keyClick(&fixture.log(), Qt::Key_Delete);
        QCOMPARE(list.rowCount(), 3);
        // Delete in the list removes the selected row.
        list.setFocus();
        list.selectRow(list.row(1));
        QTest::keyClick(&list, Qt::Key_Delete);
        QCOMPARE(fixture.captions(), QStringList({"127.0.0.1", "zulu.example"}));
        QCOMPARE(list.selectedCount(), 0);

        // Connect and Disconnect, also while the locked list has lost the keyboard.
        list.selectRow(list.row(0));
        QTest::keyClick(&list, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));
        QVERIFY(server.waitForLogin(kNetworkTimeoutMs));
        QVERIFY(!list.hasFocus());
        QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier);
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QTRY_VERIFY_WITH_TIMEOUT(server.clientClosed(), kNetworkTimeoutMs);

        // Quit: as the close box, the accounts saved.
        QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
        QVERIFY(!window.isVisible());
        QVERIFY(fixture.accountFileContents().contains("num_of_accounts=2"));
        QVERIFY(fixture.errors.isEmpty());
    }

    // No two commands answer to the same key, under whatever standard keys the desktop
    // has: Remove takes the Delete key alone, never the desktop's whole Delete command
    // (the X11 desktop's also holds Ctrl+D, Disconnect's key).
    void noKeyIsShared()
    {
        WindowFixture fixture;
        qb::MainWindow &window = fixture.create();
        QHash<QKeySequence, QString> commandOfKey;
        for (const QAction *action : window.findChildren<QAction *>()) {
            for (const QKeySequence &key : action->shortcuts()) {
                const QString other = commandOfKey.value(key);
                QVERIFY2(other.isEmpty(),
                         qPrintable(QStringLiteral("%1 is the key of both %2 and %3")
                                        .arg(key.toString(), other, action->objectName())));
                commandOfKey.insert(key, action->objectName());
            }
        }
        QCOMPARE(fixture.action("removeAction")->shortcuts(), QList<QKeySequence>{QKeySequence(Qt::Key_Delete)});
    }

    // Ctrl+D is Disconnect's key alone: idle, with the list holding the keyboard as it
    // does after the start, it does nothing, and the close saves every account.
    void disconnectKeyWhileIdle()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(twoAccounts(QStringLiteral("4006")));
        qb::MainWindow &window = openActive(fixture);
        QVERIFY(fixture.list().hasFocus());

        QTest::keyClick(&fixture.list(), Qt::Key_D, Qt::ControlModifier);
        QCOMPARE(fixture.captions(), QStringList({"127.0.0.1", "zulu.example"}));
        QCOMPARE(fixture.list().selectedCount(), 1);
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QVERIFY(fixture.logLines().isEmpty());
        QVERIFY(window.close());
        QVERIFY(fixture.accountFileContents().contains("num_of_accounts=2"));
        QVERIFY(fixture.errors.isEmpty());
    }

    // Selecting a row from code (at the start, or the bottom row after a press beside
    // the rows) sets its selected state only: the keyboard's mark stays where it was, and
    // the arrow keys go on from the mark. F2 still renames the row shown selected.
    void codeSelectsWithoutMovingTheMark()
    {
        WindowFixture fixture;
        AccountEntry zeta;
        zeta.host = QStringLiteral("zeta.example");
        AccountEntry alpha;
        alpha.host = QStringLiteral("alpha.example");
        AccountEntry mid;
        mid.host = QStringLiteral("mid.example");
        fixture.writeAccountFile(accountFileText({zeta, alpha, mid}));
        openActive(fixture);
        qb::AccountListView &list = fixture.list();
        QCOMPARE(fixture.captions(), QStringList({"alpha.example", "mid.example", "zeta.example"}));
        QCOMPARE(list.selectedRow(), list.row(2));
        QVERIFY(list.currentItem() != list.row(2));

        QTest::keyClick(&list, Qt::Key_F2);
        auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        QVERIFY(editor);
        QCOMPARE(editor->text(), QStringLiteral("zeta.example"));
        QTest::keyClick(editor, Qt::Key_Escape);
        QTRY_VERIFY(list.hasFocus());
        QCOMPARE(fixture.captions(), QStringList({"alpha.example", "mid.example", "zeta.example"}));

        // The mark is on the top row, which the list took when it got the keyboard.
        QTest::keyClick(&list, Qt::Key_Down);
        QCOMPARE(list.selectedRow(), list.row(1));
        QCOMPARE(list.selectedCount(), 1);

        list.clearSelection();
        QTreeWidgetItem *mark = list.currentItem();
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(10, list.viewport()->height() - 5));
        QCOMPARE(list.selectedRow(), list.row(2));
        QCOMPARE(list.currentItem(), mark);
        QVERIFY(fixture.errors.isEmpty());
    }

    // F2 edits the host name in place; the editor keeps Delete and Return to itself.
    void inPlaceEditKeepsItsKeys()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        WindowFixture fixture;
        fixture.writeAccountFile(twoAccounts(server.portText()));
        openActive(fixture);
        qb::AccountListView &list = fixture.list();

        QTest::keyClick(&list, Qt::Key_F2);
        auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        QVERIFY(editor);
        QCOMPARE(editor->text(), QStringLiteral("127.0.0.1"));
        QTest::keyClick(editor, Qt::Key_Home);
        QTest::keyClick(editor, Qt::Key_Delete);
        QTest::keyClicks(editor, QStringLiteral("a.example"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(fixture.captions(), QStringList({"a.example27.0.0.1", "zulu.example"}));
        QCOMPARE(list.rowCount(), 2);
        QCOMPARE(fixture.controls(), QStringLiteral("idle"));
        QCOMPARE(server.connections(), 0);
        QVERIFY(fixture.errors.isEmpty());
    }

    // Tab moves between the list and the log, the toolbar passed by; the pane with the
    // keyboard has its frame drawn in the selection colour.
    void tabMovesBetweenPanes()
    {
        WindowFixture fixture;
        qb::MainWindow &window = openActive(fixture);
        qb::AccountListView &list = fixture.list();
        qb::ActivityLog &log = fixture.log();
        QVERIFY(list.hasFocus());
        const QColor highlight = window.palette().color(QPalette::Active, QPalette::Highlight);
        QCOMPARE(leftEdge(list), highlight);
        QVERIFY(leftEdge(log) != highlight);

        QTest::keyClick(&list, Qt::Key_Tab);
        QVERIFY(log.hasFocus());
        QCOMPARE(leftEdge(log), highlight);
        QVERIFY(leftEdge(list) != highlight);
        QTest::keyClick(&log, Qt::Key_Tab);
        QVERIFY(list.hasFocus());
        QTest::keyClick(&list, Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY(log.hasFocus());
        // The log is read, never typed into.
        QTest::keyClicks(&log, QStringLiteral("typed"));
        QVERIFY(fixture.logLines().isEmpty());
    }
};

QTEST_MAIN(TestWindowKeyboard)
#include "test_window_keyboard.moc"
