#include "platform/ini_file.h"

#include "platform/platform_error.h"
#include "platform/str_to_int.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb {
namespace {

const QByteArray utf8ByteOrderMark("\xEF\xBB\xBF");

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArrayView trimmedBlanks(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool sameName(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

// FNV-1a over the name with ASCII letters folded, so that names differing only in
// letter case hash alike.
quint64 nameHash(QByteArrayView name)
{
    quint64 hash = 14695981039346656037ull;
    for (char c : name) {
        hash ^= quint8(asciiLower(c));
        hash *= 1099511628211ull;
    }
    return hash;
}

quint64 keyHash(qsizetype section, QByteArrayView key)
{
    return nameHash(key) ^ (quint64(section + 1) * 0x9E3779B97F4A7C15ull);
}

// A name asked for by the caller, as UTF-8 bytes, without touching the heap for the
// usual short ASCII names.
class NameBytes {
public:
    explicit NameBytes(QStringView name)
    {
        if (std::all_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x80; })) {
            for (QChar c : name)
                m_bytes.append(char(c.unicode()));
        } else {
            const QByteArray utf8 = name.toUtf8();
            m_bytes.append(utf8.constData(), utf8.size());
        }
    }
    QByteArrayView view() const { return QByteArrayView(m_bytes.constData(), m_bytes.size()); }

private:
    QVarLengthArray<char, 64> m_bytes;
};

// The value as the reader gives it: blanks around it dropped, then one pair of
// matching enclosing quotes, then cut to the value limit at a UTF-8 boundary.
QByteArrayView readableValue(QByteArrayView raw)
{
    QByteArrayView value = trimmedBlanks(raw);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    if (value.size() > IniFile::MaxValueBytes) {
        qsizetype cut = IniFile::MaxValueBytes;
        // A continuation byte at the cut means the sequence it belongs to began before
        // the cut and would be split: cut before that sequence's lead byte.
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
            --cut;
        value = value.first(cut);
    }
    return value;
}

// Up to the first line break: the format has no way to hold one inside a value.
QString singleLine(const QString &value)
{
    const auto lineBreak = std::find_if(value.cbegin(), value.cend(), [](QChar c) { return c == u'\r' || c == u'\n'; });
    return lineBreak == value.cend() ? value : value.left(lineBreak - value.cbegin());
}

} // namespace

IniFile IniFile::load(const QString &path)
{
    IniFile ini;
    // Only a regular file is read: a folder or a FIFO at the path reads as empty.
    if (!QFileInfo(path).isFile())
        return ini;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ini;
    const QByteArray content = file.readAll();
    if (content.contains('\0'))
        return ini;
    ini.parse(content);
    return ini;
}

void IniFile::parse(const QByteArray &content)
{
    // The lines point into the buffer as read: no copy of the text is made.
    m_content = content;
    qsizetype begin = 0;
    if (m_content.startsWith(utf8ByteOrderMark)) {
        m_hasByteOrderMark = true;
        begin = utf8ByteOrderMark.size();
    }
    const qsizetype lineCount = m_content.count('\n') + 1;
    m_lines.reserve(std::size_t(lineCount));
    while (begin < m_content.size()) {
        qsizetype end = m_content.indexOf('\n', begin);
        const qsizetype next = end < 0 ? m_content.size() : end + 1;
        if (end < 0)
            end = m_content.size();
        if (end > begin && m_content.at(end - 1) == '\r')
            --end;
        parseLine(begin, end - begin);
        begin = next;
    }
}

void IniFile::parseLine(qsizetype begin, qsizetype size)
{
    const QByteArrayView text = QByteArrayView(m_content).sliced(begin, size);
    const QByteArrayView content = trimmedBlanks(text);
    if (content.startsWith('[')) {
        const qsizetype close = content.indexOf(']');
        if (close > 0) {
            const QByteArrayView name = trimmedBlanks(content.sliced(1, close - 1));
            Line line{begin, size};
            line.section = qsizetype(m_sections.size());
            const qsizetype index = qsizetype(m_lines.size());
            m_lines.push_back(line);
            Section section;
            section.header = section.lastKeyLine = index;
            section.endLine = index + 1;
            section.nameBegin = name.data() - text.data();
            section.nameSize = name.size();
            m_sections.push_back(section);
            indexSection(line.section);
            return;
        }
    }

    Line line{begin, size};
    line.section = m_sections.empty() ? -1 : qsizetype(m_sections.size()) - 1;
    const qsizetype equals = text.indexOf('=');
    if (equals >= 0 && !trimmedBlanks(text.first(equals)).isEmpty())
        line.valueStart = equals + 1;
    const qsizetype index = qsizetype(m_lines.size());
    m_lines.push_back(line);
    if (line.section < 0)
        return;
    Section &section = m_sections[std::size_t(line.section)];
    section.endLine = index + 1;
    if (line.valueStart >= 0) {
        section.lastKeyLine = index;
        countKeyLine(line.section, index);
    }
}

// Visits the section's lines in file order, the lines added by writeString() included,
// until `visit` returns true.
template <typename Visit>
void IniFile::forEachLineOf(qsizetype section, Visit visit) const
{
    const Section &found = m_sections[std::size_t(section)];
    for (qsizetype i = found.header; i < found.endLine; ++i) {
        if (i != found.header && visit(i))
            return;
        for (qsizetype next = m_lines[std::size_t(i)].next; next >= 0; next = m_lines[std::size_t(next)].next) {
            if (visit(next))
                return;
        }
    }
}

// Counts a new key line of the section, and moves the section to the hash table once
// it has too many keys to be searched line by line.
void IniFile::countKeyLine(qsizetype section, qsizetype line)
{
    Section &target = m_sections[std::size_t(section)];
    ++target.keyLines;
    if (target.hashed) {
        indexKey(line);
    } else if (target.keyLines > scanLimit) {
        target.hashed = true;
        forEachLineOf(section, [this](qsizetype i) {
            if (m_lines[std::size_t(i)].valueStart >= 0)
                indexKey(i);
            return false;
        });
    }
}

QByteArrayView IniFile::lineText(const Line &line) const
{
    return QByteArrayView(line.inWritten ? m_written : m_content).sliced(line.begin, line.size);
}

QByteArrayView IniFile::sectionName(qsizetype section) const
{
    const Section &found = m_sections[std::size_t(section)];
    return lineText(m_lines[std::size_t(found.header)]).sliced(found.nameBegin, found.nameSize);
}

QByteArrayView IniFile::keyName(const Line &line) const
{
    return trimmedBlanks(lineText(line).first(line.valueStart - 1));
}

std::optional<qsizetype> IniFile::findSection(QByteArrayView name) const
{
    for (quint64 slot = nameHash(name);; ++slot) {
        const auto it = m_sectionIndex.constFind(slot);
        if (it == m_sectionIndex.constEnd())
            return std::nullopt;
        if (sameName(sectionName(*it), name))
            return *it;
    }
}

std::optional<qsizetype> IniFile::findKeyLine(qsizetype section, QByteArrayView name) const
{
    if (!m_sections[std::size_t(section)].hashed) {
        std::optional<qsizetype> found;
        forEachLineOf(section, [&](qsizetype i) {
            const Line &line = m_lines[std::size_t(i)];
            if (line.valueStart >= 0 && sameName(keyName(line), name))
                found = i;
            return found.has_value();
        });
        return found;
    }
    for (quint64 slot = keyHash(section, name);; ++slot) {
        const auto it = m_keyIndex.constFind(slot);
        if (it == m_keyIndex.constEnd())
            return std::nullopt;
        const Line &line = m_lines[std::size_t(*it)];
        if (line.section == section && sameName(keyName(line), name))
            return *it;
    }
}

// Indexes the section unless an earlier one has the same name. False for a duplicate.
bool IniFile::indexSection(qsizetype section)
{
    const QByteArrayView name = sectionName(section);
    for (quint64 slot = nameHash(name);; ++slot) {
        const auto it = m_sectionIndex.constFind(slot);
        if (it == m_sectionIndex.constEnd()) {
            m_sectionIndex.insert(slot, section);
            return true;
        }
        if (sameName(sectionName(*it), name))
            return false;
    }
}

// Indexes the key line unless its section already has that key. False for a duplicate.
bool IniFile::indexKey(qsizetype lineIndex)
{
    const Line &line = m_lines[std::size_t(lineIndex)];
    const QByteArrayView name = keyName(line);
    for (quint64 slot = keyHash(line.section, name);; ++slot) {
        const auto it = m_keyIndex.constFind(slot);
        if (it == m_keyIndex.constEnd()) {
            m_keyIndex.insert(slot, lineIndex);
            return true;
        }
        const Line &other = m_lines[std::size_t(*it)];
        if (other.section == line.section && sameName(keyName(other), name))
            return false;
    }
}

const IniFile::Line *IniFile::findKey(QStringView section, QStringView key) const
{
    const auto sectionIndex = findSection(NameBytes(section).view());
    if (!sectionIndex)
        return nullptr;
    const auto line = findKeyLine(*sectionIndex, NameBytes(key).view());
    return line ? &m_lines[std::size_t(*line)] : nullptr;
}

QString IniFile::readString(QStringView section, QStringView key, const QString &fallback) const
{
    const Line *line = findKey(section, key);
    if (!line)
        return fallback;
    return QString::fromUtf8(readableValue(lineText(*line).sliced(line->valueStart)));
}

qint32 IniFile::readInteger(QStringView section, QStringView key, qint32 fallback) const
{
    const Line *line = findKey(section, key);
    if (!line)
        return fallback;
    return strToIntDef(QString::fromUtf8(readableValue(lineText(*line).sliced(line->valueStart))), fallback);
}

qsizetype IniFile::addLine(QByteArrayView text, qsizetype section, qsizetype valueStart, bool added)
{
    reserveWritten();
    Line line{m_written.size(), text.size(), valueStart, section};
    line.inWritten = true;
    line.added = added;
    m_written.append(text);
    m_lines.push_back(line);
    return qsizetype(m_lines.size()) - 1;
}

// A save usually rewrites most values: room for that at once spares the copies of a
// buffer that grows step by step.
void IniFile::reserveWritten()
{
    if (m_written.capacity() == 0)
        m_written.reserve(std::max<qsizetype>(m_content.size(), 4096));
}

void IniFile::writeString(QStringView section, QStringView key, const QString &value)
{
    const QByteArray valueBytes = singleLine(value).toUtf8();
    const NameBytes sectionBytes(section);
    const NameBytes keyBytes(key);

    qsizetype sectionIndex = 0;
    if (const auto found = findSection(sectionBytes.view())) {
        sectionIndex = *found;
    } else {
        sectionIndex = qsizetype(m_sections.size());
        const QByteArray header = '[' + sectionBytes.view().toByteArray() + ']';
        Section added;
        added.header = added.lastKeyLine = addLine(header, sectionIndex, -1, false);
        added.endLine = added.header + 1;
        added.nameBegin = 1;
        added.nameSize = sectionBytes.view().size();
        m_sections.push_back(added);
        indexSection(sectionIndex);
    }

    if (const auto found = findKeyLine(sectionIndex, keyBytes.view())) {
        // Keep the key as it is spelled in the file; replace only what follows the "=".
        Line &line = m_lines[std::size_t(*found)];
        const QByteArray text = lineText(line).first(line.valueStart).toByteArray() + valueBytes;
        reserveWritten();
        line.begin = m_written.size();
        line.size = text.size();
        line.inWritten = true;
        m_written.append(text);
        return;
    }

    // The new key goes right after the section's last key, ahead of any comment or
    // blank line that ends the section.
    const QByteArray text = keyBytes.view().toByteArray() + '=' + valueBytes;
    const qsizetype added = addLine(text, sectionIndex, keyBytes.view().size() + 1, true);
    Section &target = m_sections[std::size_t(sectionIndex)];
    Line &anchor = m_lines[std::size_t(target.lastKeyLine)];
    m_lines[std::size_t(added)].next = anchor.next;
    anchor.next = added;
    target.lastKeyLine = added;
    countKeyLine(sectionIndex, added);
}

void IniFile::writeInteger(QStringView section, QStringView key, qint32 value)
{
    writeString(section, key, QString::number(value));
}

template <typename Sink>
void IniFile::forEachPiece(Sink sink) const
{
    if (m_hasByteOrderMark)
        sink(utf8ByteOrderMark);
    const auto emitLine = [&](const Line &line) {
        sink(lineText(line));
        sink(QByteArrayView("\n", 1));
    };
    for (const Line &line : m_lines) {
        if (line.added)
            continue;
        emitLine(line);
        for (qsizetype next = line.next; next >= 0; next = m_lines[std::size_t(next)].next)
            emitLine(m_lines[std::size_t(next)]);
    }
}

QByteArray IniFile::toBytes() const
{
    QByteArray bytes;
    bytes.reserve(m_content.size() + m_written.size() + qsizetype(m_lines.size()));
    forEachPiece([&](QByteArrayView piece) { bytes.append(piece); });
    return bytes;
}

namespace {

// Writable in the ordinary sense, and carrying at least one write permission bit: root
// passes access() whatever the bits say, but a file or folder that the user has made
// read-only is still not to be written.
bool writableByMode(const QByteArray &path, const struct stat &info, int accessMode)
{
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(path.constData(), accessMode) == 0;
}

bool writeAll(int fd, QByteArrayView data)
{
    const char *p = data.data();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, std::size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

// Writes the content through a small buffer rather than building it whole first.
bool IniFile::writeTo(int fd) const
{
    constexpr qsizetype bufferSize = 64 * 1024;
    QByteArray buffer;
    buffer.reserve(bufferSize);
    bool ok = true;
    forEachPiece([&](QByteArrayView piece) {
        if (!ok)
            return;
        if (buffer.size() + piece.size() > bufferSize) {
            ok = writeAll(fd, buffer);
            buffer.clear();
        }
        if (piece.size() > bufferSize)
            ok = ok && writeAll(fd, piece);
        else
            buffer.append(piece);
    });
    return ok && writeAll(fd, buffer);
}

void IniFile::save(const QString &path) const
{
    const QFileInfo info(path);
    const QString fullPath = info.absoluteFilePath();
    const auto failure = [&] {
        return FileWriteError(QStringLiteral("Unable to write to %1").arg(QDir::toNativeSeparators(fullPath)).toStdString());
    };

    // A symbolic link stays a link: its target is the file that is replaced.
    QString targetPath = fullPath;
    if (info.isSymLink() && !info.canonicalFilePath().isEmpty())
        targetPath = info.canonicalFilePath();
    const QByteArray target = QFile::encodeName(targetPath);
    const QByteArray folder = QFile::encodeName(QFileInfo(targetPath).absolutePath());

    struct stat folderInfo {};
    if (::stat(folder.constData(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)
        || !writableByMode(folder, folderInfo, W_OK | X_OK))
        throw failure();
    struct stat fileInfo {};
    const bool exists = ::stat(target.constData(), &fileInfo) == 0;
    if (!exists && errno != ENOENT)
        throw failure();
    if (exists && (!S_ISREG(fileInfo.st_mode) || !writableByMode(target, fileInfo, W_OK)))
        throw failure();

    QByteArray tempName = target + ".XXXXXX";
    const int fd = ::mkstemp(tempName.data());
    if (fd < 0)
        throw failure();
    bool written = ::fchmod(fd, 0600) == 0;
    if (written && exists && geteuid() == 0) {
        // Root saving someone else's file: the new file keeps the old owner. Failure
        // here is not fatal; the content matters more.
        [[maybe_unused]] const int ignored = ::fchown(fd, fileInfo.st_uid, fileInfo.st_gid);
    }
    written = written && writeTo(fd) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(tempName.constData(), target.constData()) != 0) {
        ::unlink(tempName.constData());
        throw failure();
    }
    // Make the rename itself durable; the new file is complete whether or not this works.
    const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

} // namespace qb
