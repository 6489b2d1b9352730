// The account edit dialog as a user meets it: opened from the toolbar or the popup menu,
// typed into with the keyboard, closed with Ok, Enter, Cancel, Esc or the close box.
// The dialog is modal, so every check runs from a timer inside its event loop.
#include "support/window_fixture.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

#include <functional>

namespace {

// Three accounts; the first section ("mid") is the selected row after loading.
const QByteArray kThreeAccounts = "[general]\nnum_of_accounts=3\n"
                                  "[account_1]\nhostname=mid.example\nport=4006\nuser=carol\npassword=secret\n"
                                  "editor=/usr/bin/vi\n"
                                  "[account_2]\nhostname=alpha.example\n"
                                  "[account_3]\nhostname=zeta.example\n";

// The order of this list is a contract: 0 host name, 1 port, 2 user, 3 password, 4 editor. The
// field column of enterActsAsOk_data, the indexOf lookup in storedAsTyped and its stored.at(3)
// depend on it, so a reordering here has to be made there too.
QStringList fields(const qb::Account &account)
{
    return {account.hostname, account.port, account.user, account.password, account.editor};
}

// Reads the row itself, not the dialog, so a test sees what was really stored. With no selected
// row the result is an empty list; callers that index into it, such as enterActsAsOk, need a
// selected row first.
QStringList selectedFields(WindowFixture &fixture)
{
    const QTreeWidgetItem *row = fixture.list().selectedRow();
    return row ? fields(qb::AccountList::account(row)) : QStringList();
}

// Replaces a box's text by typing, as a user who selects everything and types over it.
void retype(QLineEdit *box, const QString &text)
{
    box->selectAll();
    // Backspace deletes the selection as a step of its own because keyClicks sends no key at all
    // for an empty text. Without it, retype(box, QString()) would leave the old text standing and
    // the "empty port" row of storedAsTyped would test nothing.
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClicks(box, text);
}

// Finds a box by object name so that data rows can name their box in plain bytes. It gives nullptr
// for a name that matches none, and enterActsAsOk uses that for its "after cancel" row.
QLineEdit *boxNamed(const QByteArray &name)
{
    const QList<QLineEdit *> boxes{EditForm->hostname, EditForm->port, EditForm->user, EditForm->password,
                                   EditForm->editor};
    for (QLineEdit *box : boxes)
        if (box->objectName().toUtf8() == name)
            return box;
    return nullptr;
}

// Gives the boxes the names that boxNamed compares with, so a test calls this first, inside the
// open dialog.
void nameBoxes()
{
    EditForm->hostname->setObjectName(QStringLiteral("hostname"));
    EditForm->port->setObjectName(QStringLiteral("port"));
    EditForm->user->setObjectName(QStringLiteral("user"));
    EditForm->password->setObjectName(QStringLiteral("password"));
    EditForm->editor->setObjectName(QStringLiteral("editor"));
}

// Sends a real mouse click to the tool button that the toolbar made for the action, instead of
// triggering the action. The tests that use it show the window beforehand.
void clickEditButton(TForm1 &window)
{
    QTest::mouseClick(window.ToolBar->widgetForAction(window.tb_edit), Qt::LeftButton);
}

// Calls `open`, which may show the modal dialog, and runs `inside` once the dialog is up.
// Whatever `inside` does or fails, the dialog is closed afterwards, so a failing check
// cannot leave the test waiting in the modal loop. Returns whether the dialog was shown.
bool whileDialogOpen(const std::function<void()> &open, const std::function<void()> &inside)
{
    // Written by the timer's callback through the reference capture. It stays false when the
    // callback doesn't run or when the dialog doesn't appear within the wait.
    bool shown = false;
    // Owned here: when `open` returns without showing the dialog, the timer goes with it.
    QTimer timer;
    timer.setSingleShot(true);
    // The captures are by reference, which holds because the timer is a local of this function:
    // the connection ends with it, before any captured variable is gone for the callback.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // QVERIFY returns from the function it stands in when it fails. Inside this inner lambda
        // that leaves only the check, and control still reaches the reject() below; directly in
        // the callback it would skip the closing and leave open() blocked.
        const auto check = [&] {
            // The timer may fire before the dialog has been mapped, so this handles events until
            // it is visible, for 5 seconds at most.
            shown = QTest::qWaitFor([] { return EditForm && EditForm->isVisible(); }, 5000);
            if (!shown)
                return;
            // Focus and the default button follow the keyboard only in the active window.
            QVERIFY(QTest::qWaitForWindowActive(EditForm));
            inside();
        };
        check();
        // The usual case is that the check has already closed the dialog by the route under test.
        // Rejecting only a visible one keeps that result, such as Accepted in enterActsAsOk.
        if (EditForm && EditForm->isVisible())
            EditForm->reject();
    });
    // Started before open() because open() blocks while the dialog is up. A timeout of 0 fires on
    // the first pass of the next event loop, which is the dialog's own.
    timer.start(0);
    open();
    // If no dialog came, the timer is still pending. It has to be stopped before processEvents(),
    // which would otherwise fire it and spend the full 5 seconds waiting for a dialog that isn't
    // coming.
    timer.stop();
    // What the dialog's closing left queued runs now, as the window's own loop would run it
    // before the user could open the dialog again.
    QCoreApplication::processEvents();
    // True means that the dialog appeared, not that the checks passed: a failed check is recorded
    // by Qt Test itself. Tests of the refusing case rely on false.
    return shown;
}

} // namespace

// Qt Test runs the private slots as test functions, and a slot ending in _data supplies the rows
// for the one it is named after. Each test builds its own WindowFixture, so no edit carries over.
// A failed check inside a lambda leaves just the lambda, and the test function then goes on with
// its remaining checks.
class TestEditDialog : public QObject {
    Q_OBJECT
private slots:
    // Three ways in, one expected result: the rows differ only in which call the test's open
    // lambda makes.
    void opensFilledFromSelectedRow_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::newRow("toolbar button") << "toolbar";
        QTest::newRow("popup item Edit1") << "popup";
        QTest::newRow("EditAccount") << "routine";
    }
    void opensFilledFromSelectedRow()
    {
        QFETCH(QString, trigger);
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto open = [&] {
            if (trigger == QLatin1String("toolbar"))
                clickEditButton(window);
            else if (trigger == QLatin1String("popup"))
                window.Edit1->trigger();
            else
                window.EditAccount();
        };
        const bool shown = whileDialogOpen(open, [&] {
            // The expected values are those of account_1, which is sorted into the middle of the
            // list. A dialog filled from the first row would show alpha.example here and fail.
            QCOMPARE(EditForm->hostname->text(), QStringLiteral("mid.example"));
            QCOMPARE(EditForm->port->text(), QStringLiteral("4006"));
            QCOMPARE(EditForm->user->text(), QStringLiteral("carol"));
            QCOMPARE(EditForm->password->text(), QStringLiteral("secret"));
            QCOMPARE(EditForm->editor->text(), QStringLiteral("/usr/bin/vi"));
            // The host name box has the keyboard, its text selected, so typing replaces it.
            QCOMPARE(EditForm->focusWidget(), EditForm->hostname);
            QCOMPARE(EditForm->hostname->selectedText(), QStringLiteral("mid.example"));
            QVERIFY(EditForm->isModal());
            // The key goes straight to the box, and the dialog must already be hidden when
            // keyClick returns, hence the check without a wait on the next line.
            QTest::keyClick(EditForm->hostname, Qt::Key_Escape);
            QVERIFY(!EditForm->isVisible());
        });
        // Without this check a dialog that didn't open would pass the test, since none of the
        // comparisons in the lambda would have run.
        QVERIFY(shown);
        QVERIFY(fixture.errors.isEmpty());
    }

    // No account file is written, yet the dialog has to open. As EditAccount shows nothing without
    // a selected row, this also requires the window to start with one selected.
    void dialogWindow()
    {
        WindowFixture fixture;
        TForm1 &window = fixture.open();
        const bool shown = whileDialogOpen([&] { window.EditAccount(); }, [&] {
            QCOMPARE(EditForm->windowTitle(), QStringLiteral("Edit account"));
            // A dialog border: fixed size, a close box, no minimise or maximise box.
            const Qt::WindowFlags flags = EditForm->windowFlags();
            // The mask drops the hint bits and leaves the window type, so the hints can be checked
            // one by one below.
            QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
            QVERIFY(flags & Qt::WindowCloseButtonHint);
            QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
            QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
            // Equal minimum and maximum sizes are what make the dialog fixed; the actual size is
            // compared as well, since limits alone don't show what was laid out.
            QCOMPARE(EditForm->minimumSize(), QSize(383, 152));
            QCOMPARE(EditForm->maximumSize(), QSize(383, 152));
            QCOMPARE(EditForm->geometry().size(), QSize(383, 152));
            QCOMPARE(EditForm->frameGeometry().topLeft(), QPoint(186, 227));
            // family() gives the name that was asked for, not the font that the system found for
            // it, so this holds on a machine without that font. The size is in pixels, like the
            // control places, and so doesn't vary with the screen's resolution.
            QCOMPARE(EditForm->font().family(), QStringLiteral("MS Sans Serif"));
            QCOMPARE(EditForm->font().pixelSize(), 11);

            QCOMPARE(EditForm->password->echoMode(), QLineEdit::Password);
            QVERIFY(EditForm->ok_btn->isDefault());
            QCOMPARE(EditForm->Label1->text(), QStringLiteral("Hostname & Port"));
            // Plain text keeps the label from guessing whether its caption is rich text. In the
            // button captions below, by contrast, the ampersand marks the letter of the keyboard
            // shortcut.
            QCOMPARE(EditForm->Label1->textFormat(), Qt::PlainText);
            QCOMPARE(EditForm->ok_btn->text(), QStringLiteral("&Ok"));
            QCOMPARE(EditForm->cancel_btn->text(), QStringLiteral("&Cancel"));
            EditForm->cancel_btn->click();
        });
        QVERIFY(shown);

        // Shown again where it stood: the place is kept from one edit to the next.
        QVERIFY(whileDialogOpen([&] { window.EditAccount(); }, [&] {
            // The second opening must not shift or resize the dialog, for example by the width of
            // its frame, as can happen when a frame position and a client position are mixed up.
            QCOMPARE(EditForm->frameGeometry().topLeft(), QPoint(186, 227));
            QCOMPARE(EditForm->geometry().size(), QSize(383, 152));
        }));
    }

    // Places are x, y, width and height within the parent. The right edges line up: port ends at
    // 312 + 49 = 361, password at 240 + 121 = 361 and editor at 56 + 305 = 361, while Cancel ends
    // at 302 + 75 = 377, the same as the group box at 8 + 369. Moving one control means checking
    // its neighbours.
    void controlLayout_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("place");
        QTest::addColumn<QString>("caption");
        QTest::newRow("GroupBox2") << "GroupBox2" << "dialog" << QRect(8, 8, 369, 105) << "General Information";
        // Labels are 13 high and boxes 21, so a label starts 4 lower than its box to share its
        // middle: 20 against 16 in this row, 48 against 44 and 76 against 72 in the next two.
        QTest::newRow("Label1") << "Label1" << "GroupBox2" << QRect(16, 20, 79, 13) << "Hostname & Port";
        QTest::newRow("hostname") << "hostname" << "GroupBox2" << QRect(104, 16, 201, 21) << "";
        QTest::newRow("port") << "port" << "GroupBox2" << QRect(312, 16, 49, 21) << "";
        QTest::newRow("Label2") << "Label2" << "GroupBox2" << QRect(16, 48, 22, 13) << "User";
        QTest::newRow("user") << "user" << "GroupBox2" << QRect(56, 44, 121, 21) << "";
        QTest::newRow("Label3") << "Label3" << "GroupBox2" << QRect(184, 48, 46, 13) << "Password";
        QTest::newRow("password") << "password" << "GroupBox2" << QRect(240, 44, 121, 21) << "";
        QTest::newRow("Label4") << "Label4" << "GroupBox2" << QRect(16, 76, 27, 13) << "Editor";
        QTest::newRow("editor") << "editor" << "GroupBox2" << QRect(56, 72, 305, 21) << "";
        QTest::newRow("ok_btn") << "ok_btn" << "dialog" << QRect(8, 120, 75, 25) << "&Ok";
        QTest::newRow("cancel_btn") << "cancel_btn" << "dialog" << QRect(302, 120, 75, 25) << "&Cancel";
    }
    void controlLayout()
    {
        QFETCH(QString, control);
        QFETCH(QString, parent);
        QFETCH(QRect, place);
        QFETCH(QString, caption);
        WindowFixture fixture;
        fixture.open();
        // Opening the fixture's window is enough to have EditForm here. It is shown directly with
        // show(), which returns at once, so these checks need no timer and no selected row.
        TEditForm &dialog = *EditForm;
        const QHash<QString, QWidget *> controls{
            {"GroupBox2", dialog.GroupBox2}, {"Label1", dialog.Label1},  {"hostname", dialog.hostname},
            {"port", dialog.port},           {"Label2", dialog.Label2},  {"user", dialog.user},
            {"Label3", dialog.Label3},       {"password", dialog.password}, {"Label4", dialog.Label4},
            {"editor", dialog.editor},       {"ok_btn", dialog.ok_btn},  {"cancel_btn", dialog.cancel_btn}};
        QWidget *widget = controls.value(control);
        // value() gives a null pointer for a name that isn't in the table, so a mistyped row stops
        // here instead of crashing below.
        QVERIFY(widget);
        // Placed as shown, not only as built.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The cast gives both branches of the conditional a common type; a TEditForm pointer and a
        // QGroupBox pointer have none that the compiler would pick by itself.
        QCOMPARE(widget->parentWidget(), parent == QLatin1String("dialog") ? static_cast<QWidget *>(&dialog)
                                                                          : dialog.GroupBox2);
        QCOMPARE(widget->geometry(), place);
        QVERIFY(widget->isVisible());
        // The caption is read by the kind of widget, as labels, buttons and group boxes keep it
        // under different names. Whatever is none of these has to be a line edit, so a control of
        // an unexpected kind fails instead of going unchecked.
        if (auto *label = qobject_cast<QLabel *>(widget))
            QCOMPARE(label->text(), caption);
        else if (auto *button = qobject_cast<QPushButton *>(widget))
            QCOMPARE(button->text(), caption);
        else if (auto *group = qobject_cast<QGroupBox *>(widget))
            QCOMPARE(group->title(), caption);
        else
            QVERIFY(qobject_cast<QLineEdit *>(widget));
        // Labels and the group box are passed by the Tab key.
        if (qobject_cast<QLabel *>(widget) || qobject_cast<QGroupBox *>(widget))
            QCOMPARE(widget->focusPolicy() & Qt::TabFocus, 0);
        dialog.hide();
    }

    void tabOrder()
    {
        WindowFixture fixture;
        TForm1 &window = fixture.open();
        QVERIFY(whileDialogOpen([&] { window.EditAccount(); }, [&] {
            const QList<QWidget *> order{EditForm->hostname, EditForm->port,   EditForm->user,      EditForm->password,
                                         EditForm->editor,   EditForm->ok_btn, EditForm->cancel_btn};
            // The focus chain, without the controls that take no focus.
            QList<QWidget *> chain;
            // The focus chain is a ring. The walk starts after the host name box and ends on
            // coming back to it, so that box isn't collected, and the result is compared with the
            // order from its second entry on.
            for (QWidget *w = order.first()->nextInFocusChain(); w != order.first(); w = w->nextInFocusChain())
                if (w->focusPolicy() & Qt::TabFocus)
                    chain << w;
            QCOMPARE(chain, order.mid(1));

            // Tab walks the order and wraps round; Shift+Tab walks it back.
            QCOMPARE(EditForm->focusWidget(), order.first());
            // With seven controls, steps 1 to 6 reach port to Cancel, and step 7 gives 7 % 7 = 0,
            // the host name box again. The key is sent to whichever control has the focus at that
            // moment, because keyClick doesn't look for it.
            for (int step = 1; step <= order.size(); ++step) {
                QTest::keyClick(EditForm->focusWidget(), Qt::Key_Tab);
                QCOMPARE(EditForm->focusWidget(), order.at(step % order.size()));
            }
            // The focus is on the host name box again, so the first Shift+Tab must wrap back to
            // index 6, Cancel; the walk ends at index 0, where the next Tab leads to the port box.
            for (int step = order.size() - 1; step >= 0; --step) {
                QTest::keyClick(EditForm->focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
                QCOMPARE(EditForm->focusWidget(), order.at(step));
            }
            // A box reached with Tab has its text selected, ready to be typed over.
            QTest::keyClick(EditForm->focusWidget(), Qt::Key_Tab);
            QCOMPARE(EditForm->port->selectedText(), EditForm->port->text());
        }));
    }

    // Ok on an untouched dialog still stores, so this checks that storing the same values neither
    // moves the row nor changes the selection.
    void okWithoutChanges()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QStringList before = selectedFields(fixture);
        const QStringList order = fixture.captions();
        QVERIFY(whileDialogOpen([&] { clickEditButton(window); },
                                [&] { QTest::mouseClick(EditForm->ok_btn, Qt::LeftButton); }));
        QVERIFY(!EditForm->isVisible());
        QCOMPARE(fixture.captions(), order);
        // Row 1 is the middle of alpha, mid and zeta. Comparing the row pointers shows that the
        // selection is on that very row, which equal field texts alone wouldn't prove.
        QCOMPARE(fixture.list().selectedRow(), fixture.list().row(1));
        QCOMPARE(selectedFields(fixture), before);
        QVERIFY(fixture.errors.isEmpty());
    }

    void okWithNewHostname()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(whileDialogOpen([&] { clickEditButton(window); }, [&] {
            // The host name is selected at opening: typing replaces it.
            QTest::keyClicks(EditForm->hostname, QStringLiteral("Zulu.example"));
            // The other boxes aren't selected at opening, so they need retype: plain typing would
            // add to the old text instead of replacing it.
            retype(EditForm->port, QStringLiteral("4100"));
            retype(EditForm->user, QStringLiteral("dave"));
            retype(EditForm->password, QStringLiteral("n3w pass"));
            retype(EditForm->editor, QStringLiteral("/opt/edit it"));
            // The row is untouched until Ok.
            QCOMPARE(qb::AccountList::caption(fixture.list().selectedRow()), QStringLiteral("mid.example"));
            QTest::mouseClick(EditForm->ok_btn, Qt::LeftButton);
        }));
        // Letters weigh before case: Zulu goes after zeta.
        QCOMPARE(fixture.captions(), QStringList({"alpha.example", "zeta.example", "Zulu.example"}));
        // The new name moves the row from index 1 to index 2. The selection has to go with it, and
        // neither be lost nor leave a second row selected.
        QCOMPARE(fixture.list().selectedCount(), 1);
        QCOMPARE(fixture.list().selectedRow(), fixture.list().row(2));
        QCOMPARE(selectedFields(fixture),
                 QStringList({"Zulu.example", "4100", "dave", "n3w pass", "/opt/edit it"}));
        QVERIFY(fixture.logLines().isEmpty());
        QVERIFY(fixture.errors.isEmpty());
    }

    // The rows cover the mouse, the keyboard and direct calls, since these reach the dialog by
    // different event paths; all must end in the same unchanged list.
    void closeWithoutStoring_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel clicked") << "cancel";
        QTest::newRow("Esc in a box") << "esc";
        QTest::newRow("Esc on Ok") << "esc on ok";
        QTest::newRow("Enter on Cancel") << "enter on cancel";
        QTest::newRow("Space on Cancel") << "space on cancel";
        QTest::newRow("close box") << "close";
        QTest::newRow("reject") << "reject";
    }
    void closeWithoutStoring()
    {
        QFETCH(QString, how);
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QStringList before = selectedFields(fixture);
        const QStringList order = fixture.captions();
        QVERIFY(whileDialogOpen([&] { window.Edit1->trigger(); }, [&] {
            // Every box gets a new text, so storing any one of them would show. This host name
            // would also sort before alpha.example, so a stored edit changes the order of the
            // captions as well as the fields.
            retype(EditForm->hostname, QStringLiteral("aaa.example"));
            retype(EditForm->port, QStringLiteral("1"));
            retype(EditForm->user, QStringLiteral("x"));
            retype(EditForm->password, QStringLiteral("y"));
            retype(EditForm->editor, QStringLiteral("z"));
            if (how == QLatin1String("cancel")) {
                QTest::mouseClick(EditForm->cancel_btn, Qt::LeftButton);
            } else if (how == QLatin1String("esc")) {
                // A line edit has no use for Esc and passes it on, so the dialog itself handles
                // it.
                QTest::keyClick(EditForm->editor, Qt::Key_Escape);
            } else if (how == QLatin1String("esc on ok")) {
                EditForm->ok_btn->setFocus(Qt::TabFocusReason);
                QTest::keyClick(EditForm->ok_btn, Qt::Key_Escape);
            } else if (how == QLatin1String("enter on cancel")) {
                // As on the platform the form comes from, the button with the keyboard is the
                // one that Enter presses.
                EditForm->cancel_btn->setFocus(Qt::TabFocusReason);
                QTest::keyClick(EditForm->cancel_btn, Qt::Key_Return);
            } else if (how == QLatin1String("space on cancel")) {
                EditForm->cancel_btn->setFocus(Qt::TabFocusReason);
                QTest::keyClick(EditForm->cancel_btn, Qt::Key_Space);
            } else if (how == QLatin1String("close")) {
                // close() returns true only if the window accepted the closing, so a dialog that
                // refuses its close box fails here.
                QVERIFY(EditForm->close());
            } else {
                EditForm->reject();
            }
            QVERIFY(!EditForm->isVisible());
        }));
        QCOMPARE(fixture.captions(), order);
        QCOMPARE(selectedFields(fixture), before);
        QVERIFY(fixture.errors.isEmpty());
    }

    // The field column is the index of the box in the list made by fields(). The keypad's Enter
    // has a key code of its own, apart from Return, and therefore a row of its own. "after cancel"
    // deliberately names no box.
    void enterActsAsOk_data()
    {
        QTest::addColumn<QByteArray>("box");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("field");
        QTest::newRow("Return in hostname") << QByteArray("hostname") << int(Qt::Key_Return) << 0;
        QTest::newRow("Return in port") << QByteArray("port") << int(Qt::Key_Return) << 1;
        QTest::newRow("Return in user") << QByteArray("user") << int(Qt::Key_Return) << 2;
        QTest::newRow("Return in password") << QByteArray("password") << int(Qt::Key_Return) << 3;
        QTest::newRow("Return in editor") << QByteArray("editor") << int(Qt::Key_Return) << 4;
        QTest::newRow("keypad Enter in port") << QByteArray("port") << int(Qt::Key_Enter) << 1;
        QTest::newRow("Return after Cancel lost the keyboard")
            << QByteArray("after cancel") << int(Qt::Key_Return) << 4;
    }
    void enterActsAsOk()
    {
        QFETCH(QByteArray, box);
        QFETCH(int, key);
        QFETCH(int, field);
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        TForm1 &window = fixture.open();
        QStringList expected = selectedFields(fixture);
        // Just the field under test changes; the password row, for instance, expects "typed-3" at
        // index 3 and the other four as loaded. Comparing the whole list later also catches a box
        // stored in the wrong field.
        expected[field] = QStringLiteral("typed-") + QString::number(field);
        QVERIFY(whileDialogOpen([&] { window.EditAccount(); }, [&] {
            nameBoxes();
            QLineEdit *target = boxNamed(box);
            if (!target) {
                // Cancel had the keyboard, then the user went back into a box.
                EditForm->cancel_btn->setFocus(Qt::TabFocusReason);
                target = EditForm->editor;
                target->setFocus(Qt::BacktabFocusReason);
                // A push button in a dialog can become the default while it has the focus. Once
                // the focus is back in a box, Ok must be the default again, or the Return below
                // would press Cancel and drop the edit.
                QVERIFY(EditForm->ok_btn->isDefault());
            }
            retype(target, expected[field]);
            QTest::keyClick(target, Qt::Key(key));
            QVERIFY(!EditForm->isVisible());
            // A hidden dialog alone could also mean Cancel; the result tells the two apart.
            QCOMPARE(EditForm->result(), int(QDialog::Accepted));
        }));
        QCOMPARE(selectedFields(fixture), expected);
        QVERIFY(fixture.errors.isEmpty());
    }

    // Here Ok itself has the keyboard, so Return reaches the button and not a box. The user name
    // is then read from sub-item 1 of the row.
    void enterOnFocusedOk()
    {
        WindowFixture fixture;
        TForm1 &window = fixture.open();
        QVERIFY(whileDialogOpen([&] { window.EditAccount(); }, [&] {
            retype(EditForm->user, QStringLiteral("erin"));
            EditForm->ok_btn->setFocus(Qt::TabFocusReason);
            QTest::keyClick(EditForm->ok_btn, Qt::Key_Return);
            QVERIFY(!EditForm->isVisible());
        }));
        QCOMPARE(qb::AccountList::subItem(fixture.list().selectedRow(), 1), QStringLiteral("erin"));
    }

    // Nothing is checked or refused: each text comes back at the next edit exactly as typed.
    void storedAsTyped_data()
    {
        QTest::addColumn<QByteArray>("box");
        QTest::addColumn<QString>("text");
        QTest::newRow("password of punctuation")
            << QByteArray("password") << QStringLiteral("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
        QTest::newRow("password with blanks at both ends") << QByteArray("password") << QStringLiteral(" \"q\" ");
        // A null QString compares equal to an empty one, so these rows match a box that was
        // emptied by retype.
        QTest::newRow("empty password") << QByteArray("password") << QString();
        QTest::newRow("port abc") << QByteArray("port") << QStringLiteral("abc");
        QTest::newRow("empty port") << QByteArray("port") << QString();
        QTest::newRow("empty host name") << QByteArray("hostname") << QString();
        QTest::newRow("empty user") << QByteArray("user") << QString();
        QTest::newRow("empty editor") << QByteArray("editor") << QString();
        QTest::newRow("host name with an ampersand") << QByteArray("hostname") << QStringLiteral("a&b");
    }
    void storedAsTyped()
    {
        QFETCH(QByteArray, box);
        QFETCH(QString, text);
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        TForm1 &window = fixture.open();
        QVERIFY(whileDialogOpen([&] { window.EditAccount(); }, [&] {
            nameBoxes();
            retype(boxNamed(box), text);
            // The key is sent to Ok directly, so the button doesn't need the focus. Space presses
            // a button whether or not it is the default, which adds one more way of accepting.
            QTest::keyClick(EditForm->ok_btn, Qt::Key_Space);
        }));
        const QTreeWidgetItem *row = fixture.list().selectedRow();
        QVERIFY(row);
        const QStringList stored = selectedFields(fixture);
        // The names stand in the same order as in fields(), so the position found here is the
        // index of the stored text: "password" gives 3.
        const int field = QList<QByteArray>{"hostname", "port", "user", "password", "editor"}.indexOf(box);
        QCOMPARE(stored.at(field), text);
        QVERIFY(fixture.logLines().isEmpty());
        QVERIFY(fixture.errors.isEmpty());

        // The next edit shows it again; the password as one "*" per character.
        QVERIFY(whileDialogOpen([&] { window.EditAccount(); }, [&] {
            nameBoxes();
            QCOMPARE(boxNamed(box)->text(), text);
            QCOMPARE(EditForm->focusWidget(), EditForm->hostname);
            QCOMPARE(EditForm->hostname->selectedText(), EditForm->hostname->text());
            // The masked text is built from the stored length: the row with blanks at both ends
            // has five characters and shows five asterisks, an empty password none. A trimmed
            // password would come out shorter.
            QCOMPARE(EditForm->password->displayText(), QString(stored.at(3).size(), QLatin1Char('*')));
            QTest::keyClick(EditForm->hostname, Qt::Key_Escape);
        }));
    }

    // The selection goes away while the dialog is up, so Ok has no row to write to. It must still
    // close, and must not fall back on some other row.
    void okWithoutSelectedRowStoresNothing()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        TForm1 &window = fixture.open();
        QList<QStringList> before;
        for (int i = 0; i < fixture.list().rowCount(); ++i)
            before << fields(qb::AccountList::account(fixture.list().row(i)));
        QVERIFY(whileDialogOpen([&] { window.EditAccount(); }, [&] {
            retype(EditForm->hostname, QStringLiteral("aaa.example"));
            // Cleared from code, since the modal dialog keeps the user's own clicks from reaching
            // the list.
            fixture.list().clearSelection();
            QTest::mouseClick(EditForm->ok_btn, Qt::LeftButton);
            QVERIFY(!EditForm->isVisible());
        }));
        QList<QStringList> after;
        for (int i = 0; i < fixture.list().rowCount(); ++i)
            after << fields(qb::AccountList::account(fixture.list().row(i)));
        // Whole rows are compared in list order, so an edit stored in any row, an added row and a
        // changed order would all show.
        QCOMPARE(after, before);
    }

    void noSelectedRowShowsNothing()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        fixture.list().clearSelection();
        // The empty lambda isn't meant to run. EditAccount returns without an event loop, the
        // timer is stopped unfired, and the helper gives false at once, so the three calls cost no
        // waiting time.
        QVERIFY(!whileDialogOpen([&] { window.EditAccount(); }, [] {}));
        QVERIFY(!whileDialogOpen([&] { clickEditButton(window); }, [] {}));
        QVERIFY(!whileDialogOpen([&] { window.Edit1->trigger(); }, [] {}));
        QVERIFY(!EditForm->isVisible());

        // An empty list: nothing to edit either.
        WindowFixture empty;
        // A count of 0 gives a list with no rows, unlike the case above, where rows exist but none
        // is selected.
        empty.writeAccountFile("[general]\nnum_of_accounts=0\n");
        TForm1 &emptyWindow = empty.open();
        QVERIFY(!whileDialogOpen([&] { emptyWindow.EditAccount(); }, [] {}));
    }

    // Follows one edit through three stages: held in the list after Ok, written when the window
    // closes, and read back by a newly opened window.
    void editReachesFileOnlyAtClose()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString password = QStringLiteral("%&;=[]'\"#");
        QVERIFY(whileDialogOpen([&] { clickEditButton(window); }, [&] {
            QTest::keyClicks(EditForm->hostname, QStringLiteral("beta.example"));
            retype(EditForm->password, password);
            retype(EditForm->port, QStringLiteral("abc"));
            QTest::keyClick(EditForm->port, Qt::Key_Return);
        }));
        // Byte for byte the file that was written at the start: Ok changes the list in memory and
        // leaves the disk alone.
        QCOMPARE(fixture.accountFileContents(), kThreeAccounts);

        QVERIFY(window.close());
        const QByteArray saved = fixture.accountFileContents();
        QVERIFY(saved.contains("hostname=beta.example"));
        QVERIFY(saved.contains("port=abc"));
        // The password must not stand in the file as typed. That it can still be read back is
        // checked after the reopening below.
        QVERIFY(!saved.contains(password.toUtf8()));

        fixture.close();
        fixture.open();
        QCOMPARE(fixture.captions(), QStringList({"alpha.example", "beta.example", "zeta.example"}));
        // beta.example sorts between alpha and zeta, hence row 1. The user and the editor weren't
        // typed over, so they must come back with their first values, next to a port that isn't a
        // number.
        QCOMPARE(fields(qb::AccountList::account(fixture.list().row(1))),
                 QStringList({"beta.example", "abc", "carol", password, "/usr/bin/vi"}));
        QVERIFY(fixture.errors.isEmpty());
    }

    // The modal loop keeps the connection going: the server closing it is noticed while
    // the dialog is open.
    void connectionClosedWhileOpen()
    {
        QTcpServer server;
        // With no port given, the system picks a free one, and the account file is then written
        // with that number. The server therefore has to listen before the file is written.
        QVERIFY(server.listen(QHostAddress::LocalHost));
        WindowFixture fixture;
        fixture.writeAccountFile("[general]\nnum_of_accounts=1\n[account_1]\nhostname=127.0.0.1\nport=" +
                                 QByteArray::number(server.serverPort()) + "\n");
        TForm1 &window = fixture.open();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::mouseClick(window.ToolBar->widgetForAction(window.tb_connect), Qt::LeftButton);
        QVERIFY(server.waitForNewConnection(5000));
        QTcpSocket *peer = server.nextPendingConnection();
        QTRY_VERIFY(fixture.logLines().contains(QStringLiteral("Connected.")));
        QVERIFY(!window.tb_connect->isEnabled());

        QVERIFY(whileDialogOpen([&] { clickEditButton(window); }, [&] {
            // The server closes from inside the dialog's loop. The checks after it wait with
            // QTRY_VERIFY, which goes on handling events, so the client's socket can notice the
            // end of the connection.
            peer->disconnectFromHost();
            QTRY_VERIFY(fixture.logLines().contains(QStringLiteral("Connection closed.")));
            QVERIFY(EditForm->isVisible());
            // The toolbar has to follow the lost connection behind the dialog: connecting is
            // possible again and disconnecting isn't, while the dialog stays open.
            QVERIFY(window.tb_connect->isEnabled());
            QVERIFY(!window.tb_disconnect->isEnabled());
            QTest::keyClick(EditForm->hostname, Qt::Key_Escape);
        }));
        QVERIFY(fixture.errors.isEmpty());
    }

    // A file pushed while the dialog is open goes to the editor that the row holds then,
    // not the one typed in the dialog, and its push-back is sent while the dialog stays up.
    void pushedFileEditedWhileOpen()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        WindowFixture fixture;
        // The editor is a small script in the fixture's own folder, named by its full path, so the
        // test needs no editor installed on the machine.
        const QString editorPath = fixture.dir.filePath(QStringLiteral("append-line"));
        {
            QFile script(editorPath);
            QVERIFY(script.open(QIODevice::WriteOnly));
            // The temporary file's lines are separated by CR LF, the last one unended.
            script.write("#!/bin/sh\nprintf '\\r\\nedited' >> \"$1\"\n");
            // The script must be closed before it is run, because Linux refuses to execute a file
            // that is still open for writing. It also needs the execute permission set next.
            script.close();
            QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        fixture.writeAccountFile("[general]\nnum_of_accounts=1\n[account_1]\nhostname=127.0.0.1\nport=" +
                                 QByteArray::number(server.serverPort()) + "\nuser=u\npassword=p\neditor=" +
                                 editorPath.toUtf8() + "\n");
        TForm1 &window = fixture.open();
        window.tb_connect->trigger();
        QVERIFY(server.waitForNewConnection(5000));
        QTcpSocket *peer = server.nextPendingConnection();
        QByteArray received;
        // TCP may deliver the log-in in pieces, so each try adds what has arrived to what came
        // before, and the test waits for the last part of it.
        QTRY_VERIFY((received += peer->readAll()).contains("PUSH\n"));
        QCOMPARE(received, QByteArray("u p\nPUSH\n"));
        // Emptied so that the comparison in the dialog sees the push-back alone.
        received.clear();

        QVERIFY(whileDialogOpen([&] { window.tb_edit->trigger(); }, [&] {
            // This text is in the box but not stored. If the session used it, no editor would
            // start and the "edited" line awaited below wouldn't arrive.
            retype(EditForm->editor, QStringLiteral("/nonexistent/editor"));
            peer->write("SENDING notes.txt 2 x\nline one\nline two\n");
            QTRY_VERIFY_WITH_TIMEOUT((received += peer->readAll()).endsWith("edited\n"), 10000);
            // The two lines pushed plus the one that the script appends make the count 3. The CR
            // LF pairs of the temporary file come back as plain LF.
            QCOMPARE(received, QByteArray("PUT notes.txt 3\nline one\nline two\nedited\n"));
            QVERIFY(EditForm->isVisible());
            QTest::keyClick(EditForm->editor, Qt::Key_Escape);
        }));
        QVERIFY(fixture.logLines().contains(QStringLiteral("Pushing file back.")));
        // Sub-item 2 is the editor. Esc has dropped the typed path, so the row still holds the
        // script.
        QCOMPARE(qb::AccountList::subItem(fixture.list().selectedRow(), 2), editorPath);
        // The thread deletes its temporary file once the push-back is out.
        QTRY_VERIFY(QDir(fixture.paths().tempDirectory).isEmpty());
        QVERIFY(fixture.errors.isEmpty());
    }
};

// Builds a main function with a QApplication, which widgets need. The class is defined in a source
// file with Q_OBJECT, so the generated moc code has to be included after it.
QTEST_MAIN(TestEditDialog)
#include "test_edit_dialog.moc"
