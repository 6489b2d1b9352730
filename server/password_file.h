#pragma once
// The password file: one line "user:hash" for each user, where hash is a libsodium
// crypto_pwhash_str string (Argon2id, interactive limits). The passwords themselves
// are never stored. A team shares one file; `quillbox-serve passwd` changes one
// user's line and keeps every other line as it was (withUser(), withoutUser()).
#include "server/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>

#include <optional>

namespace qb::serve {

class PasswordFile {
public:
    // Longest password the passwd command takes. The log-in line is cut off at
    // 64 KiB anyway; this keeps hashing input small.
    static constexpr qsizetype kMaxPasswordBytes = 4096;
    static constexpr qsizetype kMaxUserBytes = 256;
    // Largest file read: some ten thousand users.
    static constexpr qsizetype kMaxFileBytes = 2 * 1024 * 1024;

    // A user name of 1 to 256 bytes without blanks (isAsciiSpace()), ':' or NUL: the
    // log-in line is split at its first space and the file at its first ':'.
    static bool isValidUser(QByteArrayView user);
    // 1 to kMaxPasswordBytes bytes, no LF and no NUL (neither survives the log-in line).
    static bool isValidPassword(QByteArrayView password);

    // Hashes the password (about 0.1 s and 64 MiB of memory) and returns the user's
    // line, "user:hash\n". Fails on an invalid user or password or when libsodium
    // can't hash.
    static Result<QByteArray> makeEntry(QByteArrayView user, QByteArrayView password);

    // Every line "user:hash"; a CR before an LF is dropped and empty lines are passed
    // over. Fails, naming the line, on one that is not such a line or whose user
    // came before, and when there is no user at all.
    static Result<PasswordFile> parse(QByteArrayView text);
    // Also fails when the file is no regular file (a FIFO can't hold the start up),
    // belongs to another user than this process's (or root), or when other users
    // may read or change it (any of the mode's bits 077), saying why and, for the
    // mode, the command that makes it private.
    static Result<PasswordFile> load(const QByteArray &path);

    // `text` (a password file's) with `entry` ("user:hash\n", from makeEntry()) in
    // place of the line of its user, or added at the end; every other line as it was.
    // Sets `changed` to whether the user had a line already.
    static QByteArray withUser(QByteArrayView text, QByteArrayView entry, bool *changed = nullptr);
    // `text` without the line of `user`; nullopt when it has none.
    static std::optional<QByteArray> withoutUser(QByteArrayView text, QByteArrayView user);

    // In the order of the file.
    const QList<QByteArray> &users() const { return m_users; }
    bool hasUser(const QByteArray &user) const { return m_hashes.contains(user); }
    // The user has the same line here as in `other`: a check against one holds for
    // the other.
    bool hasSameEntry(const PasswordFile &other, const QByteArray &user) const
    {
        const auto mine = m_hashes.constFind(user);
        return mine != m_hashes.cend() && other.m_hashes.value(user) == *mine;
    }

    // True when the user is in the file and the password is its own. Takes as long
    // as one hash verification whatever the input: an unknown user is checked
    // against another user's hash all the same. Thread-safe; slow, so run it off
    // the event loop.
    bool verify(QByteArrayView user, QByteArrayView password) const;

private:
    QList<QByteArray> m_users;
    QHash<QByteArray, QByteArray> m_hashes; // zero-terminated, as crypto_pwhash_str_verify wants them
};

} // namespace qb::serve
