// Adding and removing accounts in the list.
#include "accounts/account_list.h"
#include "app/Unit1.h"

void TForm1::AddAccount()
{
    // The new row goes to its sorted place; the selection stays as it is.
    accounts->appendAccount(qb::Account{QStringLiteral("new.server.example"), QStringLiteral("1234"),
                                        QStringLiteral("someone"), QStringLiteral("setanewonehere"),
                                        QStringLiteral("c:\\windows\\notepad.exe")});
}

void TForm1::RemoveAccount()
{
    // The last row is never removed.
    if (accounts->selectedCount() != 1 || accounts->rowCount() < 2)
        return;
    accounts->deleteRow(accounts->selectedRow());
    accounts->clearSelection();
}
