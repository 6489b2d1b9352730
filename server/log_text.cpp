/*
 * Makes text fit for a log and writes it to stderr as lines with a UTC time in front. logLine()
 * adds its text as it is, so bytes from outside have to go through printable() first, or a newline
 * in them would start a line of its own.
 */
#include "server/log_text.h"

#include <cstdio>
#include <ctime>

namespace qb::serve {

QByteArray printable(QByteArrayView bytes, qsizetype maxBytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    QByteArray out;
    // The limit counts input bytes, not output: one byte may become four characters, as a newline
    // becomes \x0a.
    const QByteArrayView shown = bytes.first(qMin(bytes.size(), maxBytes));
    out.reserve(shown.size() + 3);
    for (char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        // Doubled, so that a literal \x0a in the input can't be mistaken for an escaped newline.
        if (byte == '\\') {
            out.append("\\\\");
        } else if (byte >= 0x20 && byte < 0x7f) {
            out.append(c);
        } else {
            out.append("\\x");
            out.append(kHex[byte >> 4]);
            out.append(kHex[byte & 0xf]);
        }
    }
    if (shown.size() < bytes.size())
        out.append("...");
    return out;
}

QByteArray isoUtcTime(std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    // floor, not a cast: a time before 1970 still gets a millisecond part of 0-999.
    const auto seconds = floor<std::chrono::seconds>(at);
    // A quarter second before 1970 floors to second -1, leaving 750: 1969-12-31T23:59:59.750Z.
    const auto millis = duration_cast<milliseconds>(at - seconds).count();
    const std::time_t whole = system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[40];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(millis));
    return QByteArray(text, length);
}

QByteArray logLine(std::chrono::system_clock::time_point at, QByteArrayView text)
{
    QByteArray line = isoUtcTime(at);
    line.reserve(line.size() + 1 + text.size() + 1);
    line.append(' ');
    line.append(text);
    return line;
}

void writeLogLine(QByteArrayView text)
{
    QByteArray out = logLine(std::chrono::system_clock::now(), text);
    out.append('\n');
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    std::fflush(stderr);
}

} // namespace qb::serve
