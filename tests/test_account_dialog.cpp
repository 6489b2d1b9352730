// The account dialog as a user meets it: opened from the toolbar or the popup menu,
// typed into with the keyboard, closed with Ok, Enter, Cancel, Esc or the close box.
// The dialog is modal, so every check runs from a timer inside its event loop.
#include "accounts/account_file.h"
#include "gui/account_dialog.h"
#include "gui/account_list_view.h"
#include "platform/password_protection.h"
#include "support/account_file_builder.h"
#include "support/file_helpers.h"
#include "support/loopback_server.h"
#include "support/modal_dialog.h"
#include "support/text_fit.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// Three accounts; the first section ("mid") is the selected row after loading.
const QByteArray kThreeAccounts = "[general]\nnum_of_accounts=3\n"
                                  "[account_1]\nhostname=mid.example\nport=4006\nuser=carol\npassword=secret\n"
                                  "editor=/usr/bin/vi\n"
                                  "[account_2]\nhostname=alpha.example\n"
                                  "[account_3]\nhostname=zeta.example\n";

// The order is fixed: 0 host name, 1 port, 2 user, 3 password, 4 editor. enterActsAsOk() and
// storedAsTyped() index into it. The check box settings and an unreadable password are not in the
// list, so tests about those look at the account itself.
QStringList fields(const qb::Account &account)
{
    return {account.hostname, account.port, account.user, account.password, account.editor};
}

// Reads the row anew at each call, so a list taken before an edit can be compared with one taken
// after it. With no selected row the list is empty, and must not be indexed.
QStringList selectedFields(WindowFixture &fixture)
{
    const QTreeWidgetItem *row = fixture.list().selectedRow();
    return row ? fields(qb::AccountListView::account(row)) : QStringList();
}

// The dialog's controls, found by name once the window is built.
struct Dialog {
    // Holds plain pointers into the window, so build it after create() or open(), and build
    // another one after destroy().
    explicit Dialog(const WindowFixture &fixture)
        : window(&fixture.dialog()),
          hostname(fixture.dialogField("hostname")),
          port(fixture.dialogField("port")),
          user(fixture.dialogField("user")),
          password(fixture.dialogField("password")),
          editor(fixture.dialogField("editor")),
          filesNamedAfterServer(window->findChild<QCheckBox *>(QStringLiteral("filesNamedAfterServer"))),
          secureConnection(window->findChild<QCheckBox *>(QStringLiteral("secureConnection"))),
          reconnect(window->findChild<QCheckBox *>(QStringLiteral("reconnect"))),
          ok(fixture.dialogButton("okButton")),
          cancel(fixture.dialogButton("cancelButton"))
    {
    }
    // A lookup by name gives null when no control has that name. The tests ask this first, so a
    // renamed control fails the test at once instead of crashing it halfway.
    bool complete() const
    {
        return window && hostname && port && user && password && editor && filesNamedAfterServer && secureConnection
            && reconnect && ok && cancel;
    }

    // Must stay the first member: members are initialised in the order of their declaration, and
    // the check boxes are looked up through this pointer.
    qb::AccountDialog *window;
    QLineEdit *hostname;
    QLineEdit *port;
    QLineEdit *user;
    QLineEdit *password;
    QLineEdit *editor;
    QCheckBox *filesNamedAfterServer;
    QCheckBox *secureConnection;
    QCheckBox *reconnect;
    QPushButton *ok;
    QPushButton *cancel;
};

// Replaces a box's text by typing, as a user who selects everything and types over it.
void retype(QLineEdit *box, const QString &text)
{
    // The Backspace is needed for an empty text: keyClicks() then types nothing, and the selected
    // old text would stay.
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClicks(box, text);
}

} // namespace

// Each test builds its own WindowFixture, so nothing is carried from one to the next. The usual
// course is: write an account file, build the window, open the dialog through whileDialogOpen()
// and act in the check it is given, then look at the list, the log or the file. A QVERIFY or
// QCOMPARE that fails inside such a check leaves only the lambda; the test is marked as failed,
// but the lines after whileDialogOpen() still run.
class TestAccountDialog : public QObject {
    Q_OBJECT
private slots:
    // Both ways in must fill the dialog alike, so one body runs once for each.
    void opensFilledFromSelectedRow_data()
    {
        QTest::addColumn<bool>("fromMenu");
        QTest::newRow("toolbar button") << false;
        QTest::newRow("popup item") << true;
    }
    void opensFilledFromSelectedRow()
    {
        QFETCH(bool, fromMenu);
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        fixture.open();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        const auto open = [&] {
            if (fromMenu)
                fixture.action("editMenuItem")->trigger();
            else
                fixture.click("editAction");
        };
        // The expected texts are those of the section [account_1]: the first section is the
        // selected row, although the list sorts it between alpha and zeta.
        const bool shown = whileDialogOpen(dialog.window, open, [&] {
            QCOMPARE(dialog.hostname->text(), QStringLiteral("mid.example"));
            QCOMPARE(dialog.port->text(), QStringLiteral("4006"));
            QCOMPARE(dialog.user->text(), QStringLiteral("carol"));
            QCOMPARE(dialog.password->text(), QStringLiteral("secret"));
            QCOMPARE(dialog.editor->text(), QStringLiteral("/usr/bin/vi"));
            // The host name box has the keyboard, its text selected, so typing replaces it.
            QCOMPARE(dialog.window->focusWidget(), dialog.hostname);
            QCOMPARE(dialog.hostname->selectedText(), QStringLiteral("mid.example"));
            QVERIFY(dialog.window->isModal());
            // The key goes to the box, not to the dialog: a line edit leaves Esc to its parent,
            // and there it closes the dialog.
            QTest::keyClick(dialog.hostname, Qt::Key_Escape);
            QVERIFY(!dialog.window->isVisible());
        });
        // False here would mean that the dialog never came up and that none of the checks above
        // ran.
        QVERIFY(shown);
        QVERIFY(fixture.errors.isEmpty());
    }

    void dialogWindow()
    {
        WindowFixture fixture;
        // No account file is written, yet there is a row to edit: without a selected row the
        // dialog would not open, as noSelectedRowShowsNothing() checks.
        fixture.create();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        // The main window is built but not shown in this test, so the action is triggered directly
        // instead of clicking its toolbar button.
        const auto edit = [&] { fixture.action("editAction")->trigger(); };
        const bool shown = whileDialogOpen(dialog.window, edit, [&] {
            qb::AccountDialog *window = dialog.window;
            QCOMPARE(window->windowTitle(), QStringLiteral("Edit account"));
            // A dialog border: fixed size, a close box, no minimise or maximise box.
            const Qt::WindowFlags flags = window->windowFlags();
            // The window type has to be cut out with the mask and compared whole. Qt::Dialog
            // contains the bit of Qt::Window, so a plain "flags & Qt::Dialog" would also hold for
            // an ordinary window.
            QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
            QVERIFY(flags & Qt::WindowCloseButtonHint);
            QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
            QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
            // Equal minimum and maximum sizes are what keeps the user from resizing the dialog.
            QCOMPARE(window->minimumSize(), QSize(383, 224));
            QCOMPARE(window->maximumSize(), QSize(383, 224));
            QCOMPARE(window->geometry().size(), QSize(383, 224));
            // frameGeometry() counts the window's border and geometry() does not: the place is
            // that of the outer corner, the size that of the inside.
            QCOMPARE(window->frameGeometry().topLeft(), QPoint(186, 227));
            // family() gives the name that was asked for, not the font that was found, so this
            // holds on a machine without that font too.
            QCOMPARE(window->font().family(), QStringLiteral("MS Sans Serif"));
            // A font sized in points would give -1 here. A size in pixels keeps the text in step
            // with the layout, which is in pixels as well.
            QCOMPARE(window->font().pixelSize(), 11);

            QCOMPARE(dialog.password->echoMode(), QLineEdit::Password);
            // The default button is the one that Enter in a box presses, which enterActsAsOk()
            // builds on.
            QVERIFY(dialog.ok->isDefault());
            auto *hostnameLabel = window->findChild<QLabel *>(QStringLiteral("hostnameLabel"));
            QVERIFY(hostnameLabel);
            QCOMPARE(hostnameLabel->text(), QStringLiteral("Hostname & Port"));
            QCOMPARE(hostnameLabel->textFormat(), Qt::PlainText);
            // On a button the ampersand marks the shortcut letter: "&Ok" is shown as "Ok" and
            // answers to Alt+O. text() gives the caption with the mark still in it.
            QCOMPARE(dialog.ok->text(), QStringLiteral("&Ok"));
            QCOMPARE(dialog.cancel->text(), QStringLiteral("&Cancel"));
            dialog.cancel->click();
        });
        QVERIFY(shown);

        // Shown again where it stood: the place is kept from one edit to the next.
        QVERIFY(whileDialogOpen(dialog.window, edit, [&] {
            // The second opening goes through the same action, and neither place nor size may have
            // drifted from the first. This check ends without closing the dialog itself.
            QCOMPARE(dialog.window->frameGeometry().topLeft(), QPoint(186, 227));
            QCOMPARE(dialog.window->geometry().size(), QSize(383, 224));
        }));
    }

    void controlLayout_data()
    {
        // A place is relative to the control's parent. The host name box at (104, 16) in the
        // group, which stands at (8, 8), is therefore at (112, 24) in the dialog. Boxes to type in
        // have no caption, and theirs is not checked.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("place");
        QTest::addColumn<QString>("caption");
        QTest::newRow("group") << "generalGroup"
                               << "dialog" << QRect(8, 8, 369, 105) << "General Information";
        // For labels the size is a lower limit. This one covers x 16 to 94 and its box begins at
        // 104, so a wider font has 9 pixels to grow into before the box must give way.
        QTest::newRow("host name label") << "hostnameLabel"
                                         << "generalGroup" << QRect(16, 20, 79, 13) << "Hostname & Port";
        QTest::newRow("host name") << "hostname"
                                   << "generalGroup" << QRect(104, 16, 201, 21) << "";
        QTest::newRow("port") << "port"
                              << "generalGroup" << QRect(312, 16, 49, 21) << "";
        QTest::newRow("user label") << "userLabel"
                                    << "generalGroup" << QRect(16, 48, 22, 13) << "User";
        QTest::newRow("user") << "user"
                              << "generalGroup" << QRect(56, 44, 121, 21) << "";
        QTest::newRow("password label") << "passwordLabel"
                                        << "generalGroup" << QRect(184, 48, 46, 13) << "Password";
        QTest::newRow("password") << "password"
                                  << "generalGroup" << QRect(240, 44, 121, 21) << "";
        QTest::newRow("editor label") << "editorLabel"
                                      << "generalGroup" << QRect(16, 76, 27, 13) << "Editor";
        QTest::newRow("editor") << "editor"
                                << "generalGroup" << QRect(56, 72, 305, 21) << "";
        QTest::newRow("Ok") << "okButton"
                            << "dialog" << QRect(8, 120, 75, 25) << "&Ok";
        QTest::newRow("Cancel") << "cancelButton"
                                << "dialog" << QRect(302, 120, 75, 25) << "&Cancel";
        // The rows of the settings, below all the rest.
        QTest::newRow("files named after the server")
            << "filesNamedAfterServer"
            << "dialog" << QRect(8, 152, 369, 17) << "Name edited files after the server's names";
        // The rows of the settings are 24 pixels apart and 17 high. The last one begins at 200 and
        // so covers y up to 216, inside the dialog's fixed height of 224.
        QTest::newRow("secure connection") << "secureConnection"
                                           << "dialog" << QRect(8, 176, 369, 17) << "&Secure connection (TLS)";
        QTest::newRow("reconnect") << "reconnect"
                                   << "dialog" << QRect(8, 200, 369, 17) << "&Reconnect when the connection drops";
    }
    void controlLayout()
    {
        QFETCH(QString, control);
        QFETCH(QString, parent);
        QFETCH(QRect, place);
        QFETCH(QString, caption);
        WindowFixture fixture;
        fixture.create();
        qb::AccountDialog &dialog = fixture.dialog();
        // Looked up as a plain QWidget, because the rows name controls of several kinds; the casts
        // further down decide which rules apply.
        auto *widget = dialog.findChild<QWidget *>(control);
        QVERIFY(widget);
        auto *group = dialog.findChild<QGroupBox *>(QStringLiteral("generalGroup"));
        QVERIFY(group);
        // Placed as shown, not only as built.
        dialog.show();
        // show() starts no modal loop, unlike the edit action, so the checks can follow here
        // directly without whileDialogOpen().
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Both branches are cast because the conditional needs one common type, and a dialog
        // pointer and a group box pointer don't convert to each other.
        QCOMPARE(widget->parentWidget(),
                 parent == QLatin1String("dialog") ? static_cast<QWidget *>(&dialog) : static_cast<QWidget *>(group));
        QVERIFY(widget->isVisible());
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            // A label stands where the layout puts it, at least as large as the layout
            // has it, and wider when its whole caption needs more in the dialog's font.
            QCOMPARE(label->text(), caption);
            // The corner must match exactly while the size may exceed the layout's: a label grows
            // to the right and downwards only.
            QCOMPARE(label->geometry().topLeft(), place.topLeft());
            QVERIFY(label->width() >= place.width());
            QVERIFY(label->height() >= place.height());
            // Measured in the label's own font, whichever one the system supplied for the family
            // that was asked for.
            QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(caption));
        } else if (qobject_cast<QLineEdit *>(widget)) {
            // A box keeps its right edge; its left gives way to a label wider than the
            // layout's, most of its width kept.
            QCOMPARE(widget->geometry().topRight(), place.topRight());
            QCOMPARE(widget->height(), place.height());
            // With the right edge fixed, a left edge at or beyond the layout's means that the box
            // can shrink but never widen.
            QVERIFY(widget->x() >= place.x());
            // Whole numbers: for the host name box 201 * 3 / 4 is 150. Its right edge stays at
            // 304, so its left edge may move from 104 to 155 at most.
            QVERIFY(widget->width() >= place.width() * 3 / 4);
        } else {
            // The group box, the buttons and the check boxes don't adapt to the font: they stand
            // exactly where the layout has them.
            QCOMPARE(widget->geometry(), place);
            if (auto *button = qobject_cast<QPushButton *>(widget))
                QCOMPARE(button->text(), caption);
            else if (auto *box = qobject_cast<QGroupBox *>(widget))
                QCOMPARE(box->title(), caption);
            else if (auto *check = qobject_cast<QCheckBox *>(widget)) {
                QCOMPARE(check->text(), caption);
                // sizeHint() counts the box to tick and the gap beside it as well as the text, so
                // it is the width that the whole row needs.
                QVERIFY(check->sizeHint().width() <= place.width()); // the whole caption shows
            } else
                QFAIL("a control of an unknown kind");
        }
        // Labels and the group box are passed by the Tab key.
        if (qobject_cast<QLabel *>(widget) || qobject_cast<QGroupBox *>(widget))
            QCOMPARE(widget->focusPolicy() & Qt::TabFocus, 0);
        dialog.hide();
    }

    // Whatever the font, every caption shows whole: none runs under the box beside it
    // ("Hostname & Port" used to read "Hostname & Por").
    void captionsShownWhole()
    {
        WindowFixture fixture;
        fixture.create();
        qb::AccountDialog &dialog = fixture.dialog();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Asked only once the dialog is on the screen, since the answer depends on the room that
        // each widget really has.
        const QStringList cut = textsNotShownWhole(dialog);
        // The captions that are cut become the message, so a failure tells which texts need room
        // in the font at hand.
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral(" | "))));
        dialog.hide();
    }

    void tabOrder()
    {
        WindowFixture fixture;
        fixture.create();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.action("editAction")->trigger(); },
            [&] {
                // This is not the order from top to bottom: the three settings stand below the
                // buttons (y 152 and on, against 120) but come before them on the way of the Tab
                // key.
                const QList<QWidget *> order{dialog.hostname,
                                             dialog.port,
                                             dialog.user,
                                             dialog.password,
                                             dialog.editor,
                                             dialog.filesNamedAfterServer,
                                             dialog.secureConnection,
                                             dialog.reconnect,
                                             dialog.ok,
                                             dialog.cancel};
                // The focus chain, without the controls that take no focus.
                QList<QWidget *> chain;
                // The focus chain is a ring that also holds labels, the group box and the dialog
                // itself. The walk starts behind the host name box and stops when it is back
                // there, so that box is never put into the list.
                for (QWidget *w = order.first()->nextInFocusChain(); w != order.first(); w = w->nextInFocusChain())
                    if (w->focusPolicy() & Qt::TabFocus)
                        chain << w;
                // mid(1) leaves out the host name box, where the walk began.
                QCOMPARE(chain, order.mid(1));

                // Tab walks the order and wraps round; Shift+Tab walks it back.
                QCOMPARE(dialog.window->focusWidget(), order.first());
                // The modulo makes the wrap: with ten controls, step 9 ends on Cancel and step 10
                // on order.at(0), the host name again.
                for (int step = 1; step <= order.size(); ++step) {
                    // keyClick() gives the key to the widget it is told, so the widget with the
                    // keyboard has to be asked for anew at each step.
                    QTest::keyClick(dialog.window->focusWidget(), Qt::Key_Tab);
                    QCOMPARE(dialog.window->focusWidget(), order.at(step % order.size()));
                }
                // Starts from the host name, where the loop above ended: the first Shift+Tab wraps
                // back to Cancel, the last one returns to the host name.
                for (int step = order.size() - 1; step >= 0; --step) {
                    QTest::keyClick(dialog.window->focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
                    QCOMPARE(dialog.window->focusWidget(), order.at(step));
                }
                // A box reached with Tab has its text selected, ready to be typed over.
                QTest::keyClick(dialog.window->focusWidget(), Qt::Key_Tab);
                // The walk back ended on the host name, so this one Tab has led to the port box.
                QCOMPARE(dialog.port->selectedText(), dialog.port->text());
            }));
    }

    void okWithoutChanges()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        fixture.open();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        // Taken before the edit, because the row is read again afterwards and the two are compared
        // by value.
        const QStringList before = selectedFields(fixture);
        const QStringList order = fixture.captions();
        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.click("editAction"); },
            [&] { QTest::mouseClick(dialog.ok, Qt::LeftButton); }));
        QVERIFY(!dialog.window->isVisible());
        QCOMPARE(fixture.captions(), order);
        // The rows are sorted alpha, mid, zeta, so the account that was edited is row 1. It must
        // still be the selected one after Ok.
        QCOMPARE(fixture.list().selectedRow(), fixture.list().row(1));
        QCOMPARE(selectedFields(fixture), before);
        QVERIFY(fixture.errors.isEmpty());
    }

    // Each setting's check box shows the account's setting; Space turns it over, and
    // Ok stores it with the rest of the account as it was.
    void settingCheckBoxes_data()
    {
        // "key" is the setting's name in the account file, "box" the object name of its check box.
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("box");
        QTest::newRow("secure connection") << QByteArray("tls") << "secureConnection";
        QTest::newRow("reconnect") << QByteArray("reconnect") << "reconnect";
    }
    void settingCheckBoxes()
    {
        QFETCH(QByteArray, key);
        QFETCH(QString, box);
        WindowFixture fixture;
        // Only the first section of the text has an editor line, so only that account gets the
        // setting. For the first data row, "tls=1" is put right behind it. The copy is needed
        // since replace() works in place and the constant is shared by the other tests.
        fixture.writeAccountFile(
            QByteArray(kThreeAccounts).replace("editor=/usr/bin/vi\n", "editor=/usr/bin/vi\n" + key + "=1\n"));
        fixture.open();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        QCheckBox *setting = box == "reconnect" ? dialog.reconnect : dialog.secureConnection;
        // A pointer to the member lets one test body read whichever of the two flags the data row
        // is about.
        bool qb::Account::*const member = box == "reconnect" ? &qb::Account::reconnect : &qb::Account::secureConnection;
        // Two rounds on the same row. The first starts from the value loaded from the file and
        // turns it off; the second starts from what the first one's Ok stored and turns it on
        // again. So both directions go through the dialog.
        for (const bool before : {true, false}) {
            QVERIFY(whileDialogOpen(
                dialog.window, [&] { fixture.click("editAction"); },
                [&] {
                    QCOMPARE(setting->isChecked(), before);
                    setting->setFocus();
                    QTest::keyClick(setting, Qt::Key_Space);
                    QTest::mouseClick(dialog.ok, Qt::LeftButton);
                }));
            const qb::Account account = qb::AccountListView::account(fixture.list().selectedRow());
            // Space turned the setting over, so the row now holds the opposite of what the box
            // showed.
            QCOMPARE(account.*member, !before);
            // The five texts must come through each Ok unchanged, though only a check box was
            // touched.
            QCOMPARE(fields(account), QStringList({"mid.example", "4006", "carol", "secret", "/usr/bin/vi"}));
        }
        QVERIFY(fixture.errors.isEmpty());
    }

    void okWithNewHostname()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        fixture.open();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.click("editAction"); },
            [&] {
                // The host name is selected at opening: typing replaces it.
                QTest::keyClicks(dialog.hostname, QStringLiteral("Zulu.example"));
                // Only the host name is selected when the dialog opens; in the other boxes plain
                // typing would add to the old text, hence retype().
                retype(dialog.port, QStringLiteral("4100"));
                retype(dialog.user, QStringLiteral("dave"));
                retype(dialog.password, QStringLiteral("n3w pass"));
                retype(dialog.editor, QStringLiteral("/opt/edit it"));
                // The row is untouched until Ok.
                QCOMPARE(qb::AccountListView::caption(fixture.list().selectedRow()), QStringLiteral("mid.example"));
                // Up to here the typed texts exist in the dialog alone; this click carries them
                // over to the row.
                QTest::mouseClick(dialog.ok, Qt::LeftButton);
            }));
        // Letters weigh before case: Zulu goes after zeta.
        QCOMPARE(fixture.captions(), QStringList({"alpha.example", "zeta.example", "Zulu.example"}));
        // The new name has moved the row from place 1 to place 2. The selection must move with it:
        // one selected row, and it is the account just edited, not the one that took over its old
        // place.
        QCOMPARE(fixture.list().selectedCount(), 1);
        QCOMPARE(fixture.list().selectedRow(), fixture.list().row(2));
        QCOMPARE(selectedFields(fixture), QStringList({"Zulu.example", "4100", "dave", "n3w pass", "/opt/edit it"}));
        // An edit leaves no entry in the activity log.
        QVERIFY(fixture.logLines().isEmpty());
        QVERIFY(fixture.errors.isEmpty());
    }

    void closeWithoutStoring_data()
    {
        // The text only picks the branch in the test below; every one of these ways out must leave
        // the account as it was.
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
        fixture.open();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        // Both the selected account and the order of the rows are kept, so that a stored field and
        // a row that moved would each show up.
        const QStringList before = selectedFields(fixture);
        const QStringList order = fixture.captions();
        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.action("editMenuItem")->trigger(); },
            [&] {
                // Every field gets another value, so storing even one would be noticed.
                // "aaa.example" would also sort before alpha and change the captions.
                retype(dialog.hostname, QStringLiteral("aaa.example"));
                retype(dialog.port, QStringLiteral("1"));
                retype(dialog.user, QStringLiteral("x"));
                retype(dialog.password, QStringLiteral("y"));
                retype(dialog.editor, QStringLiteral("z"));
                // The check box is changed along with the texts; its setting is checked on its own
                // below because fields() doesn't contain it.
                QTest::mouseClick(dialog.filesNamedAfterServer, Qt::LeftButton);
                QVERIFY(dialog.filesNamedAfterServer->isChecked());
                if (how == QLatin1String("cancel")) {
                    QTest::mouseClick(dialog.cancel, Qt::LeftButton);
                } else if (how == QLatin1String("esc")) {
                    // Sent to a box that has just been typed into, where Esc must drop the text
                    // and not only leave the box.
                    QTest::keyClick(dialog.editor, Qt::Key_Escape);
                } else if (how == QLatin1String("esc on ok")) {
                    // Ok has the keyboard here, and Esc must still mean Cancel rather than press
                    // the focused button.
                    dialog.ok->setFocus(Qt::TabFocusReason);
                    QTest::keyClick(dialog.ok, Qt::Key_Escape);
                } else if (how == QLatin1String("enter on cancel")) {
                    // The button with the keyboard is the one that Enter presses.
                    dialog.cancel->setFocus(Qt::TabFocusReason);
                    QTest::keyClick(dialog.cancel, Qt::Key_Return);
                } else if (how == QLatin1String("space on cancel")) {
                    dialog.cancel->setFocus(Qt::TabFocusReason);
                    QTest::keyClick(dialog.cancel, Qt::Key_Space);
                } else if (how == QLatin1String("close")) {
                    // close() is false when the window refuses to close; this one has to accept.
                    QVERIFY(dialog.window->close());
                } else {
                    // The dialog's own slot, called without any key or click.
                    dialog.window->reject();
                }
                QVERIFY(!dialog.window->isVisible());
            }));
        QCOMPARE(fixture.captions(), order);
        QCOMPARE(selectedFields(fixture), before);
        // The box was checked before the dialog closed, so a setting that had slipped through
        // would be true here.
        QVERIFY(!fixture.list().selectedAccount()->filesNamedAfterServer);
        QVERIFY(fixture.errors.isEmpty());
    }

    // The option goes from the check box to the row and, at the close, to the account
    // file, and comes back checked; an account made with Add has it off. The other
    // accounts' sections never get the key.
    void filesNamedAfterServerThroughListAndFile()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        qb::MainWindow &window = fixture.open();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.click("editAction"); },
            [&] {
                // The account file has no such key yet, and a missing key must read as off.
                QVERIFY(!dialog.filesNamedAfterServer->isChecked());
                // From the editor box, Tab reaches the check box and Space checks it.
                dialog.editor->setFocus(Qt::TabFocusReason);
                // Tab from the last text box leads to the first of the settings, the same step
                // that tabOrder() walks.
                QTest::keyClick(dialog.editor, Qt::Key_Tab);
                QCOMPARE(dialog.window->focusWidget(), dialog.filesNamedAfterServer);
                QTest::keyClick(dialog.filesNamedAfterServer, Qt::Key_Space);
                QVERIFY(dialog.filesNamedAfterServer->isChecked());
                QTest::mouseClick(dialog.ok, Qt::LeftButton);
            }));
        // Ok has changed the row only; the file is written later, by the close.
        QVERIFY(fixture.list().selectedAccount()->filesNamedAfterServer);
        QCOMPARE(selectedFields(fixture), QStringList({"mid.example", "4006", "carol", "secret", "/usr/bin/vi"}));

        // Adds a fourth account, which is saved together with the others and must not pick up the
        // option from the one just edited.
        fixture.click("addAction");
        // close() writes the file but leaves the window object alive, so the old pointers are
        // valid until destroy() below.
        QVERIFY(window.close());
        const QByteArray saved = fixture.accountFileContents();
        // One key for four accounts: the option is written only where it is on, and accounts
        // without it keep their sections free of it.
        QCOMPARE(saved.count("files_named_after_server"), 1);
        // Finding the editor line and the key side by side shows that the key landed in the edited
        // account's section.
        QVERIFY(saved.contains("editor=/usr/bin/vi\nfiles_named_after_server=1\n"));

        // The old window must be gone before the file is loaded into a new one. The pointers in
        // "dialog" end here, which is why "again" is looked up below.
        fixture.destroy();
        fixture.open();
        const Dialog again(fixture);
        QVERIFY(again.complete());
        // Sorted by name, the edited account is row 1 and the added one row 2; the two selections
        // below rely on these numbers.
        QCOMPARE(fixture.captions(),
                 QStringList({"alpha.example", "mid.example", "new.server.example", "zeta.example"}));
        fixture.list().setCurrentItem(fixture.list().row(1));
        QVERIFY(whileDialogOpen(
            again.window, [&] { fixture.click("editAction"); },
            [&] {
                QVERIFY(again.filesNamedAfterServer->isChecked());
                // Enter with the check box in focus presses Ok, as in any box.
                again.filesNamedAfterServer->setFocus(Qt::TabFocusReason);
                // The box came up checked, so this click turns it off. The Enter that follows has
                // to store that, which the check after the dialog confirms.
                QTest::mouseClick(again.filesNamedAfterServer, Qt::LeftButton);
                QTest::keyClick(again.filesNamedAfterServer, Qt::Key_Return);
                QVERIFY(!again.window->isVisible());
            }));
        QVERIFY(!fixture.list().selectedAccount()->filesNamedAfterServer);
        // The added account, selected, is off.
        fixture.list().setCurrentItem(fixture.list().row(2));
        // This is new.server.example, the account made with Add before the window was closed and
        // loaded again.
        QVERIFY(whileDialogOpen(
            again.window, [&] { fixture.click("editAction"); },
            [&] { QVERIFY(!again.filesNamedAfterServer->isChecked()); }));
        QVERIFY(fixture.errors.isEmpty());
    }

    void enterActsAsOk_data()
    {
        // "field" is the place of the box in the list that fields() gives: 0 for the host name up
        // to 4 for the editor.
        QTest::addColumn<QByteArray>("box"); // empty: the editor box, after Cancel had the keyboard
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("field");
        QTest::newRow("Return in hostname") << QByteArray("hostname") << int(Qt::Key_Return) << 0;
        QTest::newRow("Return in port") << QByteArray("port") << int(Qt::Key_Return) << 1;
        QTest::newRow("Return in user") << QByteArray("user") << int(Qt::Key_Return) << 2;
        QTest::newRow("Return in password") << QByteArray("password") << int(Qt::Key_Return) << 3;
        QTest::newRow("Return in editor") << QByteArray("editor") << int(Qt::Key_Return) << 4;
        // The Enter of the keypad has its own key code in Qt, so it needs a row of its own.
        QTest::newRow("keypad Enter in port") << QByteArray("port") << int(Qt::Key_Enter) << 1;
        QTest::newRow("Return after Cancel lost the keyboard") << QByteArray() << int(Qt::Key_Return) << 4;
    }
    void enterActsAsOk()
    {
        QFETCH(QByteArray, box);
        QFETCH(int, key);
        QFETCH(int, field);
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        fixture.create();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        // Starts from the account as loaded and replaces a single entry, so the comparison at the
        // end also shows that the other four fields stayed as they were. It needs a selected row,
        // since an empty list could not be indexed.
        QStringList expected = selectedFields(fixture);
        // For the port this gives "typed-1", which is no number; the dialog takes any text, as
        // storedAsTyped() shows in detail.
        expected[field] = QStringLiteral("typed-") + QString::number(field);
        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.action("editAction")->trigger(); },
            [&] {
                QLineEdit *target = nullptr;
                if (box.isEmpty()) {
                    // Cancel had the keyboard, then the user went back into a box.
                    dialog.cancel->setFocus(Qt::TabFocusReason);
                    target = dialog.editor;
                    target->setFocus(Qt::BacktabFocusReason);
                    // While Cancel had the keyboard, it was the button that Enter would press. Ok
                    // must have become the default again as soon as a box took over.
                    QVERIFY(dialog.ok->isDefault());
                } else {
                    // No setFocus() here, because keyClick() hands the keys straight to the widget
                    // it is given.
                    target = fixture.dialogField(box.constData());
                    QVERIFY(target);
                }
                retype(target, expected[field]);
                QTest::keyClick(target, Qt::Key(key));
                QVERIFY(!dialog.window->isVisible());
                // Being hidden is not proof enough, as Cancel hides the dialog too; only the
                // result tells that it was Ok.
                QCOMPARE(dialog.window->result(), int(QDialog::Accepted));
            }));
        QCOMPARE(selectedFields(fixture), expected);
        QVERIFY(fixture.errors.isEmpty());
    }

    void enterOnFocusedOk()
    {
        WindowFixture fixture;
        fixture.create();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.action("editAction")->trigger(); },
            [&] {
                retype(dialog.user, QStringLiteral("erin"));
                // A focused button takes Enter for itself, which is another path than Enter in a
                // box pressing the default button.
                dialog.ok->setFocus(Qt::TabFocusReason);
                QTest::keyClick(dialog.ok, Qt::Key_Return);
                QVERIFY(!dialog.window->isVisible());
            }));
        // Column 1 of the list shows the user and column 2 the editor; the password is not looked
        // for in a column but read through account().
        QCOMPARE(qb::AccountListView::subItem(fixture.list().selectedRow(), 1), QStringLiteral("erin"));
    }

    // Nothing is checked or refused: each text comes back at the next edit exactly as typed.
    void storedAsTyped_data()
    {
        // "box" is both the control's object name and, further down, the key to its place in
        // fields().
        QTest::addColumn<QByteArray>("box");
        QTest::addColumn<QString>("text");
        QTest::newRow("password of punctuation")
            << QByteArray("password") << QStringLiteral("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
        // The blanks and the quotation marks belong to the password: nothing may be trimmed or
        // stripped from either end.
        QTest::newRow("password with blanks at both ends") << QByteArray("password") << QStringLiteral(" \"q\" ");
        QTest::newRow("empty password") << QByteArray("password") << QString();
        QTest::newRow("port abc") << QByteArray("port") << QStringLiteral("abc");
        QTest::newRow("empty port") << QByteArray("port") << QString();
        // Even an account without a host name is stored, and its row stays selected.
        QTest::newRow("empty host name") << QByteArray("hostname") << QString();
        QTest::newRow("empty user") << QByteArray("user") << QString();
        QTest::newRow("empty editor") << QByteArray("editor") << QString();
        // In a caption an ampersand would be taken for a shortcut mark; in a field it has to
        // survive as a character.
        QTest::newRow("host name with an ampersand") << QByteArray("hostname") << QStringLiteral("a&b");
    }
    void storedAsTyped()
    {
        QFETCH(QByteArray, box);
        QFETCH(QString, text);
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        fixture.create();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        QLineEdit *typedInto = fixture.dialogField(box.constData());
        QVERIFY(typedInto);
        const auto edit = [&] { fixture.action("editAction")->trigger(); };
        QVERIFY(whileDialogOpen(dialog.window, edit, [&] {
            retype(typedInto, text);
            // Space presses a button when the key is released, a third way to Ok beside the click
            // and Enter.
            QTest::keyClick(dialog.ok, Qt::Key_Space);
        }));
        const QTreeWidgetItem *row = fixture.list().selectedRow();
        QVERIFY(row);
        const QStringList stored = selectedFields(fixture);
        // The names stand in the order of fields(), so the place of the box here is the index of
        // its text there. "port", for example, gives 1.
        const int field = QList<QByteArray>{"hostname", "port", "user", "password", "editor"}.indexOf(box);
        QCOMPARE(stored.at(field), text);
        // A text such as the port "abc" must not bring up a complaint, neither in the log nor
        // through the error box.
        QVERIFY(fixture.logLines().isEmpty());
        QVERIFY(fixture.errors.isEmpty());

        // The next edit shows it again; the password as one "*" per character.
        QVERIFY(whileDialogOpen(dialog.window, edit, [&] {
            QCOMPARE(typedInto->text(), text);
            // The last edit ended on Ok, yet the dialog starts at the host name again, with its
            // text selected.
            QCOMPARE(dialog.window->focusWidget(), dialog.hostname);
            QCOMPARE(dialog.hostname->selectedText(), dialog.hostname->text());
            // Index 3 is the password, whichever box was typed into. The password " "q" " with its
            // two blanks has five characters and shows as five stars.
            QCOMPARE(dialog.password->displayText(), QString(stored.at(3).size(), QLatin1Char('*')));
            QTest::keyClick(dialog.hostname, Qt::Key_Escape);
        }));
    }

    // Fields are shown decoded as UTF-8 where the whole field is valid UTF-8, else as
    // Latin-1, in the list and in the dialog. Ok and an in-place edit that change
    // nothing keep every field's bytes (the password protected from its own); a field
    // the user changes is written in UTF-8.
    void fieldsOfOtherCodePagesKept()
    {
        WindowFixture fixture;
        // The byte F4 followed by "t" is no valid UTF-8, so that field is read as Latin-1, while
        // C3 A9 in the editor is a valid pair and gives one letter. The literal is split behind A9
        // because a hex escape takes in every hex digit that follows, and the "d" of "dit" is one.
        fixture.writeAccountFile("[general]\nnum_of_accounts=1\n[account_1]\nhostname=h\xF4te.example\nport=4006\n"
                                 "user=j\xFCrgen\npassword=p\xE4ss\neditor=/opt/\xC3\xA9"
                                 "dit\n");
        fixture.open();
        qb::AccountListView &list = fixture.list();
        // Each field is decoded on its own: the host name and the user come out as Latin-1
        // although the editor of the same account is UTF-8.
        QCOMPARE(fixture.captions(), QStringList{QString::fromLatin1("h\xF4te.example")});
        QCOMPARE(qb::AccountListView::subItem(list.row(0), 1), QString::fromLatin1("j\xFCrgen"));
        QCOMPARE(qb::AccountListView::subItem(list.row(0), 2),
                 QString::fromUtf8("/opt/\xC3\xA9"
                                   "dit"));
        // The account as raw bytes, against which both edits that change nothing are compared.
        // Comparing decoded texts would not notice bytes that had been converted on the way.
        const qb::Account asLoaded{"h\xF4te.example", "4006", "j\xFCrgen", "p\xE4ss",
                                   "/opt/\xC3\xA9"
                                   "dit"};

        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.click("editAction"); },
            [&] {
                QCOMPARE(dialog.hostname->text(), QString::fromLatin1("h\xF4te.example"));
                QCOMPARE(dialog.user->text(), QString::fromLatin1("j\xFCrgen"));
                QCOMPARE(dialog.password->text(), QString::fromLatin1("p\xE4ss"));
                QCOMPARE(dialog.editor->text(),
                         QString::fromUtf8("/opt/\xC3\xA9"
                                           "dit"));
                // The boxes hold decoded text, so this Ok could write back other bytes than were
                // loaded. The next check asks for the original ones.
                QTest::mouseClick(dialog.ok, Qt::LeftButton);
            }));
        QCOMPARE(qb::AccountListView::account(list.row(0)), asLoaded);

        // The second way to change a host name: an editor box opened in the row itself, without
        // the dialog.
        list.editItem(list.row(0), 0);
        auto *inPlace = list.findChild<QLineEdit *>();
        QVERIFY(inPlace);
        QTest::keyClick(inPlace, Qt::Key_Return);
        // The view may hide its editor at once but delete it only later from the event loop, so
        // either state counts as finished.
        QTRY_VERIFY(!list.findChild<QLineEdit *>() || !list.findChild<QLineEdit *>()->isVisible());
        QCOMPARE(qb::AccountListView::account(list.row(0)), asLoaded);

        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.click("editAction"); },
            [&] {
                // Moves the cursor to the end without selecting, so that the "2" is added to the
                // name instead of replacing it.
                dialog.user->end(false);
                QTest::keyClicks(dialog.user, QStringLiteral("2"));
                QTest::mouseClick(dialog.ok, Qt::LeftButton);
            }));
        QVERIFY(fixture.window->close());
        const QByteArray saved = fixture.accountFileContents();
        // Only the user was changed, and only its bytes differ: the single FC has become C3 BC.
        // The host name in the line above it keeps its F4.
        QVERIFY2(saved.contains("hostname=h\xF4te.example\nport=4006\nuser=j\xC3\xBCrgen2\n"), saved.constData());
        QVERIFY(saved.contains("editor=/opt/\xC3\xA9"
                               "dit\n"));
        // The password is not in the file as plain text, so it can't be searched for there. It is
        // loaded with the same key file that the window used, and must give the original bytes.
        const qb::PasswordProtection protection(fixture.paths().passwordKeyFile);
        QCOMPARE(qb::loadAccountFile(fixture.paths().accountFile, protection).at(0).password, QByteArray("p\xE4ss"));
        QVERIFY(fixture.errors.isEmpty());
    }

    void okWithoutSelectedRowStoresNothing()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        fixture.create();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        QList<QStringList> before;
        // All rows are recorded, not just the selected one: with the selection gone, the typed
        // name could otherwise end up in another row unnoticed. The list follows the order of the
        // rows, so a row that moved would show as well.
        for (int i = 0; i < fixture.list().rowCount(); ++i)
            before << fields(qb::AccountListView::account(fixture.list().row(i)));
        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.action("editAction")->trigger(); },
            [&] {
                retype(dialog.hostname, QStringLiteral("aaa.example"));
                // The modal dialog keeps the user from the list but not the program, so the
                // selection can vanish after the dialog was filled.
                fixture.list().clearSelection();
                // Ok has no row to write to now; it must still close the dialog.
                QTest::mouseClick(dialog.ok, Qt::LeftButton);
                QVERIFY(!dialog.window->isVisible());
            }));
        QList<QStringList> after;
        for (int i = 0; i < fixture.list().rowCount(); ++i)
            after << fields(qb::AccountListView::account(fixture.list().row(i)));
        QCOMPARE(after, before);
    }

    void noSelectedRowShowsNothing()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        fixture.open();
        qb::AccountDialog *dialog = &fixture.dialog();
        fixture.list().clearSelection();
        // False is the result wanted here: the dialog never came up, so the empty check had
        // nothing to run in.
        QVERIFY(!whileDialogOpen(
            dialog, [&] { fixture.click("editAction"); }, [] {}));
        QVERIFY(!whileDialogOpen(
            dialog, [&] { fixture.action("editMenuItem")->trigger(); }, [] {}));
        QVERIFY(!dialog->isVisible());

        // An empty list: nothing to edit either.
        WindowFixture empty;
        // A second fixture beside the first: it has saved the first one's environment and error
        // sink, and being built later it is destroyed earlier, so they are put back in the right
        // order. A file with a count of 0 gives an empty list, unlike no file at all.
        empty.writeAccountFile("[general]\nnum_of_accounts=0\n");
        empty.create();
        QCOMPARE(empty.list().rowCount(), 0);
        QVERIFY(!whileDialogOpen(
            &empty.dialog(), [&] { empty.action("editAction")->trigger(); }, [] {}));
    }

    void editReachesFileOnlyAtClose()
    {
        WindowFixture fixture;
        fixture.writeAccountFile(kThreeAccounts);
        qb::MainWindow &window = fixture.open();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        // These characters could upset an account file of sections and "key=value" lines, so the
        // password has to come back whole after a save and a load.
        const QString password = QStringLiteral("%&;=[]'\"#");
        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.click("editAction"); },
            [&] {
                // Typed over the selected old name. The new one still sorts between alpha and
                // zeta, so the account stays in row 1.
                QTest::keyClicks(dialog.hostname, QStringLiteral("beta.example"));
                retype(dialog.password, password);
                retype(dialog.port, QStringLiteral("abc"));
                QTest::keyClick(dialog.port, Qt::Key_Return);
            }));
        // Ok has changed the row, yet the file is still byte for byte what the test wrote, its
        // plain password included.
        QCOMPARE(fixture.accountFileContents(), kThreeAccounts);

        QVERIFY(window.close());
        const QByteArray saved = fixture.accountFileContents();
        QVERIFY(saved.contains("hostname=beta.example"));
        QVERIFY(saved.contains("port=abc"));
        // The close has written the password in protected form; its plain text must not be found
        // anywhere in the file.
        QVERIFY(!saved.contains(password.toUtf8()));

        fixture.destroy();
        // A fresh window sees only what is in the file, so the checks below are about what was
        // saved and not about what the old list still held.
        fixture.create();
        QCOMPARE(fixture.captions(), QStringList({"alpha.example", "beta.example", "zeta.example"}));
        // The typed password comes back exactly, and the editor that nobody touched is still
        // there.
        QCOMPARE(fields(qb::AccountListView::account(fixture.list().row(1))),
                 QStringList({"beta.example", "abc", "carol", password, "/usr/bin/vi"}));
        QVERIFY(fixture.errors.isEmpty());
    }

    // A password this user's key can't open shows as an empty box that says so. Ok
    // with the box untouched keeps the stored value; a password typed anew replaces
    // it, and Connect then sends that one.
    void unreadablePasswordKeptUnlessRetyped()
    {
        // Declared before the fixture, so that it is destroyed after it: the window never outlives
        // the server it talks to.
        LoopbackServer server;
        QVERIFY(server.listening());
        WindowFixture fixture;
        AccountEntry account;
        // The server listens on this machine and tells its port, which can't be written into the
        // test beforehand.
        account.port = server.portText();
        account.user = QStringLiteral("carol");
        // Protected with a key from another file than the one paths() gives to the window, so the
        // window's own key can't open it. The other file lies in the sandbox too.
        account.password =
            QString::fromLatin1(qb::PasswordProtection(fixture.dir.filePath(QStringLiteral("other/key"))).protect("x"));
        fixture.writeAccountFile(accountFileText({account}));
        qb::MainWindow &window = fixture.open();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());

        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.click("editAction"); },
            [&] {
                // The box itself is empty; the words that it can't be read are its placeholder and
                // so can't be stored as a password by mistake.
                QCOMPARE(dialog.password->text(), QString());
                QCOMPARE(dialog.password->placeholderText(), QStringLiteral("can't be read"));
                // Changing another field makes this Ok store something while the password box
                // stays untouched.
                retype(dialog.user, QStringLiteral("carla"));
                QTest::mouseClick(dialog.ok, Qt::LeftButton);
            }));
        const qb::Account kept = qb::AccountListView::account(fixture.list().selectedRow());
        QCOMPARE(kept.user, QStringLiteral("carla"));
        // The protected text is carried along exactly as it came from the file, since it can't be
        // opened and protected anew.
        QCOMPARE(kept.unreadablePassword, account.password);
        // Saves and hides the window but doesn't destroy it, so the same dialog is opened again
        // below.
        QVERIFY(window.close());
        QVERIFY(fixture.accountFileContents().contains("password=" + account.password.toUtf8() + "\n"));

        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.click("editAction"); },
            [&] {
                // The box is empty at the start, so nothing has to be selected or removed before
                // typing.
                QTest::keyClicks(dialog.password, QStringLiteral("n3w"));
                QTest::mouseClick(dialog.ok, Qt::LeftButton);
            }));
        // The new password has taken the place of the stored text, and the account counts as
        // readable again.
        QVERIFY(!qb::AccountListView::account(fixture.list().selectedRow()).passwordUnreadable());
        // Typed anew, the box no longer says it can't be read.
        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.click("editAction"); },
            [&] {
                QCOMPARE(dialog.password->placeholderText(), QString());
                QCOMPARE(dialog.password->text(), QStringLiteral("n3w"));
            }));
        // Connecting shows which password is really used, beyond what the dialog displays.
        fixture.click("connectAction");
        QVERIFY(server.waitForLogin());
        // The login is the user and the password with a blank between them, followed by a line
        // PUSH. The user is the one changed in the first edit, the password the one from the
        // second.
        QCOMPARE(server.received(), QByteArray("carla n3w\nPUSH\n"));
        QVERIFY(fixture.errors.isEmpty());
    }

    // The modal loop keeps the connection going: the server closing it is noticed while
    // the dialog is open.
    void connectionClosedWhileOpen()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        WindowFixture fixture;
        AccountEntry account;
        account.port = server.portText();
        fixture.writeAccountFile(accountFileText({account}));
        fixture.open();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        fixture.click("connectAction");
        QVERIFY(server.waitForLogin());
        // That the server has the login doesn't mean that the window has logged it yet, so the
        // line is waited for.
        QTRY_VERIFY(fixture.logLines().contains(QStringLiteral("Connected.")));
        // While connected the list is disabled, but the account can still be opened for editing,
        // as the next step does.
        QCOMPARE(fixture.controls(), QStringLiteral("locked"));

        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.click("editAction"); },
            [&] {
                server.closeConnection();
                // Waiting inside the check keeps events running, and the news of the closed
                // connection arrives through them.
                QTRY_VERIFY(fixture.logLines().contains(QStringLiteral("Connection closed.")));
                QVERIFY(dialog.window->isVisible());
                // The window behind the dialog has unlocked its controls already, not only after
                // the dialog is gone.
                QCOMPARE(fixture.controls(), QStringLiteral("idle"));
                QTest::keyClick(dialog.hostname, Qt::Key_Escape);
            }));
        QVERIFY(fixture.errors.isEmpty());
    }

    // A file pushed while the dialog is open goes to the editor that the row holds then,
    // not the one typed in the dialog, and its push-back is sent while the dialog stays up.
    void pushedFileEditedWhileOpen()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        WindowFixture fixture;
        const QString editorPath = fixture.dir.filePath(QStringLiteral("append-line"));
        // The script adds one line to the file it is given and ends, which stands for a user who
        // edits, saves and quits. The doubled backslash leaves the "\n" for printf to turn into a
        // line end.
        writeScript(editorPath, "printf 'edited\\n' >> \"$1\"\n");
        AccountEntry account;
        account.port = server.portText();
        account.user = QStringLiteral("u");
        account.password = QStringLiteral("p");
        account.editor = editorPath;
        fixture.writeAccountFile(accountFileText({account}));
        fixture.create();
        const Dialog dialog(fixture);
        QVERIFY(dialog.complete());
        fixture.action("connectAction")->trigger();
        QVERIFY(server.waitForLogin());
        // Checked before the dialog opens, so the push below is sure to meet a finished login.
        QCOMPARE(server.received(), QByteArray("u p\nPUSH\n"));

        QVERIFY(whileDialogOpen(
            dialog.window, [&] { fixture.action("editAction")->trigger(); },
            [&] {
                // Typed but not confirmed. If the window took its editor from here, no script
                // would run and the returned file below would never come.
                retype(dialog.editor, QStringLiteral("/nonexistent/editor"));
                // The 2 is the number of lines that follow. The file comes back with 3, as the
                // script has added "edited".
                server.send("SENDING notes.txt 2 x\nline one\nline two\n");
                // The whole round (receive, run the editor, send back) has to finish while the
                // dialog is still up, which the next line checks.
                QVERIFY(server.waitForReturned("PUT notes.txt 3\nline one\nline two\nedited\n"));
                QVERIFY(dialog.window->isVisible());
                QTest::keyClick(dialog.editor, Qt::Key_Escape);
            }));
        QVERIFY(fixture.logLines().contains(QStringLiteral("Pushing file back.")));
        // Esc has dropped the typed editor, so the row still names the script.
        QCOMPARE(qb::AccountListView::subItem(fixture.list().selectedRow(), 2), editorPath);
        // The run deletes its temporary file once the push-back is out.
        QTRY_VERIFY(QDir(fixture.paths().tempDirectory).isEmpty());
        QVERIFY(fixture.errors.isEmpty());
    }
};

QTEST_MAIN(TestAccountDialog)
#include "test_account_dialog.moc"
