// The two readers of protocol headers:
//  - the client's scan of a file push header, checked against the C library's
//    sscanf() with the very pattern the scan implements, "SENDING %256s %d %256s%n":
//    the same fields, the same count, the same end of the third field;
//  - the server's strict reader of a file return header, which must accept exactly
//    the lines that fileReturnHeader() writes.
#include "fuzz_support.h"
#include "protocol/wire_protocol.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    checkPushHeaderScan(input);
    checkReturnHeaderParse(input);
    return 0;
}
