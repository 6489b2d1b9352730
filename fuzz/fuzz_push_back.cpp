// The file return body made from an edited file: CRs dropped and nothing else, an
// LF at the end, the line count equal to the LFs; made by the builder from pieces cut
// anywhere, and read from a real file by the session's reader, it is the same body,
// or refused whole when it passes the wire's limit (never cut short), and its size is
// told either way.
//
// Input: one byte that may repeat the rest of the input (so that the limit of 65,535
// bytes is reached from small inputs), then the file's bytes; each piece fed to the
// builder is 1 to 29 bytes long, as the byte it starts with says.
#include "fuzz_support.h"
#include "protocol/push_back_text.h"
#include "protocol/wire_protocol.h"
#include "session/push_back_file.h"

#include <QFile>

#include <cstdint>

namespace {

using qb::fuzz::fail;
using qb::fuzz::shown;

QByteArray withoutCR(QByteArrayView bytes)
{
    QByteArray out;
    for (char c : bytes) {
        if (c != '\r')
            out.append(c);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qb::fuzz::ByteSource source(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    const quint8 repeat = source.takeByte();
    const QByteArrayView unit = source.takeRest();
    // From 0xf0 on, the repeats take the file to just below or above the limit.
    const qsizetype around = qb::wire::kMaxReturnBodyBytes - 8 + (repeat - 0xf0);
    const QByteArray file =
        repeat >= 0xf0 && !unit.isEmpty() ? unit.toByteArray().repeated(around / unit.size() + 1) : unit.toByteArray();

    QByteArray expected = withoutCR(file);
    if (!expected.endsWith('\n'))
        expected.append('\n');

    const qb::PushBackText text = qb::normalisePushBack(file);
    if (text.body != expected)
        fail("the body is not the file without CRs and with a final LF",
             "file: " + shown(file.first(qMin(file.size(), qsizetype(200)))));
    if (text.lineCount != expected.count('\n') || text.lineCount < 1)
        fail("the line count is not the number of LFs in the body");

    qb::PushBackBuilder builder;
    for (qsizetype at = 0; at < file.size();) {
        const qsizetype piece = qMin<qsizetype>(1 + quint8(file[at]) % 29, file.size() - at);
        builder.add(QByteArrayView(file).sliced(at, piece));
        at += piece;
    }
    if (builder.bodyBytes() != expected.size())
        fail("the builder tells another size than the body's");
    const std::optional<qb::PushBackText> built = builder.take();
    if (expected.size() <= qb::wire::kMaxReturnBodyBytes) {
        if (!built || built->body != text.body || built->lineCount != text.lineCount)
            fail("the builder fed in pieces makes another body than the bytes whole");
    } else if (built) {
        fail("the builder makes a body over the limit");
    }

    qb::fuzz::Sandbox sandbox;
    const QString path = sandbox.filePath(QStringLiteral("edited"));
    qb::fuzz::writeFile(path, file);
    qb::PushBackText read{QByteArrayLiteral("untouched"), -7};
    const qb::PushBackRead result = qb::readPushBackText(QFile::encodeName(path), read);
    const qb::PushBackStatus status = result.status;
    if (result.bodyBytes != expected.size())
        fail("the size told is not the size of the body");
    if (expected.size() <= qb::wire::kMaxReturnBodyBytes) {
        if (status != qb::PushBackStatus::Ready || read.body != text.body || read.lineCount != text.lineCount)
            fail("the file read from disk gives another body than its bytes");
    } else if (status != qb::PushBackStatus::TooLong || read.body != "untouched" || read.lineCount != -7) {
        fail("a body over the limit is not refused whole");
    }
    return 0;
}
