#include "accounts/Unit3.h"

#include "accounts/account_list.h"
#include "app/Unit1.h"
#include "platform/error_guard.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

TEditForm *EditForm = nullptr;

namespace {

constexpr QPoint kDialogPlace(186, 227);
constexpr QSize kClientSize(383, 152);

QLineEdit *editBox(QWidget *parent, const QRect &place)
{
    auto *box = new QLineEdit(parent);
    box->setGeometry(place);
    return box;
}

QLabel *label(QWidget *parent, const QString &text, const QRect &place)
{
    auto *caption = new QLabel(text, parent);
    caption->setGeometry(place);
    return caption;
}

} // namespace

TEditForm::TEditForm(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Edit account"));
    // A dialog border: fixed size, no minimise or maximise box, a close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(kClientSize);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);

    GroupBox2 = new QGroupBox(QStringLiteral("General Information"), this);
    GroupBox2->setGeometry(8, 8, 369, 105);
    // The label of the form shows "Hostname & Port": a single ampersand, no mnemonic.
    Label1 = label(GroupBox2, QStringLiteral("Hostname & Port"), QRect(16, 20, 79, 13));
    Label1->setTextFormat(Qt::PlainText);
    hostname = editBox(GroupBox2, QRect(104, 16, 201, 21));
    port = editBox(GroupBox2, QRect(312, 16, 49, 21));
    Label2 = label(GroupBox2, QStringLiteral("User"), QRect(16, 48, 22, 13));
    user = editBox(GroupBox2, QRect(56, 44, 121, 21));
    Label3 = label(GroupBox2, QStringLiteral("Password"), QRect(184, 48, 46, 13));
    password = editBox(GroupBox2, QRect(240, 44, 121, 21));
    password->setEchoMode(QLineEdit::Password);
    // Every character shows as "*", as the form has always shown it.
    password->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    Label4 = label(GroupBox2, QStringLiteral("Editor"), QRect(16, 76, 27, 13));
    editor = editBox(GroupBox2, QRect(56, 72, 305, 21));

    // Ok is the default button: Enter in any box presses it. A button that has the
    // keyboard takes Enter for itself while it has it (auto-default), so Enter on a
    // focused Cancel cancels instead of storing the edit.
    ok_btn = new QPushButton(QStringLiteral("&Ok"), this);
    ok_btn->setGeometry(8, 120, 75, 25);
    ok_btn->setAutoDefault(true);
    ok_btn->setDefault(true);
    cancel_btn = new QPushButton(QStringLiteral("&Cancel"), this);
    cancel_btn->setGeometry(302, 120, 75, 25);
    cancel_btn->setAutoDefault(true);

    setTabOrder(hostname, port);
    setTabOrder(port, user);
    setTabOrder(user, password);
    setTabOrder(password, editor);
    setTabOrder(editor, ok_btn);
    setTabOrder(ok_btn, cancel_btn);

    connect(ok_btn, &QPushButton::clicked, this, qb::guarded([this] { ok_btnClick(); }));
    connect(cancel_btn, &QPushButton::clicked, this, qb::guarded([this] { cancel_btnClick(); }));
    // Esc and the close box reject the dialog, which changes nothing: as Cancel.
}

void TEditForm::ok_btnClick()
{
    qb::AccountList *list = Form1 ? Form1->accounts : nullptr;
    if (list && list->selectedCount() == 1) {
        QTreeWidgetItem *row = list->selectedRow();
        list->setCaption(row, hostname->text());
        list->setPassword(row, password->text());
        list->setSubItem(row, 0, port->text());
        list->setSubItem(row, 1, user->text());
        list->setSubItem(row, 2, editor->text());
    }
    accept();
}

void TEditForm::cancel_btnClick()
{
    reject();
}

void TEditForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_placed)
        return;
    m_placed = true;
    move(kDialogPlace);
}

void TForm1::EditAccount()
{
    if (accounts->selectedCount() != 1 || !EditForm)
        return;
    const QTreeWidgetItem *row = accounts->selectedRow();
    EditForm->password->setText(qb::AccountList::password(row));
    EditForm->hostname->setText(qb::AccountList::caption(row));
    EditForm->port->setText(qb::AccountList::subItem(row, 0));
    EditForm->user->setText(qb::AccountList::subItem(row, 1));
    EditForm->editor->setText(qb::AccountList::subItem(row, 2));
    // The host name has the keyboard with its text selected, so typing replaces it.
    EditForm->hostname->setFocus();
    EditForm->hostname->selectAll();
    EditForm->exec();
}
