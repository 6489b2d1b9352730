// The INI reader and writer: what a file reads as must survive being written and
// read again, and writing must be a fixed point.
//
//   F  the file as the fuzzer gives it; loaded from disk
//   G  F after the edits below, as save() writes it
//   every name read from F-with-edits reads the same from G, and G loads and saves
//   back to G byte for byte.
//
// Input: the file's bytes up to the first NUL byte; after it, edits, each a byte that
// picks a section and a key, then a length byte and the value's UTF-8 bytes (NUL
// bytes and line breaks included, as a user could type them into a field).
#include "fuzz_support.h"
#include "platform/ini_file.h"

#include <QList>
#include <QString>

#include <array>
#include <cstdint>

namespace {

using qb::IniFile;
using qb::fuzz::fail;
using qb::fuzz::shown;

// The account file's own names, in more than one letter case.
constexpr std::array<const char16_t *, 5> sections = {u"general", u"account_1", u"Account_1", u"account_2", u"x"};
constexpr std::array<const char16_t *, 8> keys = {u"num_of_accounts", u"hostname", u"HostName", u"port",
                                                  u"user", u"password", u"editor", u"k"};
const QString missing = QStringLiteral("\x01missing");

QList<QString> readAll(const IniFile &ini)
{
    QList<QString> values;
    for (const char16_t *section : sections) {
        for (const char16_t *key : keys)
            values.append(ini.readString(QStringView(section), QStringView(key), missing));
    }
    return values;
}

QByteArray differences(const QList<QString> &before, const QList<QString> &after)
{
    QByteArray text;
    for (qsizetype i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) {
            text += "[" + QString::fromUtf16(sections[std::size_t(i) / keys.size()]).toUtf8() + "] "
                + QString::fromUtf16(keys[std::size_t(i) % keys.size()]).toUtf8() + ": " + shown(before[i].toUtf8())
                + " became " + shown(after[i].toUtf8()) + "\n";
        }
    }
    return text;
}

// A value written as it should be read back, when it has none of the forms the
// format reads differently (blanks or quotes around it, a line break, over the limit).
bool readsBackAsWritten(const QString &value)
{
    const QByteArray bytes = value.toUtf8();
    if (bytes.size() > IniFile::MaxValueBytes || bytes.contains('\r') || bytes.contains('\n'))
        return false;
    if (bytes.isEmpty())
        return true;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (blank(bytes.front()) || blank(bytes.back()))
        return false;
    return !(bytes.size() >= 2 && (bytes.front() == '"' || bytes.front() == '\'') && bytes.back() == bytes.front());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype nul = input.indexOf('\0');
    const QByteArrayView fileBytes = nul < 0 ? input : input.first(nul);
    qb::fuzz::ByteSource edits(nul < 0 ? QByteArrayView() : input.sliced(nul + 1));

    qb::fuzz::Sandbox sandbox;
    const QString path = sandbox.filePath(QStringLiteral("accounts.ini"));
    qb::fuzz::writeFile(path, fileBytes);
    IniFile ini = IniFile::load(path);

    while (!edits.atEnd()) {
        const quint8 pick = edits.takeByte();
        const char16_t *section = sections[pick % sections.size()];
        const char16_t *key = keys[(pick / sections.size()) % keys.size()];
        const QString value = QString::fromUtf8(edits.takeShortBytes());
        ini.writeString(QStringView(section), QStringView(key), value);
        if (readsBackAsWritten(value) && ini.readString(QStringView(section), QStringView(key), missing) != value)
            fail("a value written does not read back as written", "value: " + shown(value.toUtf8()));
    }
    const QList<QString> written = readAll(ini);

    try {
        ini.save(path);
    } catch (const std::exception &error) {
        fail("the sandbox file can't be saved", error.what());
    }
    const QByteArray saved = qb::fuzz::readFile(path);
    if (saved != ini.toBytes())
        fail("save() writes other bytes than toBytes()");

    const IniFile reloaded = IniFile::load(path);
    const QList<QString> reread = readAll(reloaded);
    if (reread != written)
        fail("the file reads differently once written and read again",
             "file: " + shown(fileBytes) + "\nsaved: " + shown(saved) + "\n" + differences(written, reread));
    if (reloaded.toBytes() != saved)
        fail("writing what was read is not a fixed point",
             "saved: " + shown(saved) + "\nsaved again: " + shown(reloaded.toBytes()));
    return 0;
}
