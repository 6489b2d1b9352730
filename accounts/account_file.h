#pragma once
// The account file: an INI file that keeps the account list between runs, beside a
// program in a folder of the user's own or, for an installed program, in the user's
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
//   files_named_after_server=1   only while that option is on (see Account)
#include "accounts/account.h"
#include "platform/password_protection.h"

#include <QString>

#include <vector>

namespace qb {

// The host name of an account whose section has no "hostname".
inline const QByteArray kDefaultServerHost = QByteArrayLiteral("localhost");

// The most accounts that are loaded, whatever the count in the file says, so that a
// damaged count cannot make start-up create millions of rows.
inline constexpr qint32 kMaxAccountCount = 100'000;

// The program's path with the part of its file name from the last dot on replaced by
// ".ini", or with ".ini" appended when the file name has no dot.
QString accountFilePath(const QString &executablePath);

// What the choice of the account file's place looks at, besides the program's path.
struct ProgramFolderState {
    bool accountFileExists = false; // an account file (or a link) is beside the program
    bool accountFileUsable = true;  // ...and it is this user's, or one this user may read and write
    bool writable = false;          // the program's folder can be written
    bool configFileExists = false;  // this user's account file in the configuration folder is there
};

// Where the accounts are loaded from and saved to.
struct AccountFileLocation {
    QString path;     // saved to, and normally loaded from
    QString readFrom; // loaded from: `path`, or a file an earlier version left elsewhere
};

// A folder that installed programs live in: /bin, /sbin, /usr/bin, /usr/sbin,
// /usr/games and their /usr/local twins, or one in or below /opt, /snap, /usr/lib,
// /usr/libexec, /usr/local/lib or /usr/local/libexec.
bool isSystemFolder(const QString &folder);

// Where the account file is. "quillbox.ini" in `configFolder`, the user's Quillbox
// folder (the password key's), for a program installed in a system folder, whoever
// runs it (root included). Otherwise beside the program (accountFilePath()), so that
// a copy in a folder of the user's own (a build tree, ~/apps/) keeps its accounts
// with it: when the file there is this user's or one this user may read and write,
// or when there is none and the folder can be written. A file of another user that
// this user can't read or write, or a folder that can't be written, sends the
// accounts to `configFolder` as well.
// An account file beside an installed program, left there by an earlier version that
// wrote it in that place, is read (not written) while this user has none in
// `configFolder` yet.
AccountFileLocation chooseAccountFile(const QString &executablePath, const QString &configFolder,
                                      ProgramFolderState state);

// chooseAccountFile() for the folders as they are on disk. When the file goes to
// `configFolder`, the missing folders of it are created with mode 0700; one that
// can't be created is left to the save, which then reports the file as unwritable.
// "Writable" is as the save sees it: write access and a write permission bit, so a
// read-only folder counts as read-only for root as well.
AccountFileLocation locateAccountFile(const QString &executablePath, const QString &configFolder);

// The accounts of the file, in file order (section account_1 first). Never fails: a
// missing or unreadable file gives one account made of defaults. A count below 1 gives
// none; a count above kMaxAccountCount gives kMaxAccountCount. Each field is the
// value's bytes as the file holds them (IniFile::readBytes()). An option key reads as
// on for 1, true, yes or on (any case) and as off for anything else. Protected
// passwords are turned back to their exact bytes; plain ones are taken as they are; a
// protected one that this user's key can't open leaves the password empty and is
// kept in unreadablePassword.
std::vector<Account> loadAccountFile(const QString &path, const PasswordProtection &protection);

// Writes the count and one section per account, each field byte for byte (passwords
// protected from their exact bytes; an unreadable one written back exactly as it was
// read; an option key only while it is on, or as
// 0 over a value that would read as on), keeping every other line of the file,
// sections above the new count included. The file is replaced atomically with mode
// 0600, or written in place when only that is possible (IniFile::save()). Throws
// FileWriteError "Unable to write to <full path>" when it can't be written (the old
// file is then left as it was), and PlatformError when the protection key can't be
// had.
void saveAccountFile(const QString &path, const std::vector<Account> &accounts, const PasswordProtection &protection);

} // namespace qb
