#pragma once
// The account file: an INI file beside the program that keeps the account list
// between runs.
//
//   [general]
//   num_of_accounts=N
//   [account_1]            one section per account, numbered from 1 in list order
//   hostname=...
//   port=...
//   user=...
//   password=qbx1:...      protected (see PasswordProtection)
//   editor=...
#include "accounts/account.h"
#include "platform/password_protection.h"

#include <QString>

#include <vector>

namespace qb {

// The host name of an account whose section has no "hostname".
inline const QString defaultServerHost = QStringLiteral("localhost");

// The most accounts that are loaded, whatever the count in the file says, so that a
// damaged count cannot make start-up create millions of rows.
inline constexpr qint32 maxAccountCount = 100'000;

// The program's path with the part of its file name from the last dot on replaced by
// ".ini", or with ".ini" appended when the file name has no dot.
QString accountFilePath(const QString &executablePath);

// The accounts of the file, in file order (section account_1 first). Never fails: a
// missing or unreadable file gives one account made of defaults. A count below 1 gives
// none; a count above maxAccountCount gives maxAccountCount. Protected passwords are
// turned back; plain ones are taken as they are.
std::vector<Account> loadAccountFile(const QString &path, const PasswordProtection &protection);

// Writes the count and one section per account (passwords protected), keeping every
// other line of the file, sections above the new count included. The file is replaced
// atomically with mode 0600. Throws FileWriteError "Unable to write to <full path>"
// when it can't be written (the old file is then left as it was), and PlatformError
// when the protection key can't be had.
void saveAccountFile(const QString &path, const std::vector<Account> &accounts, const PasswordProtection &protection);

} // namespace qb
