// The account file as the program uses it: load, save, load again gives the same
// accounts, every field the same bytes, whatever code page they are in. Passwords go
// through the protection with a fixed key, so protected passwords in the input are
// opened, and every saved one is sealed from its exact bytes and opened again; a
// protected one that the key can't open stays as it was stored.
//
// Input: the account file's bytes. A file that asks for more than 64 accounts is
// skipped, to keep each run quick (the cap on the count has its own unit test).
#include "accounts/account_file.h"
#include "fuzz_support.h"
#include "ini_value_forms.h"
#include "platform/ini_file.h"
#include "platform/password_protection.h"

#include <cstdint>
#include <vector>

namespace {

using qb::Account;
using qb::fuzz::fail;
using qb::fuzz::shown;

// The key of the seed corpus's protected passwords: bytes 0, 1, ..., 31.
QByteArray fixedKey()
{
    QByteArray key(32, Qt::Uninitialized);
    for (int i = 0; i < key.size(); ++i)
        key[i] = char(i);
    return key;
}

void compare(const QByteArray &before, const QByteArray &after, const char *field, bool always)
{
    // A field loaded from the file holds no LF or NUL and ends with no CR, so it is
    // stored as it is; it may still be one that the reader takes apart.
    if (before != after && (always || qb::fuzz::iniReadsBackWhole(before)))
        fail("an account field changes when saved and loaded again",
             QByteArray(field) + ": " + shown(before) + " became " + shown(after));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView fileBytes(reinterpret_cast<const char *>(data), qsizetype(size));
    qb::fuzz::Sandbox sandbox;
    const QString path = sandbox.filePath(QStringLiteral("quillbox.ini"));
    qb::fuzz::writeFile(path, fileBytes);
    qb::fuzz::writeFile(sandbox.filePath(QStringLiteral("key")), fixedKey());
    if (qb::IniFile::load(path).readInteger(u"general", u"num_of_accounts", 1) > 64)
        return 0;

    const qb::PasswordProtection protection(sandbox.filePath(QStringLiteral("key")));
    const std::vector<Account> loaded = qb::loadAccountFile(path, protection);
    try {
        qb::saveAccountFile(path, loaded, protection);
    } catch (const std::exception &error) {
        fail("the sandbox's account file can't be saved", error.what());
    }
    const std::vector<Account> reloaded = qb::loadAccountFile(path, protection);

    if (reloaded.size() != loaded.size())
        fail("another number of accounts is loaded after a save",
             QByteArray::number(qulonglong(loaded.size())) + " became "
                 + QByteArray::number(qulonglong(reloaded.size())));
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        compare(loaded[i].hostname, reloaded[i].hostname, "hostname", false);
        compare(loaded[i].port, reloaded[i].port, "port", false);
        compare(loaded[i].user, reloaded[i].user, "user", false);
        compare(loaded[i].editor, reloaded[i].editor, "editor", false);
        // The protected form has no blanks, quotes or line breaks: every password
        // comes back exactly, and one the key can't open is kept exactly as stored.
        compare(loaded[i].password, reloaded[i].password, "password", true);
        compare(loaded[i].unreadablePassword, reloaded[i].unreadablePassword, "unreadable password", true);
        // The option is written as 1, or as 0 over a value that reads as on.
        if (loaded[i].filesNamedAfterServer != reloaded[i].filesNamedAfterServer)
            fail("the option files_named_after_server changes when saved and loaded again",
                 loaded[i].filesNamedAfterServer ? "on became off" : "off became on");
    }
    return 0;
}
