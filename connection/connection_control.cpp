// Opening and closing the connection, logging in, and keeping the list, Connect and
// Disconnect in step with the socket.
#include "accounts/account_list.h"
#include "app/Unit1.h"
#include "connection/wire_protocol.h"
#include "platform/client_socket.h"
#include "platform/str_to_int.h"

using qb::AccountList;

void TForm1::ConnectSelected()
{
    if (accounts->selectedCount() != 1)
        return;
    QTreeWidgetItem *row = accounts->selectedRow();
    accounts->setEnabled(false);
    tb_connect->setEnabled(false);
    tb_disconnect->setEnabled(true);
    if (MySocket->active())
        return;

    const QString host = AccountList::caption(row);
    LogLine(QStringLiteral("Trying to connect to ") + host);
    MySocket->setHost(host);
    // A port that is not a number raises here and leaves the controls locked.
    MySocket->setPort(qb::strToIntOrThrow(AccountList::subItem(row, 0)));
    MySocket->open();
}

void TForm1::accountsDblClick()
{
    if (accounts->selectedCount() == 1)
        ConnectSelected();
}

void TForm1::Disconnect()
{
    if (MySocket->active()) {
        LogLine(QStringLiteral("Trying to disconnect..."));
        // Closing delivers the disconnect notification, which calls us again.
        MySocket->close();
    }
    accounts->setEnabled(true);
    tb_connect->setEnabled(true);
    tb_disconnect->setEnabled(false);
}

void TForm1::MySocketConnect()
{
    // With the selected row removed meanwhile, the log-in goes out with empty fields.
    const QTreeWidgetItem *row = accounts->selectedRow();
    const QByteArray user = row ? AccountList::subItem(row, 1).toUtf8() : QByteArray();
    const QByteArray password = row ? AccountList::password(row).toUtf8() : QByteArray();
    LogLine(QStringLiteral("Connected."));
    LogLine(QStringLiteral("Sending username/password..."));
    MySocket->sendText(qb::wire::loginLine(user, password));
    MySocket->sendText(qb::wire::pushRequest());
}

void TForm1::MySocketDisconnect()
{
    LogLine(QStringLiteral("Connection closed."));
    Disconnect();
}

void TForm1::MySocketError(qb::SocketErrorEvent, int &)
{
    // The error code is left as it came, so the socket goes on to raise the error.
}
