// The server's password file reader: whatever it accepts is one valid user and a
// libsodium hash string, the same as it reads from the canonical "user:hash" line,
// and the same when read from a file on disk of mode 0600 (and refused from one that
// others may read).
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
    const qb::serve::Result<PasswordFile> parsed = PasswordFile::parse(text);

    if (parsed.reason().isEmpty() == !parsed)
        fail("a failure without a reason, or a success with one", shown(text));
    if (!parsed) {
        if (parsed.reason().contains('\n'))
            fail("the reason of a failure is more than one line", shown(parsed.reason()));
    } else {
        const QByteArray &user = parsed->user();
        if (!PasswordFile::isValidUser(user))
            fail("the reader accepts a user the passwd command would refuse", shown(user));
        const qsizetype lineEnd = text.indexOf('\n');
        const QByteArrayView line = lineEnd < 0 ? text : text.first(lineEnd);
        if (!line.startsWith(user + ':'))
            fail("the user is not the first line's text before its ':'", shown(text));
        const QByteArrayView hash = line.sliced(user.size() + 1).chopped(line.endsWith('\r') ? 1 : 0);
        if (!hash.startsWith("$argon2") || hash.size() >= qsizetype(crypto_pwhash_STRBYTES))
            fail("the reader accepts a hash that is no crypto_pwhash_str string", shown(text));
        const qb::serve::Result<PasswordFile> again = PasswordFile::parse(user + ':' + hash.toByteArray() + '\n');
        if (!again || again->user() != user)
            fail("the canonical line of an accepted file is not read the same", shown(text));
    }

    // load() reads the first 64 KiB, enough for any valid file.
    if (text.size() > 64 * 1024)
        return 0;
    qb::fuzz::Sandbox sandbox;
    const QByteArray path = sandbox.nativePath() + "/passwd";
    qb::fuzz::writeFile(QFile::decodeName(path), text);
    // The file must be its owner's alone, whatever it holds.
    ::chmod(path.constData(), 0640);
    if (PasswordFile::load(path))
        fail("a password file that others may read is accepted", shown(text));
    ::chmod(path.constData(), 0600);
    const qb::serve::Result<PasswordFile> loaded = PasswordFile::load(path);
    if (bool(loaded) != bool(parsed) || (loaded && loaded->user() != parsed->user()))
        fail("the file on disk reads differently from its bytes", shown(text));
    return 0;
}
