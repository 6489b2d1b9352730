#pragma once
// Small file helpers shared by the tests that check what lands on disk.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

#include <sys/stat.h>

// Writes (or replaces) a whole file; fails the calling test when it can't.
inline void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

// A file's bytes, or "<unreadable>" when it can't be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The permission bits of a file, or a value that is never a valid mode, so that a
// comparison with an expected mode fails visibly.
inline mode_t permissionBits(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 07777 + 1;
    return info.st_mode & 07777;
}
