#include "session/received_file_store.h"

#include "base/file_io.h"
#include "protocol/shown_name.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb {

ReceivedFileStore::ReceivedFileStore(QByteArray tempDirectory)
    : m_directory(tempDirectory),
      m_namer(std::move(tempDirectory))
{
}

ReceivedFileStore::~ReceivedFileStore() = default;

QByteArray ReceivedFileStore::safeFileName(QByteArrayView name)
{
    constexpr qsizetype kLongestName = 255;
    QByteArray safe = fileNameSafeBytes(name);
    if (safe.size() > kLongestName) {
        // Not cut inside a UTF-8 character: back to the start of the one cut.
        qsizetype end = kLongestName;
        while (end > 0 && (static_cast<unsigned char>(safe[end]) & 0xC0) == 0x80)
            --end;
        safe.truncate(end);
    }
    if (safe.isEmpty() || safe == "." || safe == "..")
        return {};
    return safe;
}

bool ReceivedFileStore::start(QByteArrayView serverName)
{
    m_fd.reset(); // a file not finished is left as it is
    m_privateFolder.clear();
    m_fingerprint.reset();
    bool started = false;
    if (!serverName.isEmpty()) {
        const QByteArray name = safeFileName(serverName);
        started = !name.isEmpty() && startInPrivateFolder(name);
    }
    if (!started) {
        std::optional<QByteArray> path = m_namer.createNext();
        m_path = path ? std::move(*path) : QByteArray();
        started = !m_path.isEmpty();
    }
    // The new, empty file, to know it again at the first write.
    m_hasher.reset();
    m_written = 0;
    struct stat created {};
    m_hashed = started && ::lstat(m_path.constData(), &created) == 0;
    m_fdDevice = quint64(created.st_dev);
    m_fdInode = quint64(created.st_ino);
    return started;
}

bool ReceivedFileStore::startInPrivateFolder(const QByteArray &name)
{
    QByteArray folder = m_directory + "/quillbox-XXXXXX";
    if (!::mkdtemp(folder.data()))
        return false;
    const QByteArray path = folder + '/' + name;
    if (!UniqueFd(fileio::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600))) {
        ::rmdir(folder.constData());
        return false;
    }
    m_path = path;
    m_privateFolder = folder;
    return true;
}

bool ReceivedFileStore::append(QByteArrayView bytes)
{
    const int fd = openFile();
    if (fd < 0)
        return false;

    qsizetype written = 0;
    if (!fileio::writeAll(fd, bytes, &written)) {
        // Take back the part of the bytes that did land, so that the file never
        // holds them cut short. Appending leaves the offset at the file's end.
        if (written > 0) {
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            if (end >= written && ::ftruncate(fd, end - written) != 0) {
                // Nothing more can be done; the failure is reported all the same.
            }
        }
        // The next write opens the file afresh, as after any other failure.
        m_fd.reset();
        return false;
    }
    if (m_written + bytes.size() <= kMaxHashedBytes)
        m_hasher.add(bytes);
    m_written += bytes.size();
    m_writtenSinceCheck += bytes.size();
    return true;
}

void ReceivedFileStore::finish()
{
    m_fingerprint.reset();
    struct stat info {};
    if (m_hashed && !m_path.isEmpty()) {
        // An empty file was never opened for a write: its fingerprint is the path's.
        const bool known = m_fd ? ::fstat(m_fd.get(), &info) == 0 : ::lstat(m_path.constData(), &info) == 0;
        if (known && S_ISREG(info.st_mode) && info.st_size == m_written)
            m_fingerprint =
                FileFingerprint{info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                                m_written <= kMaxHashedBytes ? std::optional(m_hasher.digest()) : std::nullopt};
    }
    m_fd.reset();
}

int ReceivedFileStore::openFile()
{
    if (m_path.isEmpty())
        return -1;
    const auto now = std::chrono::steady_clock::now();
    if (m_fd) {
        if (m_writtenSinceCheck < kPathCheckBytes && now - m_lastCheck < kPathCheckInterval)
            return m_fd.get();
        // An lstat now and then instead of an open and a close per write: the open
        // descriptor is used only while the path still names it. A file that was
        // removed, renamed or replaced (its directory moved away included) is opened
        // again by path below, just as a file opened anew for every write would be.
        struct stat atPath {};
        if (::lstat(m_path.constData(), &atPath) == 0 && quint64(atPath.st_dev) == m_fdDevice
            && quint64(atPath.st_ino) == m_fdInode) {
            m_writtenSinceCheck = 0;
            m_lastCheck = now;
            return m_fd.get();
        }
        m_fd.reset();
    }

    // O_NOFOLLOW: a link planted in place of a vanished file is not followed; a plain
    // missing file is created again. O_NONBLOCK only keeps a planted FIFO from
    // blocking the open; it is cleared again once the file is known to be regular.
    UniqueFd fd(
        fileio::open(m_path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd)
        return -1;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || ::fcntl(fd.get(), F_SETFL, O_APPEND) != 0)
        return -1;
    // Opened again (the first write of a file opens it too): the file still holds
    // only what the store wrote when it is that file, with that size.
    m_hashed = m_hashed && quint64(opened.st_dev) == m_fdDevice && quint64(opened.st_ino) == m_fdInode
        && opened.st_size == m_written;
    m_fd = std::move(fd);
    m_fdDevice = quint64(opened.st_dev);
    m_fdInode = quint64(opened.st_ino);
    m_writtenSinceCheck = 0;
    m_lastCheck = now;
    return m_fd.get();
}

} // namespace qb
