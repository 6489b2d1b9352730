#include "server/password_file.h"

#include "base/error_text.h"

#include "base/ascii.h"
#include "base/sodium_ready.h"
#include "server/log_text.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sodium.h>
#include <sys/stat.h>

namespace qb::serve {

namespace {

// Fixed-size digests, so that names of any length compare in constant time.
std::array<unsigned char, 32> digest(QByteArrayView bytes)
{
    std::array<unsigned char, 32> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                       quint64(bytes.size()), nullptr, 0);
    return out;
}

} // namespace

bool PasswordFile::isValidUser(QByteArrayView user)
{
    if (user.isEmpty() || user.size() > kMaxUserBytes)
        return false;
    return std::none_of(user.begin(), user.end(), [](char c) { return c == ':' || c == '\0' || isAsciiSpace(c); });
}

bool PasswordFile::isValidPassword(QByteArrayView password)
{
    return !password.isEmpty() && password.size() <= kMaxPasswordBytes && !password.contains('\n')
        && !password.contains('\0');
}

Result<QByteArray> PasswordFile::makeEntry(QByteArrayView user, QByteArrayView password)
{
    if (!isValidUser(user))
        return Failure{"the user name must be 1 to 256 bytes without blanks or ':'"};
    if (!isValidPassword(password))
        return Failure{"the password must be 1 to 4096 bytes without NUL"};
    if (!sodiumReady())
        return Failure{"libsodium can't be initialised"};
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), quint64(password.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0)
        return Failure{"hashing the password failed (out of memory?)"};
    return user.toByteArray() + ':' + QByteArray(hash) + '\n';
}

Result<PasswordFile> PasswordFile::parse(QByteArrayView text)
{
    QByteArrayView line = text.first(text.contains('\n') ? text.indexOf('\n') : text.size());
    if (line.endsWith('\r'))
        line.chop(1);
    const qsizetype colon = line.indexOf(':');
    if (colon < 0)
        return Failure{"expected one line \"user:hash\""};
    PasswordFile file;
    file.m_user = line.first(colon).toByteArray();
    file.m_hash = line.sliced(colon + 1).toByteArray();
    if (!isValidUser(file.m_user))
        return Failure{"the user name is empty or holds blanks"};
    if (!file.m_hash.startsWith("$argon2") || file.m_hash.size() >= crypto_pwhash_STRBYTES)
        return Failure{"the hash is not a crypto_pwhash_str string"};
    return file;
}

Result<PasswordFile> PasswordFile::load(const QByteArray &path)
{
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        return Failure{file.errorString().toUtf8()};
    // The hash lets anyone who can read it guess offline, and anyone who can write it
    // set a password of their own: the file must be its owner's alone, as ssh wants
    // of a private key. Asked of the open file, so the answer is about what is read.
    struct stat info {};
    if (fstat(file.handle(), &info) != 0)
        return Failure{QByteArray("can't look at the file: ") + errorText(errno)};
    if (info.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
        return Failure{"other users can read or change it (mode " + QByteArray(mode)
                       + "); make it private with: chmod 600 " + printableArgument(path)};
    }
    return parse(file.read(64 * 1024));
}

bool PasswordFile::verify(QByteArrayView user, QByteArrayView password) const
{
    if (!sodiumReady())
        return false;
    const auto given = digest(user);
    const auto stored = digest(m_user);
    const bool userMatches = sodium_memcmp(given.data(), stored.data(), given.size()) == 0;
    const bool passwordMatches =
        crypto_pwhash_str_verify(m_hash.constData(), password.data(), quint64(password.size())) == 0;
    return userMatches && passwordMatches;
}

} // namespace qb::serve
