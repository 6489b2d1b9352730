// The INI reader and writer: what a file reads as must survive being written and
// read again, and writing must be a fixed point.
//
//   F  the file as the fuzzer gives it; loaded from disk
//   G  F after the edits below, as save() writes it
//   every name read from F-with-edits reads the same from G, and G loads and saves
//   back to G byte for byte.
//
// Input: a first byte below 8 is a count of edits that follow, each a byte that picks
// a section, a key and the writer, then a length byte and the value's bytes (NUL
// bytes and line breaks included, as a user could type them into a field); the rest
// is the file. Any other first byte starts the file, and there are no edits. An edit
// writes the bytes as they are (writeBytes()) or the text they show as
// (writeString(shownText())). A value read right after it was written is the value as
// the writer stores it (up to its first LF or NUL, without CRs at its end), byte for
// byte and as text, a leading U+FEFF included, unless the reader's rules change it.
#include "fuzz_support.h"
#include "ini_value_forms.h"
#include "platform/eight_bit_text.h"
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
const QByteArray missing = QByteArrayLiteral("\x01missing");

QList<QByteArray> readAll(const IniFile &ini)
{
    QList<QByteArray> values;
    for (const char16_t *section : sections) {
        for (const char16_t *key : keys)
            values.append(ini.readBytes(QStringView(section), QStringView(key), missing));
    }
    return values;
}

QByteArray differences(const QList<QByteArray> &before, const QList<QByteArray> &after)
{
    QByteArray text;
    for (qsizetype i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) {
            text += "[" + QString::fromUtf16(sections[std::size_t(i) / keys.size()]).toUtf8() + "] "
                + QString::fromUtf16(keys[std::size_t(i) % keys.size()]).toUtf8() + ": " + shown(before[i]) + " became "
                + shown(after[i]) + "\n";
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
        QByteArray value;
        bool asBytes;
    };
    std::vector<Edit> edits;
    if (size > 0 && data[0] < 8) {
        for (int count = source.takeByte(); count > 0; --count) {
            const quint8 pick = source.takeByte();
            const std::size_t combinations = sections.size() * keys.size();
            edits.push_back({sections[pick % sections.size()], keys[(pick / sections.size()) % keys.size()],
                             source.takeShortBytes().toByteArray(), (pick / combinations) % 2 == 0});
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
        const QByteArray stored = edit.asBytes ? qb::fuzz::iniStoredForm(edit.value)
                                               : qb::fuzz::iniStoredForm(qb::shownText(edit.value)).toUtf8();
        if (edit.asBytes)
            ini.writeBytes(section, key, edit.value);
        else
            ini.writeString(section, key, qb::shownText(edit.value));
        if (!qb::fuzz::iniReadsBackWhole(stored))
            continue;
        const QByteArray read = ini.readBytes(section, key, missing);
        if (read != stored)
            fail("a value written does not read back as written",
                 "value: " + shown(edit.value) + "\nread: " + shown(read));
        if (ini.readString(section, key, QString()) != qb::shownText(stored))
            fail("a value written does not read back as the text it shows as",
                 "value: " + shown(edit.value) + "\nread: " + shown(ini.readString(section, key, QString()).toUtf8()));
    }
    const QList<QByteArray> written = readAll(ini);

    try {
        ini.save(path);
    } catch (const std::exception &error) {
        fail("the sandbox file can't be saved", error.what());
    }
    const QByteArray saved = qb::fuzz::readFile(path);

    const IniFile reloaded = IniFile::load(path);
    const QList<QByteArray> reread = readAll(reloaded);
    if (reread != written)
        fail("the file reads differently once written and read again",
             "file: " + shown(fileBytes) + "\nsaved: " + shown(saved) + "\n" + differences(written, reread));
    try {
        reloaded.save(path);
    } catch (const std::exception &error) {
        fail("the sandbox file can't be saved again", error.what());
    }
    const QByteArray savedAgain = qb::fuzz::readFile(path);
    if (savedAgain != saved)
        fail("writing what was read is not a fixed point",
             "saved: " + shown(saved) + "\nsaved again: " + shown(savedAgain));
    return 0;
}
