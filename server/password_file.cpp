#include "server/password_file.h"

#include "connection/wire_protocol.h"

#include <QFile>

#include <algorithm>
#include <array>

#include <sodium.h>

namespace qb::serve {

namespace {

bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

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
    return std::none_of(user.begin(), user.end(), [](char c) {
        return c == ':' || c == '\0' || qb::wire::isBlank(c);
    });
}

bool PasswordFile::isValidPassword(QByteArrayView password)
{
    return !password.isEmpty() && password.size() <= kMaxPasswordBytes
        && !password.contains('\n') && !password.contains('\0');
}

std::optional<QByteArray> PasswordFile::makeEntry(QByteArrayView user, QByteArrayView password,
                                                  QByteArray *error)
{
    if (!isValidUser(user)) {
        *error = "the user name must be 1 to 256 bytes without blanks or ':'";
        return std::nullopt;
    }
    if (!isValidPassword(password)) {
        *error = "the password must be 1 to 4096 bytes without NUL";
        return std::nullopt;
    }
    if (!sodiumReady()) {
        *error = "libsodium can't be initialised";
        return std::nullopt;
    }
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), quint64(password.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        *error = "hashing the password failed (out of memory?)";
        return std::nullopt;
    }
    return user.toByteArray() + ':' + QByteArray(hash) + '\n';
}

std::optional<PasswordFile> PasswordFile::parse(QByteArrayView text, QByteArray *error)
{
    QByteArrayView line = text.first(text.contains('\n') ? text.indexOf('\n') : text.size());
    if (line.endsWith('\r'))
        line.chop(1);
    const qsizetype colon = line.indexOf(':');
    if (colon < 0) {
        *error = "expected one line \"user:hash\"";
        return std::nullopt;
    }
    PasswordFile file;
    file.m_user = line.first(colon).toByteArray();
    file.m_hash = line.sliced(colon + 1).toByteArray();
    if (!isValidUser(file.m_user)) {
        *error = "the user name is empty or holds blanks";
        return std::nullopt;
    }
    if (!file.m_hash.startsWith("$argon2") || file.m_hash.size() >= crypto_pwhash_STRBYTES) {
        *error = "the hash is not a crypto_pwhash_str string";
        return std::nullopt;
    }
    return file;
}

std::optional<PasswordFile> PasswordFile::load(const QByteArray &path, QByteArray *error)
{
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString().toUtf8();
        return std::nullopt;
    }
    return parse(file.read(64 * 1024), error);
}

bool PasswordFile::verify(QByteArrayView user, QByteArrayView password) const
{
    if (!sodiumReady())
        return false;
    const auto given = digest(user);
    const auto stored = digest(m_user);
    const bool userMatches = sodium_memcmp(given.data(), stored.data(), given.size()) == 0;
    const bool passwordMatches = crypto_pwhash_str_verify(m_hash.constData(), password.data(),
                                                          quint64(password.size()))
        == 0;
    return userMatches && passwordMatches;
}

} // namespace qb::serve
