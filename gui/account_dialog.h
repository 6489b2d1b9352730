#pragma once
// The account dialog: edits the five fields of one account and, in a block of rows
// below them, its settings: name edited files after the server's names, secure
// connection (TLS), reconnect when the connection drops. The boxes show the fields by
// shownText(). Ok hands them on as typed, without any check, with every other setting
// of the account as it was: a box left showing its field gives the field's bytes back
// unchanged, a box whose text changed gives that text in UTF-8. Cancel, Esc and the
// close box change nothing. A password this user's key can't open shows as an empty
// box that says so, and stays as stored unless something is typed into the box.
#include "accounts/account.h"

#include <QDialog>

class QCheckBox;
class QLineEdit;

namespace qb {

class AccountDialog : public QDialog {
    Q_OBJECT
public:
    explicit AccountDialog(QWidget *parent = nullptr);

    // Fills the boxes from `account`, gives the host name the keyboard with its text
    // selected, and shows the dialog modally until it closes.
    void edit(const Account &account);

signals:
    // Ok was pressed: the five fields as typed and the settings as checked. The
    // dialog closes right after.
    void okPressed(const qb::Account &account);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QLineEdit *m_hostname = nullptr;
    QLineEdit *m_port = nullptr;
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
    QLineEdit *m_editor = nullptr;
    QCheckBox *m_filesNamedAfterServer = nullptr;
    QCheckBox *m_reconnect = nullptr;
    QCheckBox *m_secureConnection = nullptr;
    Account m_editing; // as it was when the dialog opened
    bool m_placed = false;
};

} // namespace qb
