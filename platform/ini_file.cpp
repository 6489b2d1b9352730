#include "platform/ini_file.h"

#include "platform/platform_error.h"
#include "platform/str_to_int.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

// The first occurrence of a duplicate section or key is the one that counts.
void insertIfAbsent(QHash<QString, qsizetype> &index, const QString &name, qsizetype position)
{
    if (!index.contains(name))
        index.insert(name, position);
}

} // namespace

QString IniFile::foldName(QStringView name)
{
    return name.trimmed().toString().toCaseFolded();
}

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
    QByteArrayView rest(content);
    if (rest.startsWith(utf8ByteOrderMark)) {
        m_byteOrderMark = utf8ByteOrderMark;
        rest = rest.sliced(utf8ByteOrderMark.size());
    }
    while (!rest.isEmpty()) {
        const qsizetype lineFeed = rest.indexOf('\n');
        QByteArrayView line = lineFeed < 0 ? rest : rest.first(lineFeed);
        rest = lineFeed < 0 ? QByteArrayView() : rest.sliced(lineFeed + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        appendLine(line.toByteArray());
    }
}

// Adds one line read from the file to the end of the structure.
void IniFile::appendLine(QByteArray text)
{
    const QByteArrayView content = trimmedBlanks(text);
    if (content.startsWith('[')) {
        const qsizetype close = content.indexOf(']');
        if (close > 0) {
            const QString name = foldName(QString::fromUtf8(content.sliced(1, close - 1)));
            insertIfAbsent(m_sectionIndex, name, qsizetype(m_sections.size()));
            Section section;
            section.lines.push_back({std::move(text), -1});
            m_sections.push_back(std::move(section));
            return;
        }
    }

    Section &section = m_sections.back();
    const qsizetype equals = text.indexOf('=');
    const QString key = equals < 0 ? QString() : foldName(QString::fromUtf8(text.first(equals)));
    if (key.isEmpty()) {
        section.lines.push_back({std::move(text), -1});
        return;
    }
    const qsizetype index = qsizetype(section.lines.size());
    section.lines.push_back({std::move(text), equals + 1});
    insertIfAbsent(section.keys, key, index); // the first of duplicate keys counts
    section.lastKeyLine = index;
}

const IniFile::Line *IniFile::findKey(QStringView section, QStringView key) const
{
    const auto sectionIt = m_sectionIndex.constFind(foldName(section));
    if (sectionIt == m_sectionIndex.constEnd())
        return nullptr;
    const Section &found = m_sections[std::size_t(*sectionIt)];
    const auto keyIt = found.keys.constFind(foldName(key));
    if (keyIt == found.keys.constEnd())
        return nullptr;
    return &found.lines[std::size_t(*keyIt)];
}

QString IniFile::readString(QStringView section, QStringView key, const QString &fallback) const
{
    const Line *line = findKey(section, key);
    if (!line)
        return fallback;
    return QString::fromUtf8(readableValue(QByteArrayView(line->text).sliced(line->valueStart)));
}

qint32 IniFile::readInteger(QStringView section, QStringView key, qint32 fallback) const
{
    const Line *line = findKey(section, key);
    if (!line)
        return fallback;
    return strToIntDef(QString::fromUtf8(readableValue(QByteArrayView(line->text).sliced(line->valueStart))), fallback);
}

void IniFile::writeString(QStringView section, QStringView key, const QString &value)
{
    const QByteArray valueBytes = singleLine(value).toUtf8();

    const QString sectionName = foldName(section);
    auto sectionIt = m_sectionIndex.find(sectionName);
    if (sectionIt == m_sectionIndex.end()) {
        Section added;
        added.lines.push_back({'[' + section.trimmed().toUtf8() + ']', -1});
        m_sections.push_back(std::move(added));
        sectionIt = m_sectionIndex.insert(sectionName, qsizetype(m_sections.size()) - 1);
    }
    Section &target = m_sections[std::size_t(*sectionIt)];

    const QString keyName = foldName(key);
    if (const auto keyIt = target.keys.constFind(keyName); keyIt != target.keys.constEnd()) {
        // Keep the key as it is spelled in the file; replace only what follows the "=".
        Line &line = target.lines[std::size_t(*keyIt)];
        line.text.truncate(line.valueStart);
        line.text.append(valueBytes);
        return;
    }
    // Only lines without a key follow the last key line, so inserting here moves no
    // line that the key table points to.
    const qsizetype index = target.lastKeyLine + 1;
    const QByteArray keyBytes = key.trimmed().toUtf8();
    target.lines.insert(target.lines.begin() + index, Line{keyBytes + '=' + valueBytes, keyBytes.size() + 1});
    target.keys.insert(keyName, index);
    target.lastKeyLine = index;
}

void IniFile::writeInteger(QStringView section, QStringView key, qint32 value)
{
    writeString(section, key, QString::number(value));
}

QByteArray IniFile::toBytes() const
{
    qsizetype size = m_byteOrderMark.size();
    for (const Section &section : m_sections) {
        for (const Line &line : section.lines)
            size += line.text.size() + 1;
    }
    QByteArray bytes;
    bytes.reserve(size);
    bytes.append(m_byteOrderMark);
    for (const Section &section : m_sections) {
        for (const Line &line : section.lines) {
            bytes.append(line.text);
            bytes.append('\n');
        }
    }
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

bool writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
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
    written = written && writeAll(fd, toBytes()) && ::fsync(fd) == 0;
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
