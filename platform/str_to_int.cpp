/*
 * Turns text into a signed 32-bit integer, taking the whole text or nothing. strToInt() drops
 * leading blanks and picks the hex or decimal parser by prefix, and an empty optional marks
 * failure. The other two public functions only decide what a failure becomes: a fallback or a
 * ConvertError.
 */
#include "platform/str_to_int.h"

#include "base/ascii.h"
#include "platform/platform_error.h"

namespace qb {
namespace {

int hexDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

std::optional<qint32> parseHex(QStringView digits)
{
    if (digits.isEmpty())
        return std::nullopt;
    quint32 pattern = 0;
    int significant = 0;
    for (QChar c : digits) {
        const int d = hexDigitValue(c);
        if (d < 0)
            return std::nullopt;
        // Leading zeros don't count, so "$0000000001" is 1; a ninth significant digit is refused
        // before the shift can drop bits.
        if (significant > 0 || d != 0)
            ++significant;
        if (significant > 8)
            return std::nullopt;
        pattern = (pattern << 4) | quint32(d);
    }
    // The digits are a bit pattern, not a magnitude: "$FFFFFFFF" gives -1.
    return static_cast<qint32>(pattern);
}

std::optional<qint32> parseDecimal(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    // Accumulate the magnitude in 64 bits; stop as soon as it leaves the 32-bit range
    // so that any number of digits is safe.
    const qint64 limit = negative ? qint64(1) << 31 : (qint64(1) << 31) - 1;
    qint64 magnitude = 0;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < u'0' || u > u'9')
            return std::nullopt;
        // The magnitude is at most 2^31 here, so this can't overflow 64 bits. "-2147483648"
        // passes; without its sign it fails.
        magnitude = magnitude * 10 + (u - u'0');
        if (magnitude > limit)
            return std::nullopt;
    }
    return static_cast<qint32>(negative ? -magnitude : magnitude);
}

} // namespace

std::optional<qint32> strToInt(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && isAsciiSpace(text[i].unicode()))
        ++i;
    text = text.mid(i);
    if (text.isEmpty())
        return std::nullopt;

    // No sign is accepted before a hex prefix: "-$10" goes to parseDecimal() and fails at the "$".
    if (text.front() == u'$' || text.front() == u'x' || text.front() == u'X')
        return parseHex(text.mid(1));
    if (text.size() >= 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X'))
        return parseHex(text.mid(2));
    return parseDecimal(text);
}

qint32 strToIntDef(QStringView text, qint32 fallback)
{
    return strToInt(text).value_or(fallback);
}

qint32 strToIntOrThrow(const QString &text)
{
    if (const auto value = strToInt(text))
        return *value;
    // Quotes the text as given, leading blanks included.
    throw ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

} // namespace qb
