/*
 * Writes and reads whole files for tests; a failed check in a helper marks the test as failed but
 * returns only from the helper, so the caller runs on.
 */
#include "support/file_helpers.h"

#include <QFile>
#include <QTest>

#include <sys/stat.h>

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), content.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

mode_t permissionBits(const QString &path)
{
    struct stat info {};
    // This is 010000, one above the mask below, so no real result can equal it.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 07777 + 1;
    return info.st_mode & 07777;
}

void writeScript(const QString &path, const QByteArray &body)
{
    writeFile(path, "#!/bin/sh\n" + body);
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}
