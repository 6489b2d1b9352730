#include "session/process_identity.h"

#include "base/file_io.h"
#include "base/unique_fd.h"

#include <QList>

#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace qb {

namespace {

// A small file of /proc, whole; nothing when it can't be read.
std::optional<QByteArray> readProcFile(const QByteArray &path)
{
    const UniqueFd fd(fileio::open(path.constData(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buffer[4096];
    const qsizetype n = fileio::readFully(fd.get(), buffer, sizeof buffer);
    if (n < 0)
        return std::nullopt;
    return QByteArray(buffer, n);
}

const QByteArray &bootId()
{
    static const QByteArray id =
        readProcFile("/proc/sys/kernel/random/boot_id").value_or(QByteArray("unknown-boot")).trimmed();
    return id;
}

} // namespace

std::optional<ProcessIdentity> processIdentity(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::optional<QByteArray> stat = readProcFile("/proc/" + QByteArray::number(pid) + "/stat");
    if (!stat)
        return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so the
    // fields are counted from the last ")". The state is field 3, the start time 22.
    const qsizetype nameEnd = stat->lastIndexOf(')');
    if (nameEnd < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat->mid(nameEnd + 2).split(' ');
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return std::nullopt; // ended; only its parent's wait is left of it
    bool ok = false;
    const quint64 start = fields[19].toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return ProcessIdentity{bootId(), qint64(pid), start};
}

const ProcessIdentity &ownProcessIdentity()
{
    static const ProcessIdentity own = processIdentity(::getpid()).value_or(ProcessIdentity{bootId(), ::getpid(), 0});
    return own;
}

bool stillRunning(const ProcessIdentity &identity)
{
    if (identity.bootId != bootId() || identity.pid <= 0 || identity.pid > qint64(INT_MAX))
        return false;
    const std::optional<ProcessIdentity> now = processIdentity(pid_t(identity.pid));
    return now && *now == identity;
}

} // namespace qb
