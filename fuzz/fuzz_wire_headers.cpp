// The two readers of protocol headers:
//  - the client's scan of a file push header, checked against the C library's
//    sscanf() with the very pattern the scan implements, "SENDING %256s %d %256s%n":
//    the same fields, the same count, the same end of the third field;
//  - the server's strict reader of a file return header, which must accept exactly
//    the lines that fileReturnHeader() writes;
//  - the two forms of the name a header gives, as the log shows it and as a file is
//    named after it: neither holds a character that could turn or hide text or break
//    a line, and the file name holds no "/" and is the name itself when it had none
//    of those.
#include "fuzz_support.h"
#include "protocol/shown_name.h"
#include "protocol/wire_protocol.h"

#include <QString>
#include <QStringDecoder>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

using namespace qb;
using qb::fuzz::fail;
using qb::fuzz::shown;

struct LibcScan {
    int fieldsFilled = 0;
    QByteArray name;
    int count = 0;
    QByteArray thirdField;
    int thirdFieldEnd = -1;
};

// sscanf() reads a C string: the block up to its first NUL, as the scan does.
LibcScan scanWithLibc(QByteArrayView block)
{
    const std::string text(block.data(), strnlen(block.data(), size_t(block.size())));
    char name[257] = {};
    char third[257] = {};
    LibcScan scan;
    const int filled =
        std::sscanf(text.c_str(), "SENDING %256s %d %256s%n", name, &scan.count, third, &scan.thirdFieldEnd);
    scan.fieldsFilled = filled < 0 ? 0 : filled; // EOF: the text ended before a field
    scan.name = name;
    scan.thirdField = third;
    return scan;
}

void checkPushHeaderScan(QByteArrayView block)
{
    const wire::HeaderScan scan = wire::scanHeader(block);
    const LibcScan libc = scanWithLibc(block);
    const auto detail = [&] {
        return "block: " + shown(block) + "\nscan: " + QByteArray::number(scan.fieldsFilled) + " fields, name "
            + shown(scan.name) + ", count " + QByteArray::number(scan.count) + ", third " + shown(scan.thirdField)
            + ", body at " + QByteArray::number(scan.bodyStart) + "\nsscanf: " + QByteArray::number(libc.fieldsFilled)
            + " fields, name " + shown(libc.name) + ", count " + QByteArray::number(libc.count) + ", third "
            + shown(libc.thirdField) + ", end " + QByteArray::number(libc.thirdFieldEnd);
    };

    if (scan.fieldsFilled != libc.fieldsFilled)
        fail("the header scan fills another number of fields than sscanf", detail());
    if (scan.fieldsFilled >= 1 && scan.name != libc.name)
        fail("the header scan reads another name than sscanf", detail());
    // sscanf's %d does not say what it does past 32 bits; the scan saturates. Compare
    // counts that are clearly inside the range.
    constexpr qint32 lowest = std::numeric_limits<qint32>::min();
    constexpr qint32 highest = std::numeric_limits<qint32>::max();
    if (scan.fieldsFilled >= 2 && scan.count != lowest && scan.count != highest && scan.count != libc.count)
        fail("the header scan reads another count than sscanf", detail());
    if (scan.fieldsFilled == 3) {
        if (scan.thirdField != libc.thirdField)
            fail("the header scan reads another third field than sscanf", detail());
        const qsizetype expectedBodyStart = qMin(qsizetype(libc.thirdFieldEnd) + 1, block.size());
        if (scan.bodyStart != expectedBodyStart)
            fail("the body starts elsewhere than one byte after the third field", detail());
    } else if (scan.bodyStart != 0) {
        fail("a scan that did not get through the third field has a body start", detail());
    }

    const bool header = block.startsWith(QByteArrayView("SENDING ")) && libc.fieldsFilled == 3;
    if (wire::isFilePushHeader(block, scan) != header)
        fail("the header test disagrees with its definition", detail());
}

void checkReturnHeaderParse(QByteArrayView line)
{
    const std::optional<wire::FileReturnHeader> parsed = wire::parseFileReturnHeader(line);
    if (!parsed)
        return;
    // Strict means: what it accepts is exactly what the client writes.
    const QByteArray written = wire::fileReturnHeader(parsed->name, parsed->count);
    if (written != line.toByteArray() + '\n')
        fail("the return header reader accepts a line the client would not write",
             "line: " + shown(line) + "\nwritten back: " + shown(written));
    if (parsed->count < 0)
        fail("the return header reader accepts a negative count", shown(line));
}

bool hidesOrBreaksText(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
        || category == QChar::Separator_Paragraph;
}

// The bytes as UTF-8 text, a U+FEFF at the start included (a name is no file).
QString asUtf8(QByteArrayView bytes)
{
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return utf8.decode(bytes);
}

// The first such character of `text`, or 0.
char32_t firstHidingCharacter(const QString &text)
{
    for (const uint c : text.toUcs4())
        if (hidesOrBreaksText(char32_t(c)))
            return char32_t(c);
    return 0;
}

void checkNameForms(QByteArrayView block)
{
    const wire::HeaderScan scan = wire::scanHeader(block);
    if (scan.fieldsFilled < 1)
        return;
    const QByteArray &name = scan.name;
    if (const char32_t c = firstHidingCharacter(shownFileName(name)))
        fail("a name as the log shows it holds a character that hides or breaks text",
             shown(name) + "\ncharacter: U+" + QByteArray::number(uint(c), 16));
    const QByteArray safe = fileNameSafeBytes(name);
    // Bytes that are not UTF-8 stay as they are, and read as U+FFFD here.
    if (safe.contains('/') || firstHidingCharacter(asUtf8(safe)))
        fail("a name made safe for a file name still holds \"/\" or a character that hides or breaks text",
             shown(name) + "\nsafe: " + shown(safe));
    if (!name.contains('/') && !firstHidingCharacter(asUtf8(name)) && safe != name)
        fail("a name with nothing to take out changes as a file name", shown(name) + "\nsafe: " + shown(safe));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    checkPushHeaderScan(input);
    checkReturnHeaderParse(input);
    checkNameForms(input);
    return 0;
}
