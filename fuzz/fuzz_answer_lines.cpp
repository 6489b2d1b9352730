// The reader of the lines a quillbox/2 server answers file returns with.
//
// Two kinds of input, by the first byte:
//  - even: the rest is one line (an LF in it stands for a space: the receiver never
//    hands over an LF). Whatever it reads as must hold up: a status reads back from
//    the line it would be written as, that line is the input itself (the reader is
//    strict, so each status has one spelling), a name holds no blank and no NUL, a
//    hash is 32 bytes;
//  - odd: a status made from the fuzzer's bytes and written as the server writes it
//    must read back as that status.
#include "fuzz_support.h"
#include "protocol/answer_lines.h"

#include <cstdint>

namespace {

using qb::fuzz::ByteSource;
using qb::fuzz::fail;
using qb::fuzz::shown;
using qb::wire::AnswerLine;
using qb::wire::ReturnStatus;

// The line as quillbox-serve writes it, without its LF.
QByteArray written(const ReturnStatus &status)
{
    switch (status.kind) {
    case ReturnStatus::Kind::Stored:
        return "STORED " + status.name + ' ' + status.sha256.toHex();
    case ReturnStatus::Kind::Kept:
        return "KEPT " + status.name + ' ' + status.keptAs + ' ' + status.sha256.toHex() + ' ' + status.reason;
    case ReturnStatus::Kind::Held:
        return "HELD " + status.name + ' ' + status.reason;
    case ReturnStatus::Kind::Refused:
        return "REFUSED " + status.name + ' ' + status.reason;
    }
    return {};
}

bool isBlankOrNul(char c)
{
    return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r');
}

QByteArray name(ByteSource &source)
{
    QByteArray bytes = source.takeBytes(1 + source.takeBelow(300)).toByteArray();
    if (bytes.isEmpty())
        bytes = "n";
    for (char &c : bytes) {
        if (isBlankOrNul(c))
            c = '_';
    }
    return bytes;
}

// Printable ASCII, at least one byte.
QByteArray reason(ByteSource &source)
{
    QByteArray bytes = source.takeShortBytes().toByteArray();
    if (bytes.isEmpty())
        bytes = "r";
    for (char &c : bytes)
        c = char(0x20 + quint8(c) % 0x5f);
    return bytes;
}

QByteArray why(ByteSource &source)
{
    QByteArray bytes = source.takeBytes(1 + source.takeBelow(12)).toByteArray();
    if (bytes.isEmpty())
        bytes = "w";
    for (char &c : bytes)
        c = quint8(c) % 27 == 26 ? '-' : char('a' + quint8(c) % 27);
    return bytes;
}

void checkRead(QByteArrayView line)
{
    const AnswerLine read = qb::wire::readAnswerLine(line);
    if (read.read != AnswerLine::Read::Status)
        return;
    const ReturnStatus &status = read.status;
    for (const QByteArray &field : {status.name, status.keptAs}) {
        for (const char c : field) {
            if (isBlankOrNul(c))
                fail("a name holds a blank or a NUL", shown(line.toByteArray()));
        }
    }
    const bool hashed = status.kind == ReturnStatus::Kind::Stored || status.kind == ReturnStatus::Kind::Kept;
    if (status.name.isEmpty() || status.sha256.size() != (hashed ? 32 : 0))
        fail("a status without its name or with a hash of another size", shown(line.toByteArray()));
    if (written(status) != line)
        fail("a status read from a line other than the one it is written as",
             shown(line.toByteArray()) + "\nwritten: " + shown(written(status)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSource source(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (source.takeByte() % 2 == 0) {
        QByteArray line = source.takeRest().toByteArray();
        line.replace('\n', ' ');
        checkRead(line);
        return 0;
    }
    ReturnStatus status;
    status.kind = ReturnStatus::Kind(source.takeBelow(4));
    status.name = name(source);
    switch (status.kind) {
    case ReturnStatus::Kind::Kept:
        status.keptAs = name(source);
        status.reason = why(source);
        [[fallthrough]];
    case ReturnStatus::Kind::Stored:
        status.sha256 = source.takeBytes(32).toByteArray().leftJustified(32, '\0');
        break;
    case ReturnStatus::Kind::Held:
    case ReturnStatus::Kind::Refused:
        status.reason = reason(source);
        break;
    }
    const QByteArray line = written(status);
    const AnswerLine read = qb::wire::readAnswerLine(line);
    if (read.read != AnswerLine::Read::Status || !(read.status == status))
        fail("a status written as the server writes it does not read back", shown(line));
    return 0;
}
