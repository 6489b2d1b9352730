#include "platform/password_protection.h"

#include "base/error_text.h"
#include "base/secure_wipe.h"
#include "base/shell_quoted_path.h"
#include "base/unique_fd.h"

#include "base/file_io.h"
#include "platform/platform_error.h"
#include "base/sodium_ready.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace qb {
namespace {

constexpr QByteArrayView kProtectedPrefix = "qbx1:";
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacSize = crypto_secretbox_MACBYTES;
static_assert(crypto_secretbox_KEYBYTES == 32);

// The sealed bytes of a value in protected form: canonical base64 (the one spelling
// that toBase64() gives) of at least a nonce and a box. nullopt for any other text.
std::optional<QByteArray> sealedBytes(QByteArrayView stored)
{
    if (!stored.startsWith(kProtectedPrefix))
        return std::nullopt;
    const QByteArrayView body = stored.sliced(kProtectedPrefix.size());
    const bool ascii =
        std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii || body.size() % 4 != 0)
        return std::nullopt;
    const QByteArray encoded = body.toByteArray();
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < qsizetype(kNonceSize + kMacSize) || decoded.decoded.toBase64() != encoded)
        return std::nullopt;
    return decoded.decoded;
}

[[noreturn]] void fail(const QString &what, const QString &path, int error)
{
    throw PlatformError(
        QStringLiteral("%1 %2: %3").arg(what, shellQuotedPath(QDir::toNativeSeparators(path)), errorString(error)));
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// Creates every missing folder of the key file's with mode 0700: the key's folder
// and, when the user has none yet, the configuration folder above it.
void makeKeyFolder(const QString &path)
{
    const QString folder = QDir::cleanPath(QFileInfo(path).absolutePath());
    if (const Result<> made = fileio::makePrivateFolders(encoded(folder)); !made)
        throw PlatformError(QStringLiteral("Unable to create the key file %1: %2")
                                .arg(QDir::toNativeSeparators(path), QString::fromLocal8Bit(made.reason())));
}

enum class KeyRead { Ok, Missing, Damaged };

template <typename Key>
KeyRead readKey(const QString &path, Key &key, int &error)
{
    const UniqueFd fd(fileio::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = errno;
        return errno == ENOENT ? KeyRead::Missing : KeyRead::Damaged;
    }
    // One byte more than a key, to see a file that is too long.
    unsigned char buffer[sizeof(Key) + 1];
    const qsizetype got = fileio::readFully(fd.get(), reinterpret_cast<char *>(buffer), sizeof buffer);
    error = got < 0 ? errno : 0;
    const bool ok = got == qsizetype(key.size());
    if (ok)
        std::memcpy(key.data(), buffer, key.size());
    wipe(buffer, sizeof buffer);
    return ok ? KeyRead::Ok : KeyRead::Damaged;
}

// Moves a key file that can't be used out of the way, to a new name beside it, so
// that a new key can take its place and the old bytes are still there for whoever
// wants them back. The key is read once more first: another instance may have made a
// new one meanwhile, which is then used instead (returns false).
template <typename Key>
bool setAsideUnusableKey(const QString &path, Key &key)
{
    int error = 0;
    if (readKey(path, key, error) == KeyRead::Ok)
        return false;
    const Result<QByteArray> aside =
        fileio::renameAside(encoded(path), encoded(QFileInfo(path).fileName() + QStringLiteral(".damaged-")));
    if (!aside)
        fail(QStringLiteral("Unable to set aside the damaged key file"), path, aside.error());
    return true;
}

// Writes a new random key to `path`, made new (base's createFile(): whole or not at
// all, never over anything): when a second instance got there first, its key is the
// one used by both.
template <std::size_t Size>
void createKeyFile(const QString &path)
{
    makeKeyFolder(path);
    unsigned char key[Size];
    randombytes_buf(key, sizeof key);
    const Result<> created = fileio::createFile(encoded(path), 0600, QByteArrayView(key, sizeof key));
    wipe(key, sizeof key);
    if (!created && created.error() != EEXIST)
        fail(QStringLiteral("Unable to create the key file"), path, created.error());
}

} // namespace

PasswordProtection::PasswordProtection(QString keyFilePath)
    : m_keyFilePath(std::move(keyFilePath))
{
}

PasswordProtection::~PasswordProtection()
{
    if (m_key)
        wipe(m_key->data(), m_key->size());
}

QString PasswordProtection::defaultKeyFilePath()
{
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG rules ask that a relative path be ignored.
    if (configHome.isEmpty() || !QDir::isAbsolutePath(configHome))
        configHome = QDir::homePath() + QStringLiteral("/.config");
    return configHome + QStringLiteral("/quillbox/key");
}

std::optional<QString> PasswordProtection::keyFileProblem() const
{
    Key key;
    int error = 0;
    const KeyRead state = readKey(m_keyFilePath, key, error);
    wipe(key.data(), key.size());
    if (state != KeyRead::Damaged)
        return std::nullopt;
    if (error)
        return errorString(error);
    return QStringLiteral("it does not hold a %1-byte key").arg(kKeySize);
}

const PasswordProtection::Key *PasswordProtection::existingKey() const
{
    if (!m_key) {
        Key key;
        int error = 0;
        if (readKey(m_keyFilePath, key, error) != KeyRead::Ok)
            return nullptr;
        m_key = key;
        wipe(key.data(), key.size());
    }
    return &*m_key;
}

const PasswordProtection::Key &PasswordProtection::keyCreatingIfNeeded() const
{
    if (const Key *key = existingKey())
        return *key;

    Key key;
    int error = 0;
    switch (readKey(m_keyFilePath, key, error)) {
    case KeyRead::Ok:
        break;
    case KeyRead::Missing:
        createKeyFile<kKeySize>(m_keyFilePath);
        if (readKey(m_keyFilePath, key, error) != KeyRead::Ok)
            fail(QStringLiteral("Unable to read the key file"), m_keyFilePath, error ? error : EIO);
        break;
    case KeyRead::Damaged:
        // A key file is never deleted or written over: one that can't be used is kept
        // under another name, in case it can be mended, and a new key takes its place.
        if (!setAsideUnusableKey(m_keyFilePath, key)) // another instance made a new key
            break;
        createKeyFile<kKeySize>(m_keyFilePath);
        if (readKey(m_keyFilePath, key, error) != KeyRead::Ok)
            fail(QStringLiteral("Unable to read the key file"), m_keyFilePath, error ? error : EIO);
        break;
    }
    m_key = key;
    wipe(key.data(), key.size());
    return *m_key;
}

QByteArray PasswordProtection::protect(QByteArrayView message) const
{
    if (!sodiumReady())
        throw PlatformError("Unable to start the password protection (libsodium)");
    const Key &key = keyCreatingIfNeeded();

    QByteArray sealed(qsizetype(kNonceSize + kMacSize) + message.size(), Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(sealed.data());
    randombytes_buf(nonce, kNonceSize);
    crypto_secretbox_easy(nonce + kNonceSize, reinterpret_cast<const unsigned char *>(message.constData()),
                          std::size_t(message.size()), nonce, key.data());
    return kProtectedPrefix.toByteArray() + sealed.toBase64();
}

std::optional<QByteArray> PasswordProtection::unprotect(const QByteArray &stored) const
{
    const std::optional<QByteArray> sealed = sealedBytes(stored);
    if (!sealed)
        return stored;
    if (!sodiumReady())
        return std::nullopt;
    const Key *key = existingKey();
    if (!key)
        return std::nullopt;

    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed->constData());
    const std::size_t boxSize = std::size_t(sealed->size()) - kNonceSize;
    QByteArray message(qsizetype(boxSize - kMacSize), Qt::Uninitialized);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(message.data()), nonce + kNonceSize, boxSize,
                                   nonce, key->data())
        != 0)
        return std::nullopt;
    return message;
}

} // namespace qb
