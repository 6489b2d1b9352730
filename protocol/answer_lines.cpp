/*
 * Turns one line of the peer's answer into a ReturnStatus and builds the HOLDING line. The reader
 * cuts the line at single spaces, picks the kind from the first word, then checks each field
 * before copying it out, so a status is only returned when the whole line fits its form. Nothing
 * is kept between calls.
 */
#include "protocol/answer_lines.h"

#include "base/ascii.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qb::wire {

namespace {

constexpr qsizetype kHashHexDigits = 64;

bool isName(QByteArrayView field)
{
    if (field.isEmpty())
        return false;
    for (const char c : field) {
        if (c == '\0' || isAsciiSpace(c))
            return false;
    }
    return true;
}

// Upper-case digits are refused. The check has to come before QByteArray::fromHex(), which skips
// characters that aren't hex instead of failing; 64 digits give 32 bytes.
bool isHash(QByteArrayView field)
{
    if (field.size() != kHashHexDigits)
        return false;
    for (const char c : field) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// A word of KEPT's why: lower-case letters and hyphens.
bool isWhy(QByteArrayView field)
{
    if (field.isEmpty())
        return false;
    for (const char c : field) {
        if (!((c >= 'a' && c <= 'z') || c == '-'))
            return false;
    }
    return true;
}

bool isReason(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, the second catches them.
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

// The next field of `rest` up to one space (or its end); `rest` moves past the space.
QByteArrayView nextField(QByteArrayView &rest)
{
    // Two spaces in a row give an empty field, and so does reading past the end; the callers'
    // checks refuse both.
    const qsizetype space = rest.indexOf(' ');
    const QByteArrayView field = space < 0 ? rest : rest.first(space);
    rest = space < 0 ? QByteArrayView() : rest.sliced(space + 1);
    return field;
}

AnswerLine broken()
{
    return AnswerLine{AnswerLine::Read::Broken, {}};
}

} // namespace

QByteArray holdingLine(QByteArrayView name)
{
    QByteArray line("HOLDING ");
    line.append(name).append('\n');
    return line;
}

// Expects the line without its newline, which would fail the check of the last field. An unknown
// first word gives a default AnswerLine, not broken().
AnswerLine readAnswerLine(QByteArrayView line)
{
    using Kind = ReturnStatus::Kind;
    static constexpr std::array<std::pair<QByteArrayView, Kind>, 4> kWords{{
        {"STORED", Kind::Stored},
        {"KEPT", Kind::Kept},
        {"HELD", Kind::Held},
        {"REFUSED", Kind::Refused},
    }};
    QByteArrayView rest = line;
    const QByteArrayView word = nextField(rest);
    const auto *found =
        std::find_if(kWords.begin(), kWords.end(), [&](const auto &entry) { return entry.first == word; });
    if (found == kWords.end())
        return AnswerLine{};

    ReturnStatus status;
    status.kind = found->second;
    const QByteArrayView name = nextField(rest);
    if (!isName(name))
        return broken();
    status.name = name.toByteArray();
    switch (status.kind) {
    case Kind::Stored: {
        const QByteArrayView hash = nextField(rest);
        // After "STORED a <hash> " the rest is empty too, so only endsWith() notices the trailing
        // space.
        if (!isHash(hash) || !rest.isEmpty() || line.endsWith(' '))
            return broken();
        status.sha256 = QByteArray::fromHex(hash.toByteArray());
        break;
    }
    case Kind::Kept: {
        const QByteArrayView keptAs = nextField(rest);
        const QByteArrayView hash = nextField(rest);
        const QByteArrayView why = nextField(rest);
        if (!isName(keptAs) || !isHash(hash) || !isWhy(why) || !rest.isEmpty() || line.endsWith(' '))
            return broken();
        status.keptAs = keptAs.toByteArray();
        status.sha256 = QByteArray::fromHex(hash.toByteArray());
        status.reason = why.toByteArray();
        break;
    }
    case Kind::Held:
    case Kind::Refused:
        // The reason is all that remains, spaces included: "HELD a disk full" gives the name "a"
        // and the reason "disk full".
        if (!isReason(rest))
            return broken();
        status.reason = rest.toByteArray();
        break;
    }
    return AnswerLine{AnswerLine::Read::Status, std::move(status)};
}

} // namespace qb::wire
