// quillbox-add-account: adds one account to an account file from a script, with the
// password read from standard input so that it never appears on a command line and is
// stored protected from the start. --files-named-after-server turns that option of the
// account on (see Account). The account's fields are the bytes given, whatever code
// page they are in.
#include "accounts/account_file.h"
#include "platform/password_protection.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<QByteArray> arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    const bool filesNamedAfterServer = arguments.size() > 1 && arguments[1] == "--files-named-after-server";
    if (filesNamedAfterServer)
        arguments.removeAt(1);
    if (arguments.size() != 6) {
        std::fprintf(stderr,
                     "usage: quillbox-add-account [--files-named-after-server] ACCOUNT_FILE HOST PORT USER EDITOR\n"
                     "         < password\n"
                     "Adds an account to ACCOUNT_FILE (created when missing); the password is the\n"
                     "first line of standard input. With --files-named-after-server, the account's\n"
                     "edited files are named after the server's names.\n");
        return 2;
    }
    QFile input;
    QByteArray password;
    if (input.open(stdin, QIODevice::ReadOnly))
        password = input.readLine();
    if (password.endsWith('\n'))
        password.chop(1);
    if (password.endsWith('\r'))
        password.chop(1);

    try {
        const qb::PasswordProtection protection(qb::PasswordProtection::defaultKeyFilePath());
        const QString path = QFile::decodeName(arguments[1]);
        // A missing file loads as one account of defaults, which is not wanted here.
        std::vector<qb::Account> accounts;
        if (QFile::exists(path))
            accounts = qb::loadAccountFile(path, protection);
        qb::Account account{arguments[2], arguments[3], arguments[4], password, arguments[5]};
        account.filesNamedAfterServer = filesNamedAfterServer;
        accounts.push_back(std::move(account));
        qb::saveAccountFile(path, accounts, protection);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "quillbox-add-account: %s\n", error.what());
        return 1;
    }
    return 0;
}
