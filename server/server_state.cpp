/*
 * Turns the server's state into lines of text and back again. stateText() writes a fixed first
 * line, one "serving" line, then the out and known records; parseStateText() demands that first
 * line and picks a branch by the first word of each line after it. A damaged record costs only
 * itself: it is counted and the rest is still read. Fields are found by position, so writer and
 * parser must change together.
 */
#include "server/server_state.h"

#include "server/password_file.h"
#include "server/served_files.h"

#include <QHostAddress>

#include <charconv>

namespace qb::serve {

namespace {

constexpr QByteArrayView kFirstLine = "quillbox-serve state 1";

// The whole text must be the number: from_chars stops at the first character it can't use, so
// "12x" is caught by stop != end. A value too large for the type comes back as an error.
template <typename Number>
std::optional<Number> number(QByteArrayView text)
{
    Number value{};
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.isEmpty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

std::optional<ContentHash> hashFromHex(QByteArrayView hex)
{
    if (hex.size() != 64)
        return std::nullopt;
    // fromHex() skips what is no hex digit, so the bytes are turned back and compared; this also
    // refuses capitals, as toHex() writes small letters.
    const QByteArray bytes = QByteArray::fromHex(hex.toByteArray());
    if (bytes.size() != 32 || bytes.toHex() != hex)
        return std::nullopt;
    ContentHash hash{};
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    return hash;
}

qint64 millisecondsOf(std::chrono::system_clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::optional<OutRecord> outRecord(const QList<QByteArray> &fields)
{
    // The word "out" and nine values. The indexes below rely on this count; a doubled space adds
    // an empty field and fails here.
    if (fields.size() != 10)
        return std::nullopt;
    OutRecord record;
    record.user = fields[1];
    record.name = fields[2];
    const auto left = number<qint64>(fields[3]);
    const auto device = number<quint64>(fields[4]);
    const auto inode = number<quint64>(fields[5]);
    const auto size = number<qint64>(fields[6]);
    const auto modified = number<qint64>(fields[7]);
    const auto hash = hashFromHex(fields[9]);
    if (!PasswordFile::isValidUser(record.user) || !isSendableName(record.name) || !left || *left < 0 || !device
        || !inode || !size || *size < 0 || !modified || (fields[8] != "0" && fields[8] != "1") || !hash)
        return std::nullopt;
    if (*left > 0)
        record.leftAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(*left));
    record.snapshot.identity = {dev_t(*device), ino_t(*inode), off_t(*size), *modified};
    record.snapshot.identityIsProof = fields[8] == "1";
    record.snapshot.hash = *hash;
    return record;
}

} // namespace

QByteArray stateText(const ServerState &state)
{
    QByteArray text = kFirstLine.toByteArray() + '\n';
    text += "serving " + state.serving.toHex() + '\n';
    for (const OutRecord &out : state.out) {
        const FileIdentity &id = out.snapshot.identity;
        // A time that comes out as 0 would read back as a connection still open, so at least 1 is
        // written: 0.4 ms after the epoch becomes 1.
        text += "out " + out.user + ' ' + out.name + ' '
            + QByteArray::number(out.leftAt ? qMax<qint64>(1, millisecondsOf(*out.leftAt)) : 0) + ' '
            + QByteArray::number(quint64(id.device)) + ' ' + QByteArray::number(quint64(id.inode)) + ' '
            + QByteArray::number(qint64(id.size)) + ' ' + QByteArray::number(id.modifiedNs) + ' '
            + (out.snapshot.identityIsProof ? '1' : '0') + ' ' + hexText(out.snapshot.hash) + '\n';
    }
    for (const KnownAddress &known : state.known)
        text += "known " + known.address + ' ' + QByteArray::number(qMax<qint64>(1, millisecondsOf(known.lastLogin)))
            + '\n';
    return text;
}

Result<ParsedState> parseStateText(QByteArrayView text)
{
    QList<QByteArrayView> lines;
    // For "a\nb" this takes 0 to 1, goes on from 2 and finds no LF, so the end is 3. A text that
    // ends in LF adds no empty line.
    for (qsizetype from = 0; from < text.size();) {
        qsizetype end = text.indexOf('\n', from);
        if (end < 0)
            end = text.size(); // a last line without its LF: a file cut short, read what is whole
        lines.append(text.sliced(from, end - from));
        from = end + 1;
    }
    if (lines.isEmpty() || lines.first() != kFirstLine)
        return Failure{"not a state file of quillbox-serve (its first line is not \"" + kFirstLine.toByteArray()
                       + "\")"};

    ParsedState parsed;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].toByteArray().split(' ');
        if (fields.first() == "serving" && fields.size() == 2) {
            parsed.state.serving = QByteArray::fromHex(fields[1]);
        } else if (fields.first() == "out") {
            if (const std::optional<OutRecord> record = outRecord(fields))
                parsed.state.out.append(*record);
            else
                ++parsed.unreadLines;
        } else if (fields.first() == "known") {
            // The count is tested before fields[2] is touched. A time of 0 is refused, which is
            // why the writer puts at least 1.
            const auto when = fields.size() == 3 ? number<qint64>(fields[2]) : std::nullopt;
            if (fields.size() == 3 && !QHostAddress(QString::fromLatin1(fields[1])).isNull() && when && *when > 0)
                parsed.state.known.append(
                    {fields[1], std::chrono::system_clock::time_point(std::chrono::milliseconds(*when))});
            else
                ++parsed.unreadLines;
        } else if (fields.first() != "serving") {
            // A kind of a later version: not ours to read.
        } else {
            // A "serving" line with too few or too many fields ends up here.
            ++parsed.unreadLines;
        }
    }
    return parsed;
}

} // namespace qb::serve
