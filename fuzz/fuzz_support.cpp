/*
 * Ends a failed check with its message and an abort, deals out the fuzzer's input from the front,
 * and handles the scratch files. Each take shortens the view that the next one reads, so the order
 * of the calls decides what an input means. A sandbox that can't be made or written ends in fail()
 * too.
 */
#include "fuzz_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qb::fuzz {

void fail(const char *what, const QByteArray &detail)
{
    std::fprintf(stderr, "\nfuzz check failed: %s\n", what);
    if (!detail.isEmpty())
        std::fprintf(stderr, "%s\n", detail.constData());
    // abort() need not flush streams, so the message goes out first.
    std::fflush(stderr);
    std::abort();
}

QByteArray shown(QByteArrayView bytes)
{
    QByteArray out;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a typed "\x0a" and a real LF look different.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\')
            out.append(c);
        else
            out.append(QByteArray("\\x") + QByteArray::number(byte, 16).rightJustified(2, '0'));
    }
    return out;
}

quint8 ByteSource::takeByte()
{
    if (m_data.isEmpty())
        return 0;
    const auto byte = static_cast<quint8>(m_data.front());
    m_data = m_data.sliced(1);
    return byte;
}

quint32 ByteSource::takeBelow(quint32 bound)
{
    if (bound <= 1)
        return 0;
    quint64 value = 0;
    // A bound of 6 takes one byte, 1 << 16 takes two, high byte first. In 32 bits, range would
    // wrap to 0 for bounds above 1 << 24.
    for (quint64 range = 1; range < bound && !m_data.isEmpty(); range <<= 8)
        value = (value << 8) | takeByte();
    return quint32(value % bound);
}

QByteArrayView ByteSource::takeBytes(qsizetype count)
{
    // The result points into the fuzzer's bytes and must not outlive them.
    const QByteArrayView taken = m_data.first(std::min(count, m_data.size()));
    m_data = m_data.sliced(taken.size());
    return taken;
}

Sandbox::Sandbox()
    : m_dir(QDir::tempPath() + QStringLiteral("/qb-fuzz-XXXXXX"))
{
    require(m_dir.isValid(), "the sandbox folder can't be made (TMPDIR)");
}

QByteArray Sandbox::nativePath() const
{
    return QFile::encodeName(m_dir.path());
}

QStringList Sandbox::entries(const QString &relative) const
{
    const QDir root(m_dir.path());
    QStringList found;
    QDirIterator it(relative.isEmpty() ? root.path() : root.filePath(relative),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // A link to a folder gets no slash.
        const bool folder = info.isDir() && !info.isSymLink();
        found.append(root.relativeFilePath(info.filePath()) + (folder ? QStringLiteral("/") : QString()));
    }
    // The file system's order may vary; sorted lists can be compared between sandboxes.
    found.sort();
    return found;
}

void writeFile(const QString &path, QByteArrayView bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(bytes.data(), bytes.size()) != bytes.size())
        fail("the sandbox file can't be written", QFile::encodeName(path));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace qb::fuzz
