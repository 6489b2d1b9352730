#pragma once
// What the fuzz targets share: choices taken from the fuzzer's bytes, a check that
// stops the run with a message, and a folder on disk for each input.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace qb::fuzz {

// Stops the run: libFuzzer keeps the input that got here as a crash, the replay
// driver names it. `what` says which property broke; `detail` shows the bytes.
[[noreturn]] void fail(const char *what, const QByteArray &detail = {});

inline void require(bool condition, const char *what)
{
    if (!condition)
        fail(what);
}

// The bytes made readable for a failure message: printable ASCII as it is, every
// other byte as \xNN.
QByteArray shown(QByteArrayView bytes);

// Takes choices from the front of the fuzzer's bytes. Running out is no error:
// every choice then falls back to 0 or to nothing, so any input is a valid one.
class ByteSource {
public:
    explicit ByteSource(QByteArrayView data)
        : m_data(data)
    {
    }

    bool atEnd() const { return m_data.isEmpty(); }
    qsizetype remaining() const { return m_data.size(); }

    quint8 takeByte();
    // A number below `bound` (at least 1), from as few bytes as it needs.
    quint32 takeBelow(quint32 bound);
    // Up to `count` bytes.
    QByteArrayView takeBytes(qsizetype count);
    // A length byte, then up to that many bytes.
    QByteArrayView takeShortBytes() { return takeBytes(takeByte()); }
    QByteArrayView takeRest() { return takeBytes(m_data.size()); }

private:
    QByteArrayView m_data;
};

// A fresh folder for one input, removed with all it holds when the input is done.
class Sandbox {
public:
    Sandbox();

    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    QByteArray nativePath() const;

    // Every file and folder below `relative` (the sandbox itself when empty), as
    // paths relative to the sandbox, folders with a trailing "/", sorted.
    QStringList entries(const QString &relative = {}) const;

private:
    QTemporaryDir m_dir;
};

// Writes a whole file; stops the run when it can't (the sandbox is broken, not the
// code under test).
void writeFile(const QString &path, QByteArrayView bytes);
// A whole file, or nothing when it can't be read.
QByteArray readFile(const QString &path);

} // namespace qb::fuzz
