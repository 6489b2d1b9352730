#include "server/log_text.h"

#include <cstdio>

namespace qb::serve {

QByteArray printable(QByteArrayView bytes, qsizetype maxBytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    QByteArray out;
    const QByteArrayView shown = bytes.first(qMin(bytes.size(), maxBytes));
    out.reserve(shown.size() + 3);
    for (char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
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

void writeLogLine(QByteArrayView line)
{
    QByteArray out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.append('\n');
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    std::fflush(stderr);
}

} // namespace qb::serve
