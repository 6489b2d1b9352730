// The INI reader and writer: what a file reads as must survive being written and
// read again, and writing must be a fixed point.
//
//   F  the file as the fuzzer gives it; loaded from disk
//   G  F after the edits below, as save() writes it
//   every name read from F-with-edits reads the same from G, and G loads and saves
//   back to G byte for byte.
//
// Input: a first byte below 8 is a count of edits that follow, each a byte that picks
// a section and a key, then a length byte and the value's UTF-8 bytes (NUL bytes and
// line breaks included, as a user could type them into a field); the rest is the
// file. Any other first byte starts the file, and there are no edits. A value read
// right after it was written is the value as the writer stores it (up to its first
// LF or NUL, without CRs at its end), unless the reader's rules change it.
#include "fuzz_support.h"
#include "ini_value_forms.h"
#include "platform/ini_file.h"

#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using qb::IniFile;
using qb::fuzz::fail;
using qb::fuzz::shown;

// The account file's own names, in more than one letter case.
constexpr std::array<const char16_t *, 5> sections = {u"general", u"account_1", u"Account_1", u"account_2", u"x"};
constexpr std::array<const char16_t *, 8> keys = {u"num_of_accounts", u"hostname", u"HostName", u"port", u"user",
                                                  u"password",        u"editor",   u"k"};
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qb::fuzz::ByteSource source(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    struct Edit {
        const char16_t *section;
        const char16_t *key;
        QString value;
    };
    std::vector<Edit> edits;
    if (size > 0 && data[0] < 8) {
        for (int count = source.takeByte(); count > 0; --count) {
            const quint8 pick = source.takeByte();
            edits.push_back({sections[pick % sections.size()], keys[(pick / sections.size()) % keys.size()],
                             QString::fromUtf8(source.takeShortBytes())});
        }
    }
    const QByteArrayView fileBytes = source.takeRest();

    qb::fuzz::Sandbox sandbox;
    const QString path = sandbox.filePath(QStringLiteral("accounts.ini"));
    qb::fuzz::writeFile(path, fileBytes);
    IniFile ini = IniFile::load(path);

    for (const Edit &edit : edits) {
        const QStringView section(edit.section);
        const QStringView key(edit.key);
        ini.writeString(section, key, edit.value);
        const QString stored = qb::fuzz::iniStoredForm(edit.value);
        const QString read = ini.readString(section, key, missing);
        if (qb::fuzz::iniReadsBackWhole(stored) && read != stored)
            fail("a value written does not read back as written",
                 "value: " + shown(edit.value.toUtf8()) + "\nread: " + shown(read.toUtf8()));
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
