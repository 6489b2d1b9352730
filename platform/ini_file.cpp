#include "platform/ini_file.h"

#include "base/file_io.h"
#include "base/utf8_cut.h"
#include "platform/eight_bit_text.h"
#include "platform/platform_error.h"
#include "platform/str_to_int.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qb {
namespace {

const QByteArray utf8ByteOrderMark("\xEF\xBB\xBF");

// The blanks dropped around names and values.
bool isSpaceOrTab(char c)
{
    return c == ' ' || c == '\t';
}

QByteArrayView trimmedBlanks(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text[begin]))
        ++begin;
    while (end > begin && isSpaceOrTab(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// A name as the index keys it: ASCII letters lower-cased, so that names differing
// only in letter case meet. With `mayShareBytes` and nothing to change, the key
// shares the name's bytes instead of copying them, and must not outlive them.
QByteArray foldedName(QByteArrayView name, bool mayShareBytes)
{
    const auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (mayShareBytes && std::none_of(name.begin(), name.end(), isUpper))
        return QByteArray::fromRawData(name.data(), name.size());
    QByteArray folded(name.data(), name.size());
    std::transform(folded.begin(), folded.end(), folded.begin(), asciiLower);
    return folded;
}

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// Indexes a name unless it is indexed already: the first occurrence is the one used.
void indexFirst(QHash<QByteArray, qsizetype> &index, QByteArray name, qsizetype line)
{
    if (index.find(name) == index.end())
        index.emplace(std::move(name), line);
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

QByteArrayView withoutTrailingCarriageReturns(QByteArrayView text)
{
    qsizetype end = text.size();
    while (end > 0 && text[end - 1] == '\r')
        --end;
    return text.first(end);
}

// The value as the reader gives it: blanks around it dropped (at its end CRs count as
// blanks), then one pair of matching enclosing quotes, then cut to the value limit at
// a UTF-8 boundary; CRs that the quotes or the cut leave at its end are dropped too.
// So no value ends in CR, as none can be written that way: a CR before the line end
// can't be told apart from the line end itself, whatever blanks follow it.
QByteArrayView readableValue(QByteArrayView raw)
{
    qsizetype begin = 0;
    qsizetype end = raw.size();
    while (begin < end && isSpaceOrTab(raw[begin]))
        ++begin;
    while (end > begin && (isSpaceOrTab(raw[end - 1]) || raw[end - 1] == '\r'))
        --end;
    QByteArrayView value = raw.sliced(begin, end - begin);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    if (value.size() > IniFile::kMaxValueBytes)
        value = value.first(utf8CutPoint(value, IniFile::kMaxValueBytes));
    return withoutTrailingCarriageReturns(value);
}

// The number of lines, and of lines that start with "[" (about the number of
// sections), in one pass.
std::pair<qsizetype, qsizetype> countLinesAndSections(QByteArrayView text)
{
    qsizetype lines = 1;
    qsizetype sections = text.startsWith('[') ? 1 : 0;
    const char *const end = text.data() + text.size();
    for (const char *p = text.data(); p < end; ++p) {
        p = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p)));
        if (!p)
            break;
        ++lines;
        if (p + 1 < end && p[1] == '[')
            ++sections;
    }
    return {lines, sections};
}

// A value as it can stand in the file and be read back the same: up to its first LF
// (the format has no way to hold a line break) or NUL (where a C string, and so every
// other reader of such files, ends it), without the CRs at its end, which the reader
// drops as part of the line end. A CR inside the value is kept.
QByteArrayView storableValue(QByteArrayView value)
{
    const auto end = std::find_if(value.begin(), value.end(), [](char c) { return c == '\n' || c == '\0'; });
    return withoutTrailingCarriageReturns(value.first(end - value.begin()));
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
    ini.parse(file.readAll());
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
    // Room for every line and section at once: tables grown step by step would be
    // copied, and for a large file fresh memory touched, again and again.
    const auto [lineCount, sectionCount] = countLinesAndSections(m_content);
    m_lines.reserve(std::size_t(lineCount));
    m_sections.reserve(std::size_t(sectionCount));
    m_sectionIndex.reserve(sectionCount);
    // A line holding a NUL is read up to it; the other lines are not affected. Files
    // almost never hold one, so lines are searched for it only when the file does.
    const bool hasNul = m_content.contains('\0');
    // New lines end as the file's first line does: CR LF or LF.
    const qsizetype firstBreak = m_content.indexOf('\n', begin);
    m_lineBreak = firstBreak > begin && m_content.at(firstBreak - 1) == '\r' ? "\r\n" : "\n";
    while (begin < m_content.size()) {
        qsizetype end = m_content.indexOf('\n', begin);
        const qsizetype next = end < 0 ? m_content.size() : end + 1;
        if (end < 0)
            end = m_content.size();
        if (hasNul) {
            const auto *nul =
                static_cast<const char *>(std::memchr(m_content.constData() + begin, '\0', size_t(end - begin)));
            if (nul)
                end = nul - m_content.constData();
        }
        // Every CR at the end belongs to the line end (CR LF, or CR CR LF from a file
        // that went through a CR LF conversion twice).
        while (end > begin && m_content.at(end - 1) == '\r')
            --end;
        parseLine(begin, end - begin, next - end);
        begin = next;
    }
}

void IniFile::parseLine(qsizetype begin, qsizetype size, qsizetype endSize)
{
    const QByteArrayView text = QByteArrayView(m_content).sliced(begin, size);
    const qsizetype index = qsizetype(m_lines.size());
    m_lines.push_back(Line{begin, size, endSize});

    const QByteArrayView content = trimmedBlanks(text);
    if (content.startsWith('[')) {
        const qsizetype close = content.indexOf(']');
        if (close > 0) {
            const QByteArrayView name = trimmedBlanks(content.sliced(1, close - 1));
            indexFirst(m_sectionIndex, foldedName(name, true), qsizetype(m_sections.size()));
            m_sections.emplace_back(index);
            return;
        }
    }

    // A key line: a name before an "=", under a section.
    const qsizetype equals = text.indexOf('=');
    if (equals < 0 || m_sections.empty() || trimmedBlanks(text.first(equals)).isEmpty())
        return;
    m_lines.back().valueStart = equals + 1;
    addKey(m_sections.back(), index);
}

// Appends a key line to the section's keys, and hashes them once there are too many
// to be searched one by one.
void IniFile::addKey(Section &section, qsizetype line)
{
    if (section.keyCount == 0)
        section.firstKey = line;
    else
        m_lines[std::size_t(section.lastKeyLine)].nextKey = line;
    section.lastKeyLine = line;
    ++section.keyCount;
    if (section.keyCount == kScanLimit + 1) {
        for (qsizetype key = section.firstKey; key >= 0; key = m_lines[std::size_t(key)].nextKey)
            indexKey(section, key);
    } else if (section.keyCount > kScanLimit) {
        indexKey(section, line);
    }
}

void IniFile::indexKey(Section &section, qsizetype line)
{
    // A line whose text lives in m_written may move when that grows: its key is a copy.
    indexFirst(section.keys, foldedName(keyName(line), !m_lines[std::size_t(line)].inWritten), line);
}

QByteArrayView IniFile::keyName(qsizetype line) const
{
    const Line &found = m_lines[std::size_t(line)];
    return trimmedBlanks(lineText(found).first(found.valueStart - 1));
}

// The section's first key line named `name`, or -1.
qsizetype IniFile::findKeyLine(const Section &section, QByteArrayView name) const
{
    if (section.keyCount > kScanLimit)
        return section.keys.value(foldedName(name, true), -1);
    for (qsizetype key = section.firstKey; key >= 0; key = m_lines[std::size_t(key)].nextKey) {
        if (sameName(keyName(key), name))
            return key;
    }
    return -1;
}

QByteArrayView IniFile::lineText(const Line &line) const
{
    return QByteArrayView(line.inWritten ? m_written : m_content).sliced(line.begin, line.size);
}

QByteArrayView IniFile::wholeLine(const Line &line) const
{
    return QByteArrayView(line.inWritten ? m_written : m_content).sliced(line.begin, line.size + line.endSize);
}

// The line end of a line as it stands: its LF, when it has one, and the CRs before it.
QByteArrayView IniFile::lineBreak(const Line &line) const
{
    const QByteArrayView whole = wholeLine(line);
    qsizetype start = whole.size();
    if (start > line.size && whole[start - 1] == '\n')
        --start;
    while (start > line.size && whole[start - 1] == '\r')
        --start;
    return whole.sliced(start);
}

const IniFile::Line *IniFile::findKey(QStringView section, QStringView key) const
{
    const NameBytes sectionBytes(section);
    const auto foundSection = m_sectionIndex.constFind(foldedName(sectionBytes.view(), true));
    if (foundSection == m_sectionIndex.constEnd())
        return nullptr;
    const qsizetype line = findKeyLine(m_sections[std::size_t(*foundSection)], NameBytes(key).view());
    return line < 0 ? nullptr : &m_lines[std::size_t(line)];
}

QByteArray IniFile::readBytes(QStringView section, QStringView key, const QByteArray &fallback) const
{
    const Line *line = findKey(section, key);
    if (!line)
        return fallback;
    return readableValue(lineText(*line).sliced(line->valueStart)).toByteArray();
}

QString IniFile::readString(QStringView section, QStringView key, const QString &fallback) const
{
    const Line *line = findKey(section, key);
    if (!line)
        return fallback;
    return shownText(readableValue(lineText(*line).sliced(line->valueStart)));
}

qint32 IniFile::readInteger(QStringView section, QStringView key, qint32 fallback) const
{
    const Line *line = findKey(section, key);
    if (!line)
        return fallback;
    return strToIntDef(shownText(readableValue(lineText(*line).sliced(line->valueStart))), fallback);
}

qsizetype IniFile::addLine(QByteArrayView text, qsizetype valueStart, bool added)
{
    reserveWritten();
    Line line{m_written.size(), text.size(), qsizetype(m_lineBreak.size()), valueStart};
    line.inWritten = true;
    line.added = added;
    m_written.append(text);
    m_written.append(m_lineBreak);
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
    writeBytes(section, key, value.toUtf8());
}

void IniFile::writeBytes(QStringView section, QStringView key, QByteArrayView value)
{
    const QByteArrayView valueBytes = storableValue(value);
    const NameBytes sectionBytes(section);
    const NameBytes keyBytes(key);

    qsizetype sectionIndex = m_sectionIndex.value(foldedName(sectionBytes.view(), true), -1);
    if (sectionIndex < 0) {
        sectionIndex = qsizetype(m_sections.size());
        m_sections.emplace_back(addLine('[' + sectionBytes.view().toByteArray() + ']', -1, false));
        m_sectionIndex.insert(foldedName(sectionBytes.view(), false), sectionIndex);
    }
    Section &target = m_sections[std::size_t(sectionIndex)];

    if (const qsizetype found = findKeyLine(target, keyBytes.view()); found >= 0) {
        // Keep the key as it is spelled in the file, and the line's end; replace only
        // what follows the "=".
        Line &line = m_lines[std::size_t(found)];
        const QByteArray text = lineText(line).first(line.valueStart).toByteArray().append(valueBytes);
        const QByteArray lineEnd = lineBreak(line).toByteArray();
        reserveWritten();
        line.begin = m_written.size();
        line.size = text.size();
        line.endSize = lineEnd.size();
        line.inWritten = true;
        m_written.append(text);
        m_written.append(lineEnd);
        return;
    }

    // The new key goes right after the section's last key, ahead of any comment or
    // blank line that ends the section.
    const QByteArray text = keyBytes.view().toByteArray().append('=').append(valueBytes);
    const qsizetype added = addLine(text, keyBytes.view().size() + 1, true);
    Line &anchor = m_lines[std::size_t(target.lastKeyLine)];
    m_lines[std::size_t(added)].next = anchor.next;
    anchor.next = added;
    addKey(target, added);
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
    // Each line goes out with its own bytes and line end; only a line that ended the
    // file without a LF gets one when another line now follows it.
    bool lineOpen = false;
    const auto emitLine = [&](const Line &line) {
        if (lineOpen)
            sink(QByteArrayView(m_lineBreak));
        const QByteArrayView whole = wholeLine(line);
        sink(whole);
        lineOpen = !whole.endsWith('\n');
    };
    for (const Line &line : m_lines) {
        if (line.added)
            continue;
        emitLine(line);
        for (qsizetype next = line.next; next >= 0; next = m_lines[std::size_t(next)].next)
            emitLine(m_lines[std::size_t(next)]);
    }
}

namespace {

// Writable in the ordinary sense, and carrying at least one write permission bit: root
// passes access() whatever the bits say, but a file or folder that the user has made
// read-only is still not to be written.
bool writableByMode(const QByteArray &path, const struct stat &info, int accessMode)
{
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(path.constData(), accessMode) == 0;
}

} // namespace

// Writes the content through a small buffer rather than building it whole first.
bool IniFile::writeTo(int fd) const
{
    constexpr qsizetype kBufferSize = 64 * 1024;
    QByteArray buffer;
    buffer.reserve(kBufferSize);
    bool ok = true;
    forEachPiece([&](QByteArrayView piece) {
        if (!ok)
            return;
        if (buffer.size() + piece.size() > kBufferSize) {
            ok = fileio::writeAll(fd, buffer);
            buffer.clear();
        }
        if (piece.size() > kBufferSize)
            ok = ok && fileio::writeAll(fd, piece);
        else
            buffer.append(piece);
    });
    return ok && fileio::writeAll(fd, buffer);
}

void IniFile::save(const QString &path) const
{
    const QFileInfo info(path);
    const QString fullPath = info.absoluteFilePath();
    const auto failure = [&] {
        return FileWriteError(QStringLiteral("Unable to write to %1").arg(QDir::toNativeSeparators(fullPath)));
    };

    // A symbolic link stays a link: its target is the file that is replaced.
    QString targetPath = fullPath;
    if (info.isSymLink() && !info.canonicalFilePath().isEmpty())
        targetPath = info.canonicalFilePath();
    const QByteArray target = QFile::encodeName(targetPath);
    const QByteArray folder = QFile::encodeName(QFileInfo(targetPath).absolutePath());

    struct stat fileInfo {};
    const bool exists = ::stat(target.constData(), &fileInfo) == 0;
    if (!exists && errno != ENOENT)
        throw failure();
    if (exists && (!S_ISREG(fileInfo.st_mode) || !writableByMode(target, fileInfo, W_OK)))
        throw failure();

    const auto writer = [this](int fd) { return writeTo(fd); };
    struct stat folderInfo {};
    if (::stat(folder.constData(), &folderInfo) == 0 && S_ISDIR(folderInfo.st_mode)
        && writableByMode(folder, folderInfo, W_OK | X_OK)) {
        const Result<> replaced = fileio::replaceFile(target, mode_t(0600), writer);
        if (replaced)
            return;
        // A folder may let files be made but not this one be replaced (a sticky
        // folder and another user's file): that is written in place below.
        if (!exists || (replaced.error() != EACCES && replaced.error() != EPERM))
            throw failure();
    } else if (!exists) {
        throw failure();
    }
    // The file can be written but not replaced: it is written in place, keeping its
    // mode and owner, rather than leaving a window that can't be closed.
    if (!fileio::overwriteFile(target, writer))
        throw failure();
}

} // namespace qb
