#pragma once
// Strict decimal numbers of the records and options both programs read: digits only,
// no sign, no blank, no base prefix, as std::from_chars reads them.
#include <QByteArrayView>

#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

namespace qb {

// The number `text` spells with digits alone, when it is at most `max`; nothing for
// an empty text, any other character, or a value past `max` (or past 64 bits).
inline std::optional<quint64> parseDecimal(QByteArrayView text, quint64 max = std::numeric_limits<quint64>::max())
{
    if (text.isEmpty() || text.front() < '0' || text.front() > '9')
        return std::nullopt; // from_chars would take none of a leading '-' either way
    quint64 value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || value > max)
        return std::nullopt;
    return value;
}

} // namespace qb
