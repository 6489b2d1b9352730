#pragma once
// Keeps passwords in the account file unreadable to other users.
//
// A password is sealed with libsodium's crypto_secretbox (XSalsa20-Poly1305) under a
// random 32-byte key that belongs to the user: the key file, by default
// $XDG_CONFIG_HOME/quillbox/key (~/.config/quillbox/key), is created on first use with
// mode 0600 in a folder of mode 0700.
//
// Protected form: "qbx1:" followed by the base64 of nonce || sealed box, in its one
// canonical spelling and long enough to hold a nonce and a box. It holds no blanks
// and no quotes, so it passes through the INI reader unchanged, and anything else,
// a password typed into the file by hand that merely starts with "qbx1:" included,
// is a plain password.
//
// A value in protected form that this user's key can't open (sealed with another
// user's key, or with a key since deleted, replaced or damaged) reads as unreadable,
// so that the caller can keep it as it is rather than lose it.
//
// The key is read once, on first need, and kept. Not for use from several threads.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <optional>

namespace qb {

class PasswordProtection {
public:
    explicit PasswordProtection(QString keyFilePath);
    ~PasswordProtection();
    PasswordProtection(const PasswordProtection &) = delete;
    PasswordProtection &operator=(const PasswordProtection &) = delete;

    // $XDG_CONFIG_HOME/quillbox/key, or ~/.config/quillbox/key when XDG_CONFIG_HOME is
    // unset, empty or not an absolute path.
    static QString defaultKeyFilePath();

    // The protected form of the password's exact bytes, with a fresh nonce each time.
    // Creates the key file when there is none. A key file that is there but can't be
    // used (damaged, or not readable) is first set aside as "key.damaged-XXXXXX" in
    // its folder, never deleted, and a new key made. Throws PlatformError when no key
    // can be had.
    QByteArray protect(QByteArrayView plain) const;

    // A value not in protected form is returned unchanged; a protected one that this
    // user's key opens gives the password's bytes as they were sealed; one it can't
    // open gives nullopt (no key file, another user's key, a damaged key or value).
    // Never creates or changes a key file and never throws.
    std::optional<QByteArray> unprotect(const QByteArray &stored) const;

    // Why the key file can't be used, when it is there but damaged or unreadable;
    // nullopt when it holds a key or is missing. Never throws.
    std::optional<QString> keyFileProblem() const;

private:
    static constexpr std::size_t kKeySize = 32;
    using Key = std::array<unsigned char, kKeySize>;

    const Key *existingKey() const;
    const Key &keyCreatingIfNeeded() const;

    QString m_keyFilePath;
    mutable std::optional<Key> m_key;
};

} // namespace qb
