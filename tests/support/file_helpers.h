#pragma once
// Small file helpers for the tests that check what lands on disk.
#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Writes (or replaces) a whole file; fails the calling test when it can't.
void writeFile(const QString &path, const QByteArray &content);

// A file's bytes, or "<unreadable>" when it can't be read.
QByteArray readFile(const QString &path);

// The permission bits of a file, or a value that is never a valid mode, so that a
// comparison with an expected mode fails visibly.
mode_t permissionBits(const QString &path);

// Writes an executable shell script (a "#!/bin/sh" line, then `body`) at `path`.
void writeScript(const QString &path, const QByteArray &body);

// A byte array of exactly `size` bytes from `data`, zero bytes included.
inline QByteArray bytes(const char *data, qsizetype size)
{
    return QByteArray(data, size);
}
