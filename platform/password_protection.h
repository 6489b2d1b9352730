#pragma once
// Keeps passwords in the account file unreadable to other users.
//
// A password is sealed with libsodium's crypto_secretbox (XSalsa20-Poly1305) under a
// random 32-byte key that belongs to the user: the key file, by default
// $XDG_CONFIG_HOME/quillbox/key (~/.config/quillbox/key), is created on first use with
// mode 0600 in a folder of mode 0700.
//
// Protected form: "qbx1:" followed by the base64 of nonce || sealed box. It holds no
// blanks and no quotes, so it passes through the INI reader unchanged, and the prefix
// tells it apart from a password typed into the file by hand. (A hand-typed password
// that itself starts with "qbx1:" is taken as protected and, failing to open, reads as
// an empty text: the prefix is the one thing a plain password cannot be.)
//
// The key is read once, on first need, and kept. Not for use from several threads.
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

    // The protected form of `plain` (UTF-8 inside), with a fresh nonce each time.
    // Creates the key file when there is none. Throws PlatformError when the key can
    // be neither read nor created.
    QString protect(const QString &plain) const;

    // A text not in protected form is returned unchanged. A protected text that can't
    // be opened (no key file, another user's key, damaged) gives an empty text. Never
    // creates a key file and never throws.
    QString unprotect(const QString &stored) const;

    static bool isProtected(const QString &stored);

private:
    static constexpr std::size_t KeySize = 32;
    using Key = std::array<unsigned char, KeySize>;

    const Key *existingKey() const;
    const Key &keyCreatingIfNeeded() const;

    QString m_keyFilePath;
    mutable std::optional<Key> m_key;
};

} // namespace qb
