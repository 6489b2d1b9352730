// The account list in the window: word order, selection, Add, Remove, the mouse rules
// and in-place editing of host names.
#include "gui/account_list_view.h"
#include "gui/activity_log.h"
#include "support/account_file_builder.h"
#include "support/text_fit.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QtTest>

namespace {

// An account file of these host names, in this order.
QByteArray accountFile(const QStringList &hosts)
{
    QList<AccountEntry> entries;
    for (const QString &host : hosts)
        entries.append(AccountEntry{host});
    return accountFileText(entries);
}

// The menu is looked up by its object name, and findChild gives null when no child of the window
// carries it, so a caller checks the result before using it.
QMenu *accountMenu(qb::MainWindow &window)
{
    return window.findChild<QMenu *>(QStringLiteral("accountMenu"));
}

// The position counts rows in display order, and visualItemRect answers in viewport coordinates,
// so the point is meant for events sent to the viewport, not to the list itself.
QPoint rowCentre(qb::AccountListView &list, int position)
{
    return list.visualItemRect(list.row(position)).center();
}

// Five pixels above the viewport's bottom edge. This is free space only while the rows don't fill
// the viewport, so tests that use it keep the list to a few rows.
QPoint belowTheRows(qb::AccountListView &list)
{
    return QPoint(10, list.viewport()->height() - 5);
}

} // namespace

class TestAccountList : public QObject {
    Q_OBJECT
private slots:
    void wordOrder_data()
    {
        QTest::addColumn<QStringList>("inFile");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("letters before case") << QStringList{"Zeta", "alpha"} << QStringList{"alpha", "Zeta"};
        // The "shown" column of this row is one acceptable order; wordOrder() doesn't compare it,
        // because the order of coop and Co-op is left open.
        QTest::newRow("hyphen stays with its word")
            << QStringList{"cop", "coop", "Co-op", "coo"} << QStringList{"coo", "coop", "Co-op", "cop"};
        QTest::newRow("duplicates kept side by side")
            << QStringList{"b.example", "a.example", "b.example"} << QStringList{"a.example", "b.example", "b.example"};
    }
    void wordOrder()
    {
        QFETCH(QStringList, inFile);
        QFETCH(QStringList, shown);
        WindowFixture fixture;
        fixture.writeAccountFile(accountFile(inFile));
        fixture.open();
        const QStringList captions = fixture.captions();
        // The branch hangs on the row's tag: if the tag is changed in wordOrder_data() alone, this
        // row falls through to the exact comparison below.
        if (QTest::currentDataTag() == QByteArrayLiteral("hyphen stays with its word")) {
            // co-op sits beside coop, whichever goes first.
            QCOMPARE(captions.first(), QStringLiteral("coo"));
            QCOMPARE(captions.last(), QStringLiteral("cop"));
            // With coo first and cop last, the two hold positions 1 and 2, and either order gives
            // a distance of 1.
            QCOMPARE(std::abs(captions.indexOf("coop") - captions.indexOf("Co-op")), 1);
        } else {
            QCOMPARE(captions, shown);
        }
    }

    void firstSectionSelectedThenSavedInDisplayOrder()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(accountFile({"zeta", "alpha"}));
        qb::MainWindow &window = fixture.create();
        QCOMPARE(fixture.captions(), QStringList({"alpha", "zeta"}));
        // The selection goes by file order, not display order: zeta comes first in the file, so it
        // is selected although it is shown second.
        QCOMPARE(qb::AccountListView::caption(fixture.list().selectedRow()), QStringLiteral("zeta"));
        QVERIFY(window.close());
        fixture.destroy();

        // The second window reads what the first one saved. Alpha now leads the file, so the
        // selection moves to it while the captions stay the same.
        fixture.create();
        QCOMPARE(fixture.captions(), QStringList({"alpha", "zeta"}));
        QCOMPARE(qb::AccountListView::caption(fixture.list().selectedRow()), QStringLiteral("alpha"));
    }

    void addKeepsSelection_data()
    {
        QTest::addColumn<bool>("fromMenu");
        QTest::newRow("toolbar button") << false;
        QTest::newRow("popup item") << true;
    }
    void addKeepsSelection()
    {
        QFETCH(bool, fromMenu);
        WindowFixture fixture;
        fixture.writeAccountFile(accountFile({"a.example", "m.example", "z.example"}));
        fixture.open();
        // A freshly opened window already has a selected row, so it is cleared first to leave
        // m.example as the only one.
        fixture.list().clearSelection();
        fixture.list().row(1)->setSelected(true);

        if (fromMenu)
            fixture.action("addMenuItem")->trigger();
        else
            fixture.click("addAction");

        // The new host sorts between m.example and z.example, which puts it at position 2, where
        // its default fields are read below.
        QCOMPARE(fixture.captions(), QStringList({"a.example", "m.example", "new.server.example", "z.example"}));
        QCOMPARE(qb::AccountListView::caption(fixture.list().selectedRow()), QStringLiteral("m.example"));
        QCOMPARE(fixture.list().selectedCount(), 1);
        const qb::Account added = qb::AccountListView::account(fixture.list().row(2));
        QCOMPARE(added.port, QStringLiteral("1234"));
        QCOMPARE(added.user, QStringLiteral("someone"));
        QCOMPARE(added.password, QStringLiteral("setanewonehere"));
        QCOMPARE(added.editor, QStringLiteral("c:\\windows\\notepad.exe"));
        QVERIFY(fixture.log().toPlainText().isEmpty());
    }

    void removeRules_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("selected"); // -1: none
        QTest::addColumn<int>("rowsAfter");
        // The last remaining account can't be removed, even when it is selected.
        QTest::newRow("one row stays") << 1 << 0 << 1;
        QTest::newRow("none selected") << 2 << -1 << 2;
        QTest::newRow("selected goes") << 2 << 1 << 1;
        QTest::newRow("middle of three") << 3 << 1 << 2;
    }
    void removeRules()
    {
        QFETCH(int, rows);
        QFETCH(int, selected);
        QFETCH(int, rowsAfter);
        WindowFixture fixture;
        QStringList hosts;
        // The names h0, h1, h2 are already in word order, so a display position is also an index
        // into hosts; the check on the removed caption relies on that.
        for (int i = 0; i < rows; ++i)
            hosts << QStringLiteral("h%1.example").arg(i);
        fixture.writeAccountFile(accountFile(hosts));
        fixture.create();
        fixture.list().clearSelection();
        if (selected >= 0)
            fixture.list().row(selected)->setSelected(true);

        fixture.action("deleteMenuItem")->trigger();

        QCOMPARE(fixture.list().rowCount(), rowsAfter);
        // Only rows with a selection lose an account, so hosts is never indexed with -1 here. For
        // 3 rows with 1 selected, h1.example must be gone.
        if (rowsAfter < rows) {
            QCOMPARE(fixture.list().selectedCount(), 0);
            QVERIFY(!fixture.captions().contains(hosts[selected]));
        }
    }

    void mousePressRules()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(accountFile({"a.example", "b.example", "c.example"}));
        qb::MainWindow &window = fixture.open();
        qb::AccountListView &list = fixture.list();
        QMenu *menu = accountMenu(window);
        QVERIFY(menu);
        QWidget *area = list.viewport();

        // After a Remove nothing is selected; a left press below the rows selects the bottom one.
        list.clearSelection();
        list.row(0)->setSelected(true);
        fixture.click("removeAction");
        QCOMPARE(list.rowCount(), 2);
        QCOMPARE(list.selectedCount(), 0);
        QTest::mouseClick(area, Qt::LeftButton, {}, belowTheRows(list));
        QCOMPARE(list.selectedRow(), list.row(list.rowCount() - 1));

        // A right press below the rows with none selected selects the bottom row, no menu.
        list.clearSelection();
        // Press and release are sent separately, so that the selection and the menu are checked as
        // the press alone leaves them.
        QTest::mousePress(area, Qt::RightButton, {}, belowTheRows(list));
        QCOMPARE(list.selectedRow(), list.row(list.rowCount() - 1));
        QVERIFY(!menu->isVisible());
        QTest::mouseRelease(area, Qt::RightButton, {}, belowTheRows(list));

        // A right press on the selected row opens the menu at the pointer.
        const QPoint on = rowCentre(list, 0);
        list.clearSelection();
        list.row(0)->setSelected(true);
        QTest::mousePress(area, Qt::RightButton, {}, on);
        // The menu may appear only after events have run, so its visibility is polled rather than
        // read once.
        QTRY_VERIFY(menu->isVisible());
        // A popup's position is in screen coordinates, while the press was given in viewport
        // coordinates.
        QCOMPARE(menu->pos(), area->mapToGlobal(on));
        menu->hide();
        QTest::mouseRelease(area, Qt::RightButton, {}, on);
        QVERIFY(fixture.errors.isEmpty());
    }

    // Every port of five digits is shown whole, in the window's font and in a larger
    // one; "someone" in the User column too.
    void portAndUserShownWhole_data()
    {
        QTest::addColumn<int>("pointSize"); // 0: the window's
        QTest::newRow("window's font") << 0;
        QTest::newRow("16 points") << 16;
    }
    void portAndUserShownWhole()
    {
        QFETCH(int, pointSize);
        WindowFixture fixture;
        QList<AccountEntry> entries;
        for (const char *port : {"45499", "65535", "88888", "4006", ""})
            entries.append(AccountEntry{QStringLiteral("h.example"), QString::fromLatin1(port)});
        fixture.writeAccountFile(accountFileText(entries));
        qb::MainWindow &window = fixture.open();
        qb::AccountListView &list = fixture.list();
        if (pointSize != 0) {
            QFont font = list.font();
            font.setPointSize(pointSize);
            list.setFont(font);
        }
        for (const int width : {507, 1200}) {
            window.resize(width, 393);
            QCoreApplication::processEvents();
            QVERIFY(list.width() > width - 30);
            QCOMPARE(cellsNotShownWhole(list, 1), QStringList());
            QCOMPARE(cellsNotShownWhole(list, 2), QStringList());
            // Hostname and Editor share what is left, the odd pixel to Hostname.
            const int shared = list.viewport()->width() - list.columnWidth(1) - list.columnWidth(2);
            QCOMPARE(list.columnWidth(0), shared - shared / 2);
            QCOMPARE(list.columnWidth(3), shared / 2);
        }
        // A column whose text fits keeps its width: User its 80 pixels.
        if (pointSize == 0)
            QCOMPARE(list.columnWidth(2), 80);
    }

    void inPlaceEditSorts()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(accountFile({"b.example", "c.example", "d.example"}));
        fixture.open();
        qb::AccountListView &list = fixture.list();
        list.setFocus();
        list.clearSelection();
        QTreeWidgetItem *row = list.row(1);
        row->setSelected(true);
        // Qt keeps the current item apart from the selection, so both are set to the row about to
        // be edited.
        list.setCurrentItem(row);

        list.editItem(row, 0);
        auto *editor = list.findChild<QLineEdit *>();
        QVERIFY(editor);
        // Typing then replaces c.example instead of adding to it.
        editor->selectAll();
        QTest::keyClicks(editor, QStringLiteral("a.example"));
        QTest::keyClick(editor, Qt::Key_Return);

        // The editor commits on the next turn of the event loop.
        QTRY_COMPARE(fixture.captions(), QStringList({"a.example", "b.example", "d.example"}));
        // Sorting moves the edited row from position 1 to 0, but it stays the same item, so the
        // pointer taken before the edit still identifies it and it remains the selected one.
        QCOMPARE(list.selectedRow(), row);
        QCOMPARE(list.selectedCount(), 1);
    }
};

int main(int argc, char **argv)
{
    // The word order must not follow the machine's locale.
    qputenv("LC_ALL", "C");
    qputenv("LANG", "C");
    // QApplication takes up the locale from the environment when it is constructed, so both
    // variables have to be set before this line.
    QApplication app(argc, argv);
    TestAccountList test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_account_list.moc"
