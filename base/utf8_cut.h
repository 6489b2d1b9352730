#pragma once
// Cutting 8-bit text to a length without splitting a UTF-8 character, for names and
// values that are most often UTF-8 but may be bytes of another code page.
#include <QByteArrayView>

namespace qb {

// Where to cut `text` to at most `limit` bytes: at the limit, or before the lead
// byte of a UTF-8 sequence that runs past it. Only a lead byte among the three bytes
// before the limit can start such a sequence, so text in another code page, whose
// bytes merely look like continuations, loses at most three.
inline qsizetype utf8CutPoint(QByteArrayView text, qsizetype limit)
{
    const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    if (limit >= text.size() || !continuation(text[limit]))
        return limit < text.size() ? limit : text.size();
    for (qsizetype back = 1; back <= 3 && back <= limit; ++back) {
        const auto byte = static_cast<unsigned char>(text[limit - back]);
        if (continuation(char(byte)))
            continue;
        const qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? limit - back : limit;
    }
    return limit;
}

} // namespace qb
