#include "server/file_snapshot.h"

#include "base/error_text.h"
#include "base/unique_fd.h"

#include "base/file_io.h"
#include "base/sodium_ready.h"
#include "server/served_files.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb::serve {

namespace {

// How far a modification time must lie before the read for the identity to prove
// anything: more than the coarsest time stamps of common file systems (FAT keeps
// two seconds), so that a later write can't carry the same time stamp.
constexpr qint64 kTimestampSlackNs = 2'000'000'000;

qint64 nanoseconds(const timespec &time)
{
    return qint64(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

FileIdentity identityOf(const struct stat &info)
{
    return {info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim)};
}

bool stampedWellBefore(const FileIdentity &identity, const timespec &readStart)
{
    return identity.modifiedNs + kTimestampSlackNs < nanoseconds(readStart);
}

ContentHash contentHash(QByteArrayView bytes)
{
    ContentHash hash{};
    [[maybe_unused]] const bool ready = sodiumReady(); // libsodium's rule: sodium_init() before any call
    crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char *>(bytes.data()), quint64(bytes.size()));
    return hash;
}

ContentHasher::ContentHasher()
{
    [[maybe_unused]] const bool ready = sodiumReady();
    crypto_hash_sha256_init(&m_state);
}

void ContentHasher::add(QByteArrayView bytes)
{
    crypto_hash_sha256_update(&m_state, reinterpret_cast<const unsigned char *>(bytes.data()), quint64(bytes.size()));
}

ContentHash ContentHasher::finish()
{
    ContentHash hash{};
    crypto_hash_sha256_final(&m_state, hash.data());
    crypto_hash_sha256_init(&m_state);
    return hash;
}

QByteArray hexText(const ContentHash &hash)
{
    return QByteArray(reinterpret_cast<const char *>(hash.data()), qsizetype(hash.size())).toHex();
}

Result<SnapshotRead> readServedFile(const QByteArray &path)
{
    // Taken first: a write that lands after this moment gets a later time stamp
    // (the kernel stamps files with this clock or a finer one).
    timespec readStart{};
    clock_gettime(CLOCK_REALTIME_COARSE, &readStart);

    const UniqueFd fd(fileio::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return Failure{errorText(errno)};

    struct stat before {};
    if (fstat(fd.get(), &before) != 0)
        return Failure{errorText(errno)};
    if (!S_ISREG(before.st_mode))
        return Failure{"not a regular file"};
    const auto tooLarge = [] { return Failure{"larger than " + QByteArray::number(kMaxPushBytes) + " bytes"}; };
    if (before.st_size > kMaxPushBytes)
        return tooLarge();

    SnapshotRead read;
    read.contents.reserve(qsizetype(before.st_size));
    char buffer[65536];
    for (;;) {
        const qsizetype got = fileio::read(fd.get(), buffer, sizeof buffer);
        if (got < 0)
            return Failure{errorText(errno)};
        if (got == 0)
            break;
        if (read.contents.size() + got > kMaxPushBytes)
            return tooLarge();
        read.contents.append(buffer, got);
    }

    struct stat after {};
    const bool stable = fstat(fd.get(), &after) == 0 && identityOf(after) == identityOf(before)
        && qsizetype(before.st_size) == read.contents.size();
    read.snapshot.identity = identityOf(before);
    read.snapshot.identityIsProof = stable && stampedWellBefore(read.snapshot.identity, readStart);
    read.snapshot.hash = contentHash(read.contents);
    return read;
}

DiskState compareWithDisk(const QByteArray &path, const FileSnapshot &snapshot)
{
    struct stat info {};
    if (lstat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return DiskState::Gone;
    if (snapshot.identityIsProof && identityOf(info) == snapshot.identity)
        return DiskState::AsSnapshot;
    const Result<SnapshotRead> current = readServedFile(path);
    if (!current) // unreadable or grown too large: its bytes can't be shown to be the same
        return DiskState::Changed;
    return current->snapshot.hash == snapshot.hash ? DiskState::AsSnapshot : DiskState::Changed;
}

} // namespace qb::serve
