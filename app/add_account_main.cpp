// quillbox-add-account: adds one account to an account file from a script, with the
// password read from standard input so that it never appears on a command line and is
// stored protected from the start. --files-named-after-server and --reconnect turn
// those options of the account on (see Account).
#include "accounts/account_file.h"
#include "platform/password_protection.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    // The options come first, in any order.
    bool filesNamedAfterServer = false;
    bool reconnect = false;
    while (arguments.size() > 1 && arguments[1].startsWith(QLatin1String("--"))) {
        if (arguments[1] == QLatin1String("--files-named-after-server"))
            filesNamedAfterServer = true;
        else if (arguments[1] == QLatin1String("--reconnect"))
            reconnect = true;
        else
            break;
        arguments.removeAt(1);
    }
    if (arguments.size() != 6) {
        std::fprintf(stderr,
                     "usage: quillbox-add-account [--files-named-after-server] [--reconnect] ACCOUNT_FILE HOST PORT\n"
                     "         USER EDITOR < password\n"
                     "Adds an account to ACCOUNT_FILE (created when missing); the password is the\n"
                     "first line of standard input. With --files-named-after-server, the account's\n"
                     "edited files are named after the server's names; with --reconnect, a dropped\n"
                     "connection is opened again by itself.\n");
        return 2;
    }
    QTextStream input(stdin);
    const QString password = input.readLine();

    try {
        const qb::PasswordProtection protection(qb::PasswordProtection::defaultKeyFilePath());
        const QString &path = arguments[1];
        // A missing file loads as one account of defaults, which is not wanted here.
        std::vector<qb::Account> accounts;
        if (QFile::exists(path))
            accounts = qb::loadAccountFile(path, protection);
        qb::Account account{arguments[2], arguments[3], arguments[4], password, arguments[5]};
        account.filesNamedAfterServer = filesNamedAfterServer;
        account.reconnect = reconnect;
        accounts.push_back(std::move(account));
        qb::saveAccountFile(path, accounts, protection);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "quillbox-add-account: %s\n", error.what());
        return 1;
    }
    return 0;
}
