/*
 * Takes a file's size, modification time and, up to a size limit, a hash of its bytes, and later
 * checks a file against them. Both paths open the file the same way and ask the descriptor, not
 * the path, for size and time, so these belong to the very file whose bytes are then hashed in
 * chunks.
 */
#include "session/file_fingerprint.h"

#include "base/file_io.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

namespace qb {

struct ContentHasher::State {
    XXH3_state_t *xxh = XXH3_createState();
    ~State() { XXH3_freeState(xxh); }
};

ContentHasher::ContentHasher()
    : m_state(std::make_unique<State>())
{
    if (!m_state->xxh)
        throw std::bad_alloc();
    // A newly created XXH3 state is not initialized; it must be reset before the first update.
    reset();
}

ContentHasher::~ContentHasher() = default;

void ContentHasher::reset()
{
    XXH3_64bits_reset(m_state->xxh);
}

void ContentHasher::add(QByteArrayView bytes)
{
    XXH3_64bits_update(m_state->xxh, bytes.data(), size_t(bytes.size()));
}

quint64 ContentHasher::digest() const
{
    return XXH3_64bits_digest(m_state->xxh);
}

namespace {

UniqueFd openRegular(const QByteArray &path, struct stat &info)
{
    UniqueFd fd(fileio::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)))
        fd.reset();
    return fd;
}

std::optional<quint64> hashOfFile(int fd)
{
    ContentHasher hasher;
    char chunk[65536];
    qsizetype n = 0;
    while ((n = fileio::readFully(fd, chunk, sizeof chunk)) > 0)
        hasher.add(QByteArrayView(chunk, n));
    // A read error gives no hash, rather than that of the part read so far.
    if (n < 0)
        return std::nullopt;
    return hasher.digest();
}

} // namespace

std::optional<FileFingerprint> readFingerprint(const QByteArray &path)
{
    struct stat info {};
    const UniqueFd fd = openRegular(path, info);
    if (!fd)
        return std::nullopt;
    FileFingerprint fingerprint{info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, std::nullopt};
    if (info.st_size <= kMaxHashedBytes) {
        fingerprint.contentHash = hashOfFile(fd.get());
        // A fingerprint without a hash would make fileMatches() settle for size and time, so a
        // failed read yields none at all.
        if (!fingerprint.contentHash)
            return std::nullopt;
    }
    return fingerprint;
}

bool fileMatches(const QByteArray &path, const FileFingerprint &fingerprint)
{
    struct stat info {};
    const UniqueFd fd = openRegular(path, info);
    if (!fd || info.st_size != fingerprint.size || info.st_mtim.tv_sec != fingerprint.modifiedSeconds
        || info.st_mtim.tv_nsec != fingerprint.modifiedNanoseconds)
        return false;
    // A failed read gives an empty optional, which never equals the stored hash: the file counts
    // as changed.
    return !fingerprint.contentHash || hashOfFile(fd.get()) == fingerprint.contentHash;
}

} // namespace qb
