#pragma once
// The password file: one line "user:hash", where hash is a libsodium
// crypto_pwhash_str string (Argon2id, interactive limits). The password itself is
// never stored.
#include "server/result.h"

#include <QByteArray>
#include <QByteArrayView>

namespace qb::serve {

class PasswordFile {
public:
    // Longest password the passwd command takes. The log-in line is cut off at
    // 64 KiB anyway; this keeps hashing input small.
    static constexpr qsizetype kMaxPasswordBytes = 4096;
    static constexpr qsizetype kMaxUserBytes = 256;

    // A user name of 1 to 256 bytes without blanks (isAsciiSpace()), ':' or NUL: the
    // log-in line is split at its first space and the file at its first ':'.
    static bool isValidUser(QByteArrayView user);
    // 1 to kMaxPasswordBytes bytes, no LF and no NUL (neither survives the log-in line).
    static bool isValidPassword(QByteArrayView password);

    // Hashes the password (about 0.1 s and 64 MiB of memory) and returns the file's
    // text, "user:hash\n". Fails on an invalid user or password or when libsodium
    // can't hash.
    static Result<QByteArray> makeEntry(QByteArrayView user, QByteArrayView password);

    // Reads the first line of the text; a CR before its LF is dropped.
    static Result<PasswordFile> parse(QByteArrayView text);
    // Also fails when other users may read or change the file (any of the mode's
    // bits 077), with the command that makes it private.
    static Result<PasswordFile> load(const QByteArray &path);

    const QByteArray &user() const { return m_user; }

    // True when both match. Takes as long as one hash verification whatever the
    // input: the user is compared in constant time and the hash is checked even
    // when the user is wrong. Thread-safe; slow, so run it off the event loop.
    bool verify(QByteArrayView user, QByteArrayView password) const;

private:
    QByteArray m_user;
    QByteArray m_hash; // zero-terminated, as crypto_pwhash_str_verify wants it
};

} // namespace qb::serve
