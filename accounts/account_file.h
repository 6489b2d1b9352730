#pragma once
// The account file: an INI file that keeps the account list between runs, beside the
// program or, where the program's folder can't be written, in the user's
// configuration folder (locateAccountFile()).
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

// What the choice of the account file's place looks at.
struct ProgramFolderState {
    bool accountFileExists = false; // the account file beside the program is there
    bool writable = false;          // the program's folder can be written
};

// Where the account file is: beside the program (accountFilePath()) when it is there
// or when the program's folder can be written, so that a portable copy keeps its
// accounts with it; otherwise, as for a program installed in a system folder,
// "quillbox.ini" in `configFolder`, the user's Quillbox folder (the password key's).
QString chooseAccountFilePath(const QString &executablePath, const QString &configFolder, ProgramFolderState state);

// chooseAccountFilePath() for the folder as it is on disk. When the choice is
// `configFolder`, the missing folders of it are created with mode 0700; one that
// can't be created is left to the save, which then reports the file as unwritable.
// "Writable" is as the save sees it: write access and a write permission bit, so a
// read-only folder counts as read-only for root as well.
QString locateAccountFile(const QString &executablePath, const QString &configFolder);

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
