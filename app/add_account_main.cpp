// quillbox-add-account: adds one account to an account file from a script, with the
// password read from standard input so that it never appears on a command line and is
// stored protected from the start. --files-named-after-server and --reconnect turn
// those options of the account on (see Account); --replace puts it in the place of the
// accounts of the same host, port and user, so that a script can set a new password.
// The account's fields are the bytes given, whatever code page they are in.
#include "accounts/account_file.h"
#include "platform/password_protection.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <exception>

namespace {

constexpr char kUsage[] = "Usage: quillbox-add-account [--files-named-after-server] [--reconnect] [--replace]\n"
                          "                            ACCOUNT_FILE HOST PORT USER EDITOR < password\n"
                          "       quillbox-add-account --help | --version\n"
                          "Adds an account to ACCOUNT_FILE (created when missing); the password is the\n"
                          "first line of standard input. With --files-named-after-server, the account's\n"
                          "edited files are named after the server's names; with --reconnect, a dropped\n"
                          "connection is opened again by itself. With --replace, the accounts\n"
                          "of the same HOST, PORT and USER go, and the new one takes their place.\n";

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<QByteArray> arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (arguments.size() == 2 && arguments[1] == "--version") {
        std::printf("quillbox-add-account %s\n", QUILLBOX_VERSION);
        return 0;
    }
    bool filesNamedAfterServer = false;
    bool reconnect = false;
    bool replace = false;
    while (arguments.size() > 1 && arguments[1].startsWith("--")) {
        if (arguments[1] == "--files-named-after-server")
            filesNamedAfterServer = true;
        else if (arguments[1] == "--reconnect")
            reconnect = true;
        else if (arguments[1] == "--replace")
            replace = true;
        else
            break;
        arguments.removeAt(1);
    }
    if (arguments.size() != 6) {
        std::fputs(kUsage, stderr);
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
        account.reconnect = reconnect;
        if (replace) {
            std::erase_if(accounts, [&](const qb::Account &old) {
                return old.hostname == account.hostname && old.port == account.port && old.user == account.user;
            });
        }
        accounts.push_back(std::move(account));
        qb::saveAccountFile(path, accounts, protection);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "quillbox-add-account: %s\n", error.what());
        return 1;
    }
    return 0;
}
