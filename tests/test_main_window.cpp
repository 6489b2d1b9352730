// The main window as a user meets it: its layout, toolbar, log, close and error box.
#include "support/window_fixture.h"

#include <QAction>
#include <QFrame>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

#include <sys/stat.h>

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void startsWithDefaultsAndLayout()
    {
        WindowFixture fixture;
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();

        QCOMPARE(window.windowTitle(), QStringLiteral("Quillbox client"));
        QCOMPARE(window.frameGeometry().topLeft(), QPoint(229, 145));
        QCOMPARE(window.frameGeometry().size(), QSize(507, 393));
        QCOMPARE(window.CoolBar->height(), 26);
        QCOMPARE(window.accounts->height(), 112);
        QCOMPARE(window.Splitter1->handleWidth(), 5);
        QVERIFY(window.input_output->toPlainText().isEmpty());
        QVERIFY(window.input_output->isReadOnly());

        // One row of defaults, selected.
        QCOMPARE(fixture.list().rowCount(), 1);
        QCOMPARE(fixture.list().selectedCount(), 1);
        const qb::Account row = qb::AccountList::account(fixture.list().row(0));
        QCOMPARE(row.hostname, QStringLiteral("localhost"));
        QCOMPARE(row.port, QStringLiteral("4006"));
        QCOMPARE(row.user, QStringLiteral("someone"));
        QCOMPARE(row.password, QStringLiteral("replacemenowok"));
        QCOMPARE(row.editor, QStringLiteral("c:\\windows\\notepad.exe"));

        QVERIFY(window.accounts->isEnabled());
        QVERIFY(window.tb_connect->isEnabled());
        QVERIFY(!window.tb_disconnect->isEnabled());
        // The disabled Disconnect is drawn with its greyed picture.
        const QImage greyed = window.tb_disconnect->icon().pixmap(QSize(16, 16), QIcon::Disabled).toImage();
        QCOMPARE(greyed.convertToFormat(QImage::Format_ARGB32),
                 window.ImageList2.at(1).toImage().convertToFormat(QImage::Format_ARGB32));
        QVERIFY(fixture.errors.isEmpty());
    }

    void toolbarButtons()
    {
        WindowFixture fixture;
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        struct Button {
            QAction *action;
            int left;
            const char *hint;
        };
        const Button buttons[] = {
            {window.tb_connect, 0, "Connect to server"}, {window.tb_disconnect, 23, "Disconnect from server"},
            {window.ToolButton3, 46, ""},                 {window.tb_add, 54, "Add entry"},
            {window.tb_remove, 77, "Remove entry"},      {window.tb_edit, 100, "Edit entry"},
            {window.ToolButton1, 123, ""},                {window.ToolButton2, 131, "About"},
            {window.tb_quit, 154, "Quit Quillbox"},
        };
        QCOMPARE(window.ToolBar->actions().size(), 9);
        for (int i = 0; i < 9; ++i) {
            QCOMPARE(window.ToolBar->actions().at(i), buttons[i].action);
            QWidget *widget = window.ToolBar->widgetForAction(buttons[i].action);
            QCOMPARE(widget->x(), buttons[i].left);
            if (*buttons[i].hint) {
                QCOMPARE(buttons[i].action->toolTip(), QString::fromLatin1(buttons[i].hint));
                auto *button = qobject_cast<QToolButton *>(widget);
                QVERIFY(button);
                QCOMPARE(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
                QCOMPARE(button->size(), QSize(23, 22));
                QVERIFY(!button->icon().isNull());
            }
        }

        // About does nothing at all.
        QTest::mouseClick(window.ToolBar->widgetForAction(window.ToolButton2), Qt::LeftButton);
        QVERIFY(window.input_output->toPlainText().isEmpty());
        QVERIFY(fixture.errors.isEmpty());
        QVERIFY(window.isVisible());
    }

    void popupMenuItems()
    {
        WindowFixture fixture;
        TForm1 &window = fixture.open();
        QStringList texts;
        for (QAction *item : window.accounts_popup->actions())
            texts << item->text();
        QCOMPARE(texts, QStringList({"&Add", "&Edit", "&Delete"}));
    }

    void logKeepsNewestEntryInView()
    {
        WindowFixture fixture;
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString longEntry(600, QLatin1Char('w'));
        for (int i = 0; i < 300; ++i)
            window.LogLine(QStringLiteral("entry %1").arg(i));
        window.LogLine(longEntry);
        QCoreApplication::processEvents();

        const QStringList lines = fixture.logLines();
        QCOMPARE(lines.size(), 301);
        QCOMPARE(lines.first(), QStringLiteral("entry 0"));
        QCOMPARE(lines.last(), longEntry); // wrapped on screen, still one entry
        // The text ends with an empty line below the newest entry, which is in view.
        QVERIFY(window.input_output->toPlainText().endsWith(longEntry + QLatin1Char('\n')));
        QScrollBar *bar = window.input_output->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(bar->maximum() > 0);
    }

    void quitSavesAndCloses()
    {
        WindowFixture fixture;
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!QFile::exists(fixture.paths().accountFile));
        QTest::mouseClick(window.ToolBar->widgetForAction(window.tb_quit), Qt::LeftButton);
        QVERIFY(!window.isVisible());
        const QByteArray saved = fixture.accountFileContents();
        QVERIFY(saved.contains("num_of_accounts=1"));
        QVERIFY(saved.contains("hostname=localhost"));
        QVERIFY(fixture.errors.isEmpty());
    }

    void failedSaveKeepsWindowOpen()
    {
        WindowFixture fixture;
        fixture.writeAccountFile("[general]\nnum_of_accounts=1\n[account_1]\nhostname=keep.example\n");
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(::chmod(QFile::encodeName(fixture.paths().accountFile).constData(), 0444) == 0);

        window.close();
        QVERIFY(window.isVisible());
        const QString expected = QStringLiteral("Unable to write to ") + fixture.paths().accountFile + QLatin1Char('.');
        QCOMPARE(fixture.errors, QStringList{expected});
        // A later close tries again.
        window.close();
        QCOMPARE(fixture.errors, QStringList({expected, expected}));
        QVERIFY(window.isVisible());
        QVERIFY(fixture.accountFileContents().contains("hostname=keep.example"));

        QVERIFY(::chmod(QFile::encodeName(fixture.paths().accountFile).constData(), 0600) == 0);
        window.close();
        QVERIFY(!window.isVisible());
    }

    void splitterSnapsListShut()
    {
        WindowFixture fixture;
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int total = window.Splitter1->sizes().at(0) + window.Splitter1->sizes().at(1);

        // Dragging the handle to 25 pixels from the top.
        QSplitterHandle *handle = window.Splitter1->handle(1);
        const QPoint grip(handle->width() / 2, handle->height() / 2);
        QTest::mousePress(handle, Qt::LeftButton, {}, grip);
        QTest::mouseMove(handle, grip + QPoint(0, 25 - 112));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(0, 25 - 112));
        QCOMPARE(window.Splitter1->sizes().at(0), 0);

        // The log can't be made lower than 30.
        window.Splitter1->setSizes({total, 0});
        QVERIFY(window.Splitter1->sizes().at(1) >= 30);
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
