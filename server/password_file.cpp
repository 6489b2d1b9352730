/*
 * Reads, checks and rewrites a text of "user:hash" lines, and checks passwords against it. load()
 * vets the open file before it reads it and hands the bytes to parse(), which builds the table
 * that verify() looks users up in. withUser() and withoutUser() work on the raw text instead, so
 * that they can carry over lines as they stand; the entry given to withUser() comes from
 * makeEntry(). Nothing here writes to disk.
 */
#include "server/password_file.h"

#include "base/error_text.h"

#include "base/ascii.h"
#include "base/file_io.h"
#include "base/sodium_ready.h"
#include "base/unique_fd.h"
#include "server/log_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb::serve {

namespace {

// The lines of a text, each without its LF (and a CR before it); the last one
// without an LF counts too.
QList<QByteArrayView> linesOf(QByteArrayView text)
{
    // The views point into `text`, which must outlive them. "a\nb" and "a\nb\n" both give two
    // lines; an empty line in between is kept as an empty view, so that line numbers stay right.
    QList<QByteArrayView> lines;
    for (qsizetype from = 0; from < text.size();) {
        qsizetype end = text.indexOf('\n', from);
        if (end < 0)
            end = text.size();
        lines.append(text.sliced(from, end - from));
        from = end + 1;
    }
    return lines;
}

QByteArrayView withoutCr(QByteArrayView line)
{
    // Kept apart from linesOf() so that withUser() and withoutUser() can ignore a CR when
    // comparing and still copy it.
    return line.endsWith('\r') ? line.chopped(1) : line;
}

QByteArrayView userOf(QByteArrayView line)
{
    const qsizetype colon = line.indexOf(':');
    // A line without a colon gives an empty view, which equals no valid user name.
    return colon < 0 ? QByteArrayView() : line.first(colon);
}

QByteArray modeText(mode_t mode)
{
    // The mask leaves at most four octal digits, so the buffer has room: 0100640 becomes "0640".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

} // namespace

bool PasswordFile::isValidUser(QByteArrayView user)
{
    // Sizes are in bytes: a letter that takes two in UTF-8 counts twice.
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
    // Each call draws a new salt, so the same password gives a different line each time, and
    // hasSameEntry() then reports a change.
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), quint64(password.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0)
        return Failure{"hashing the password failed (out of memory?)"};
    return user.toByteArray() + ':' + QByteArray(hash) + '\n';
}

Result<PasswordFile> PasswordFile::parse(QByteArrayView text)
{
    PasswordFile file;
    const QList<QByteArrayView> lines = linesOf(text);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArrayView line = withoutCr(lines[i]);
        if (line.isEmpty())
            continue;
        // Counted from 1 with empty lines included, so the number is the one an editor shows.
        const QByteArray where = "line " + QByteArray::number(i + 1) + ": ";
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            return Failure{where + "expected a line \"user:hash\""};
        const QByteArray user = line.first(colon).toByteArray();
        // A copy of its own, so the table doesn't depend on `text` and the hash ends in the zero
        // that verify() needs.
        const QByteArray hash = line.sliced(colon + 1).toByteArray();
        if (!isValidUser(user))
            return Failure{where + "the user name is empty or holds blanks"};
        // STRBYTES counts the closing zero, so a hash must be shorter than that. Only start and
        // length are checked; a string damaged further on is accepted here and matches no password
        // in verify().
        if (!hash.startsWith("$argon2") || hash.size() >= crypto_pwhash_STRBYTES)
            return Failure{where + "the hash is not a crypto_pwhash_str string"};
        // Refused instead of letting one of the two lines win.
        if (file.m_hashes.contains(user))
            return Failure{where + "the user " + user + " has a line before"};
        file.m_users.append(user);
        file.m_hashes.insert(user, hash);
    }
    if (file.m_users.isEmpty())
        return Failure{"expected one line \"user:hash\" for each user, and there is none"};
    return file;
}

Result<PasswordFile> PasswordFile::load(const QByteArray &path)
{
    // Not blocking: a FIFO under the name would otherwise wait for a writer.
    const UniqueFd fd(fileio::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return Failure{errorText(errno)};
    // The hash lets anyone who can read it guess offline, and anyone who can write it
    // set a password of their own: the file must be its owner's alone, as ssh wants
    // of a private key, and that owner this server's user. Asked of the open file, so
    // the answer is about what is read.
    struct stat info {};
    if (fstat(fd.get(), &info) != 0)
        return Failure{QByteArray("can't look at the file: ") + errorText(errno)};
    // Comes before the size is used, as st_size gives the length of the contents only for a
    // regular file.
    if (!S_ISREG(info.st_mode))
        return Failure{"not a regular file (a password file is one the passwd command writes)"};
    if (info.st_uid != geteuid() && info.st_uid != 0)
        return Failure{"it belongs to user " + QByteArray::number(info.st_uid) + ", not to this server's user ("
                       + QByteArray::number(geteuid()) + ") or root, who could change it behind the server's back"};
    // Any right of group or others is enough: 0640 leaves 040 and is refused, 0600 leaves 0 and
    // passes.
    if (info.st_mode & 077)
        return Failure{"other users can read or change it (mode " + modeText(info.st_mode)
                       + "); make it private with: chmod 600 " + printableArgument(path)};
    // Checked before the buffer is allocated, which takes its size from the file.
    if (info.st_size > kMaxFileBytes)
        return Failure{"larger than " + QByteArray::number(kMaxFileBytes) + " bytes"};
    QByteArray text(qsizetype(info.st_size), Qt::Uninitialized);
    const qsizetype got = fileio::readFully(fd.get(), text.data(), text.size());
    if (got < 0)
        return Failure{errorText(errno)};
    // A file that shrank since fstat() gives fewer bytes; the rest of the buffer was never
    // initialised and must not reach parse().
    text.truncate(got);
    return parse(text);
}

QByteArray PasswordFile::withUser(QByteArrayView text, QByteArrayView entry, bool *changed)
{
    const QByteArrayView user = userOf(entry);
    QByteArray result;
    bool replaced = false;
    for (const QByteArrayView line : linesOf(text)) {
        // Only the first line of the user is replaced, in its place, so the order of users stays.
        if (!replaced && userOf(withoutCr(line)) == user) {
            result += entry;
            replaced = true;
        } else {
            // Gives a last line without an LF one, as the entry added at the end would otherwise
            // run on from it.
            result += line.toByteArray() + '\n';
        }
    }
    if (!replaced)
        result += entry;
    if (changed)
        *changed = replaced;
    return result;
}

std::optional<QByteArray> PasswordFile::withoutUser(QByteArrayView text, QByteArrayView user)
{
    QByteArray result;
    bool found = false;
    for (const QByteArrayView line : linesOf(text)) {
        if (userOf(withoutCr(line)) == user)
            found = true;
        else
            result += line.toByteArray() + '\n';
    }
    // `found` decides, not the text: removing the only user gives an empty result, which is not
    // nullopt, though parse() would refuse it as a file.
    return found ? std::optional<QByteArray>(result) : std::nullopt;
}

bool PasswordFile::verify(QByteArrayView user, QByteArrayView password) const
{
    // With no users there is no hash to check against, and first() needs a list that isn't empty.
    if (!sodiumReady() || m_users.isEmpty())
        return false;
    const auto found = m_hashes.constFind(user.toByteArray());
    const bool known = found != m_hashes.cend();
    // An unknown user costs the same check, against another user's hash.
    const QByteArray &hash = known ? *found : m_hashes.value(m_users.first());
    const bool matches = crypto_pwhash_str_verify(hash.constData(), password.data(), quint64(password.size())) == 0;
    // Both are needed: an unknown name sent with the first user's password does match that user's
    // hash, and only `known` turns it down.
    return known && matches;
}

} // namespace qb::serve
