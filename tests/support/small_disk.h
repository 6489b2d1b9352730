#pragma once
// A small file system of the test's own, for a disk that fills: a 64 KiB tmpfs, which
// only root can mount (mounted() says whether it is there; a test skips without it).
#include <QDir>
#include <QProcess>
#include <QString>

#include <unistd.h>

// Mounted at `path` for the scope's life, unmounted at its end.
class SmallDisk {
public:
    explicit SmallDisk(const QString &path)
        : m_path(path)
    {
        QDir().mkpath(path);
        m_mounted = ::geteuid() == 0
            && QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", path}) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            QProcess::execute("umount", {"-l", m_path});
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return m_mounted; }

private:
    QString m_path;
    bool m_mounted = false;
};
