#include "gui/account_dialog.h"

#include "gui/frame_placement.h"
#include "platform/eight_bit_text.h"
#include "platform/error_guard.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace qb {

namespace {

constexpr QPoint kDialogPlace(186, 227);
// The classic layout and, below it, a block of rows for the account's settings
// beyond the five fields, one check box a row.
constexpr int kSettingsTop = 152;
constexpr int kSettingRowHeight = 24;
constexpr int kSettingRows = 3;
constexpr QSize kClientSize(383, kSettingsTop + kSettingRows * kSettingRowHeight);
// The least room between a label and its box.
constexpr int kLabelGap = 4;

QLineEdit *editBox(QWidget *parent, const char *name, const QRect &place)
{
    auto *box = new QLineEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(place);
    return box;
}

// A label sized to its text in the dialog's font, its left and top where the layout
// puts them: the layout's label widths came from a narrower font.
QLabel *label(QWidget *parent, const char *name, const QString &text, const QPoint &topLeft)
{
    auto *caption = new QLabel(text, parent);
    caption->setObjectName(QLatin1String(name));
    caption->setTextFormat(Qt::PlainText); // "Hostname & Port" shows its ampersand
    caption->move(topLeft);
    caption->adjustSize();
    return caption;
}

// The box starts right of its label however wide the font makes the label, its right
// edge where the layout puts it: a label is never run under its box.
void besideLabel(const QLabel *caption, QLineEdit *box)
{
    const int left = caption->geometry().right() + 1 + kLabelGap;
    if (box->x() < left)
        box->setGeometry(QRect(QPoint(left, box->y()), box->geometry().bottomRight()));
}

// What a screen reader says for a box: its own name, not the group's title.
void describe(QWidget *box, const QString &name, const QString &description)
{
    box->setAccessibleName(name);
    box->setAccessibleDescription(description);
}

// A check box in row `row` of the settings block.
QCheckBox *settingBox(QWidget *parent, const char *name, const QString &text, int row)
{
    auto *box = new QCheckBox(text, parent);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(8, kSettingsTop + row * kSettingRowHeight, 369, 17);
    return box;
}

QPushButton *button(QWidget *parent, const char *name, const QString &text, const QRect &place)
{
    auto *pushButton = new QPushButton(text, parent);
    pushButton->setObjectName(QLatin1String(name));
    pushButton->setGeometry(place);
    // A button that has the keyboard takes Enter for itself while it has it, so Enter
    // on a focused Cancel cancels instead of storing the edit.
    pushButton->setAutoDefault(true);
    return pushButton;
}

// A box's text as it is stored: exactly as typed, except for NUL characters, which a
// paste can bring in and no field can hold (the account file and the wire end a
// text there). A box still showing the field it was filled from gives the field's
// own bytes back, whatever code page they are in.
QByteArray typed(const QLineEdit *box, const QByteArray &shownFrom)
{
    QString text = box->text();
    text.remove(QChar(u'\0'));
    return editedBytes(shownFrom, text);
}

} // namespace

AccountDialog::AccountDialog(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("accountDialog"));
    setWindowTitle(QStringLiteral("Edit account"));
    // A dialog border: fixed size, no minimise or maximise box, a close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(kClientSize);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);

    auto *group = new QGroupBox(QStringLiteral("General Information"), this);
    group->setObjectName(QStringLiteral("generalGroup"));
    group->setGeometry(8, 8, 369, 105);
    const QLabel *hostnameLabel = label(group, "hostnameLabel", QStringLiteral("Hostname & Port"), QPoint(16, 20));
    m_hostname = editBox(group, "hostname", QRect(104, 16, 201, 21));
    besideLabel(hostnameLabel, m_hostname);
    m_port = editBox(group, "port", QRect(312, 16, 49, 21));
    const QLabel *userLabel = label(group, "userLabel", QStringLiteral("User"), QPoint(16, 48));
    m_user = editBox(group, "user", QRect(56, 44, 121, 21));
    besideLabel(userLabel, m_user);
    const QLabel *passwordLabel = label(group, "passwordLabel", QStringLiteral("Password"), QPoint(184, 48));
    m_password = editBox(group, "password", QRect(240, 44, 121, 21));
    besideLabel(passwordLabel, m_password);
    m_password->setEchoMode(QLineEdit::Password);
    // Every character shows as "*", as the dialog has always shown it.
    m_password->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    const QLabel *editorLabel = label(group, "editorLabel", QStringLiteral("Editor"), QPoint(16, 76));
    m_editor = editBox(group, "editor", QRect(56, 72, 305, 21));
    besideLabel(editorLabel, m_editor);

    describe(m_hostname, QStringLiteral("Hostname"), QStringLiteral("The server's host name or address."));
    describe(m_port, QStringLiteral("Port"), QStringLiteral("The server's port number."));
    describe(m_user, QStringLiteral("User"), QStringLiteral("The user name to log in with."));
    describe(m_password, QStringLiteral("Password"), QStringLiteral("The password to log in with."));
    describe(m_editor, QStringLiteral("Editor"),
             QStringLiteral("The program that opens each file; the file goes back to the server when it ends."));

    // Ok is the default button: Enter in any box presses it.
    QPushButton *ok = button(this, "okButton", QStringLiteral("&Ok"), QRect(8, 120, 75, 25));
    ok->setDefault(true);
    QPushButton *cancel = button(this, "cancelButton", QStringLiteral("&Cancel"), QRect(302, 120, 75, 25));
    ok->setAccessibleDescription(QStringLiteral("Keeps the account as typed."));
    cancel->setAccessibleDescription(QStringLiteral("Closes the dialog and changes nothing."));

    // Below everything else, so that the rest stands where it always stood.
    m_filesNamedAfterServer =
        settingBox(this, "filesNamedAfterServer", QStringLiteral("Name edited files after the server's names"), 0);
    m_filesNamedAfterServer->setToolTip(
        QStringLiteral("Each file goes to the editor under its name on the server, in a private folder of its own, "
                       "instead of as TMP<n>.$$$: editors then show that name and highlight by its extension."));
    m_secureConnection = settingBox(this, "secureConnection", QStringLiteral("&Secure connection (TLS)"), 1);
    m_secureConnection->setToolTip(
        QStringLiteral("The connection is encrypted (quillbox-serve --tls). At the first connection the server's "
                       "fingerprint is shown to be checked, then remembered."));
    m_reconnect = settingBox(this, "reconnect", QStringLiteral("&Reconnect when the connection drops"), 2);
    m_reconnect->setToolTip(
        QStringLiteral("When the server closes the connection or the network drops it, Quillbox connects again by "
                       "itself, after 1 s, then 2, 4, ... up to 60 s between tries, until Disconnect."));

    setTabOrder(m_hostname, m_port);
    setTabOrder(m_port, m_user);
    setTabOrder(m_user, m_password);
    setTabOrder(m_password, m_editor);
    setTabOrder(m_editor, m_filesNamedAfterServer);
    setTabOrder(m_filesNamedAfterServer, m_secureConnection);
    setTabOrder(m_secureConnection, m_reconnect);
    setTabOrder(m_reconnect, ok);
    setTabOrder(ok, cancel);

    connect(ok, &QPushButton::clicked, this, guarded([this] {
                // Every other setting of the account stays as it was.
                Account edited = m_editing;
                edited.hostname = typed(m_hostname, m_editing.hostname);
                edited.port = typed(m_port, m_editing.port);
                edited.user = typed(m_user, m_editing.user);
                edited.password = typed(m_password, m_editing.password);
                edited.editor = typed(m_editor, m_editing.editor);
                edited.filesNamedAfterServer = m_filesNamedAfterServer->isChecked();
                edited.secureConnection = m_secureConnection->isChecked();
                edited.reconnect = m_reconnect->isChecked();
                // An unreadable password stays as stored unless the box was typed into.
                if (m_password->isModified())
                    edited.unreadablePassword.clear();
                emit okPressed(edited);
                accept();
            }));
    // Esc and the close box reject the dialog, which changes nothing: as Cancel.
    connect(cancel, &QPushButton::clicked, this, guarded([this] { reject(); }));
}

void AccountDialog::edit(const Account &account)
{
    m_editing = account;
    m_password->setText(shownText(account.password)); // clears the box's modified flag
    m_password->setPlaceholderText(account.passwordUnreadable() ? QStringLiteral("can't be read") : QString());
    m_password->setToolTip(account.passwordUnreadable()
                               ? QStringLiteral("The stored password can't be read with this user's key. Type it "
                                                "again; left empty, it is kept as stored.")
                               : QString());
    m_hostname->setText(shownText(account.hostname));
    m_port->setText(shownText(account.port));
    m_user->setText(shownText(account.user));
    m_editor->setText(shownText(account.editor));
    m_filesNamedAfterServer->setChecked(account.filesNamedAfterServer);
    m_secureConnection->setChecked(account.secureConnection);
    m_reconnect->setChecked(account.reconnect);
    // The host name has the keyboard with its text selected, so typing replaces it.
    m_hostname->setFocus();
    m_hostname->selectAll();
    exec();
}

void AccountDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_placed)
        return;
    m_placed = true;
    move(kDialogPlace);
    // Under a window manager the place is that of the frame, known only once shown.
    placeByFrameOnceShown(*this, kDialogPlace);
}

} // namespace qb
