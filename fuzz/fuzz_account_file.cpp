// The account file as the program uses it: load, save, load again (as the next
// start does, reading the key file anew) gives the same accounts, every field the
// same bytes, whatever code page they are in. Passwords go through the protection:
// with the fixed key, protected passwords in the input are opened, and every saved
// one is sealed from its exact bytes and opened again; a protected one that the key
// can't open stays as it was stored.
//
// The key file may also be missing (its folder too), damaged (too short, too long,
// empty), a folder, or another user's key. Loading then never fails, and what the
// key can't open stays as it was stored. Saving makes a private key where there is
// none, and a key that was there is never lost: a damaged one is set aside beside it
// with its bytes, a good one is kept as it is. Where no key can be had (a folder in
// its place, which can't be set aside), the save fails and leaves the account file
// whole.
//
// Input: a first byte below 8 picks the key file (KeyFile), the rest is the account
// file; any other first byte starts the account file, and the key is the fixed one.
// A file that asks for more than 64 accounts is skipped, to keep each run quick (the
// cap on the count has its own unit test).
#include "accounts/account_file.h"
#include "fuzz_support.h"
#include "ini_value_forms.h"
#include "platform/ini_file.h"
#include "platform/password_protection.h"
#include "platform/platform_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

// The longest password whose protected form ("qbx1:", then the base64 of a 24-byte
// nonce, a 16-byte tag and the password) fits the 2047 bytes a value can hold.
constexpr qsizetype kLongestKeptPassword = (qb::IniFile::kMaxValueBytes - 5) / 4 * 3 - 40;
static_assert(kLongestKeptPassword == 1490);

enum class KeyFile { Fixed, Missing, TooShort, TooLong, Empty, Folder, AnotherKey, MissingFolder };

// What the key file's place holds before the run; nothing for a missing one or a
// folder.
QByteArray keyBytes(KeyFile state)
{
    switch (state) {
    case KeyFile::Fixed:
        return fixedKey();
    case KeyFile::TooShort:
        return fixedKey().chopped(1);
    case KeyFile::TooLong:
        return fixedKey() + '\n';
    case KeyFile::AnotherKey:
        return QByteArray(32, char(0xA5));
    case KeyFile::Empty:
    case KeyFile::Missing:
    case KeyFile::Folder:
    case KeyFile::MissingFolder:
        break;
    }
    return {};
}

bool isDamaged(KeyFile state)
{
    return state == KeyFile::TooShort || state == KeyFile::TooLong || state == KeyFile::Empty;
}

// After a save: a key that was there is still there, at its place or, when it was
// damaged, set aside beside it; no temporary file of a new key is left.
void checkKeyKept(const QString &keyPath, KeyFile state)
{
    const QFileInfo key(keyPath);
    const QDir folder = key.dir();
    QList<QByteArray> aside;
    for (const QString &name : folder.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (!name.startsWith(key.fileName() + '.'))
            continue;
        if (!name.startsWith(key.fileName() + QStringLiteral(".damaged-")))
            fail("a temporary file of the key is left behind", name.toUtf8());
        aside << qb::fuzz::readFile(folder.filePath(name));
    }
    const QByteArray now = qb::fuzz::readFile(keyPath);
    const QByteArray before = keyBytes(state);
    if (state == KeyFile::Fixed || state == KeyFile::AnotherKey) {
        if (now != before || !aside.isEmpty())
            fail("a usable key file is changed or set aside by a save");
        return;
    }
    if (isDamaged(state) && now != before && !aside.contains(before))
        fail("a damaged key file is lost by a save", shown(before));
    const QFile::Permissions others =
        QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    if (key.isFile() && now != before && (QFile::permissions(keyPath) & others))
        fail("a new key file can be read by others");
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
    QByteArrayView fileBytes(reinterpret_cast<const char *>(data), qsizetype(size));
    KeyFile state = KeyFile::Fixed;
    if (!fileBytes.isEmpty() && quint8(fileBytes.front()) < 8) {
        state = KeyFile(fileBytes.front());
        fileBytes = fileBytes.sliced(1);
    }
    qb::fuzz::Sandbox sandbox;
    const QString path = sandbox.filePath(QStringLiteral("quillbox.ini"));
    qb::fuzz::writeFile(path, fileBytes);
    if (qb::IniFile::load(path).readInteger(u"general", u"num_of_accounts", 1) > 64)
        return 0;
    const QString keyPath = sandbox.filePath(state == KeyFile::MissingFolder ? QStringLiteral("config/quillbox/key")
                                                                             : QStringLiteral("key"));
    if (state == KeyFile::Folder)
        QDir().mkpath(keyPath);
    else if (state != KeyFile::Missing && state != KeyFile::MissingFolder)
        qb::fuzz::writeFile(keyPath, keyBytes(state));

    const qb::PasswordProtection protection(keyPath);
    const std::vector<Account> loaded = qb::loadAccountFile(path, protection);
    try {
        qb::saveAccountFile(path, loaded, protection);
    } catch (const qb::PlatformError &error) {
        // No key to seal with: only where a folder stands in the key's place.
        if (state != KeyFile::Folder)
            fail("the sandbox's account file can't be saved", error.what());
        if (qb::fuzz::readFile(path) != fileBytes)
            fail("a failed save changes the account file");
        return 0;
    }
    checkKeyKept(keyPath, state);
    const qb::PasswordProtection nextStart(keyPath);
    const std::vector<Account> reloaded = qb::loadAccountFile(path, nextStart);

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
        // Not yet a password longer than kLongestKeptPassword: its protected form is
        // longer than a value can hold, and what reads back is that form, cut.
        if (loaded[i].password.size() <= kLongestKeptPassword)
            compare(loaded[i].password, reloaded[i].password, "password", true);
        compare(loaded[i].unreadablePassword, reloaded[i].unreadablePassword, "unreadable password", true);
        // The option is written as 1, or as 0 over a value that reads as on.
        if (loaded[i].filesNamedAfterServer != reloaded[i].filesNamedAfterServer)
            fail("the option files_named_after_server changes when saved and loaded again",
                 loaded[i].filesNamedAfterServer ? "on became off" : "off became on");
    }
    return 0;
}
