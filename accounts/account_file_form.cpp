// The window's side of the account file: the rows in, the rows out.
#include "accounts/account_file.h"
#include "accounts/account_list.h"
#include "app/Unit1.h"

void TForm1::LoadAccounts()
{
    // All rows go in first and are sorted once; the row of the file's first section
    // is the one selected.
    const std::vector<qb::Account> stored = qb::loadAccountFile(m_paths.accountFile, *m_protection);
    const std::vector<QTreeWidgetItem *> rows = accounts->appendAccounts(stored);
    if (!rows.empty())
        rows.front()->setSelected(true);
}

void TForm1::SaveAccounts()
{
    qb::saveAccountFile(m_paths.accountFile, accounts->allAccounts(), *m_protection);
}
