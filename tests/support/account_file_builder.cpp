/*
 * Builds the text of an account file from the entries, writing each value as it is, without
 * escaping.
 */
#include "support/account_file_builder.h"

QByteArray accountFileText(const QList<AccountEntry> &entries)
{
    QByteArray text = "[general]\nnum_of_accounts=" + QByteArray::number(entries.size()) + "\n";
    for (int i = 0; i < entries.size(); ++i) {
        const AccountEntry &entry = entries[i];
        // Sections count from 1 while the list counts from 0: entries[0] becomes "[account_1]".
        text += "[account_" + QByteArray::number(i + 1) + "]\n";
        text += "hostname=" + entry.host.toUtf8() + "\n";
        text += "port=" + entry.port.toUtf8() + "\n";
        text += "user=" + entry.user.toUtf8() + "\n";
        text += "password=" + entry.password.toUtf8() + "\n";
        text += "editor=" + entry.editor.toUtf8() + "\n";
    }
    return text;
}
