// The server's password file reader: whatever it accepts is valid users, each once,
// each with a libsodium hash string, read the same from their canonical "user:hash"
// lines and from a file on disk of mode 0600 (and refused from one that others may
// read); changing or removing one user's line leaves the others.
#include "fuzz_support.h"
#include "server/password_file.h"

#include <QFile>

#include <sodium.h>
#include <sys/stat.h>

#include <cstdint>

namespace {

using qb::fuzz::fail;
using qb::fuzz::shown;
using qb::serve::PasswordFile;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char *>(data), qsizetype(size));
    const qb::Result<PasswordFile> parsed = PasswordFile::parse(text);

    if (parsed.reason().isEmpty() == !parsed)
        fail("a failure without a reason, or a success with one", shown(text));
    if (!parsed) {
        if (parsed.reason().contains('\n'))
            fail("the reason of a failure is more than one line", shown(parsed.reason()));
    } else {
        // Each user valid and once, each of its line's hash a crypto_pwhash_str string,
        // and the canonical lines of them all read the same.
        QByteArray canonical;
        for (const QByteArray &user : parsed->users()) {
            if (!PasswordFile::isValidUser(user))
                fail("the reader accepts a user the passwd command would refuse", shown(user));
            if (parsed->users().count(user) != 1)
                fail("a user is read twice", shown(user));
        }
        for (QByteArrayView line : QByteArray(text.toByteArray()).split('\n')) {
            if (line.endsWith('\r'))
                line.chop(1);
            if (line.isEmpty())
                continue;
            const qsizetype colon = line.indexOf(':');
            const QByteArrayView hash = line.sliced(colon + 1);
            if (!hash.startsWith("$argon2") || hash.size() >= qsizetype(crypto_pwhash_STRBYTES))
                fail("the reader accepts a hash that is no crypto_pwhash_str string", shown(text));
            canonical += line.toByteArray() + '\n';
        }
        const qb::Result<PasswordFile> again = PasswordFile::parse(canonical);
        if (!again || again->users() != parsed->users())
            fail("the canonical lines of an accepted file are not read the same", shown(text));
        // Changing one user's line keeps every other user.
        const QByteArray entry = parsed->users().first() + ":$argon2id$changed\n";
        const qb::Result<PasswordFile> changed = PasswordFile::parse(PasswordFile::withUser(text, entry));
        if (!changed || changed->users() != parsed->users())
            fail("changing a user's line changes who is in the file", shown(text));
        const std::optional<QByteArray> removed = PasswordFile::withoutUser(text, parsed->users().last());
        if (!removed)
            fail("a user of the file can't be removed", shown(text));
        const qb::Result<PasswordFile> rest = PasswordFile::parse(*removed);
        if (parsed->users().size() > 1
            && (!rest || rest->users() != parsed->users().mid(0, parsed->users().size() - 1)))
            fail("removing a user changes who else is in the file", shown(text));
    }

    if (text.size() > PasswordFile::kMaxFileBytes)
        return 0;
    qb::fuzz::Sandbox sandbox;
    const QByteArray path = sandbox.nativePath() + "/passwd";
    qb::fuzz::writeFile(QFile::decodeName(path), text);
    // The file must be its owner's alone, whatever it holds.
    ::chmod(path.constData(), 0640);
    if (PasswordFile::load(path))
        fail("a password file that others may read is accepted", shown(text));
    ::chmod(path.constData(), 0600);
    const qb::Result<PasswordFile> loaded = PasswordFile::load(path);
    if (bool(loaded) != bool(parsed) || (loaded && loaded->users() != parsed->users()))
        fail("the file on disk reads differently from its bytes", shown(text));
    return 0;
}
