#include "protocol/shown_name.h"

#include <QChar>
#include <QList>
#include <QStringDecoder>

namespace qb {

namespace {

bool hidesOrBreaksText(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// The code point of the well-formed UTF-8 sequence at the start of `bytes` and its
// length, or a length of 0 when none starts there (a stray byte, an overlong form,
// a surrogate, a sequence cut short).
std::pair<char32_t, qsizetype> utf8At(QByteArrayView bytes)
{
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    const qsizetype length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    if (length == 1 || length > bytes.size() || lead > 0xF4)
        return {lead, lead < 0x80 ? 1 : 0};
    char32_t c = lead & (0x7F >> length);
    for (qsizetype i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {0, 0};
        c = (c << 6) | (byte(i) & 0x3F);
    }
    const char32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return {0, 0};
    return {c, length};
}

} // namespace

QString shownFileName(QByteArrayView name)
{
    // A U+FEFF at the start is a character of the name, shown as the others are.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    QList<uint> characters = QString(utf8.decode(name)).toUcs4();
    for (uint &c : characters) {
        if (hidesOrBreaksText(char32_t(c)))
            c = QChar::ReplacementCharacter;
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(characters.constData()), characters.size());
}

QByteArray fileNameSafeBytes(QByteArrayView name)
{
    QByteArray safe;
    safe.reserve(name.size());
    for (qsizetype at = 0; at < name.size();) {
        const auto [c, length] = utf8At(name.sliced(at));
        if (length == 0) {
            safe.append(name[at++]); // not UTF-8: kept as it is
            continue;
        }
        if (c == U'/' || hidesOrBreaksText(c))
            safe.append('_');
        else
            safe.append(name.sliced(at, length));
        at += length;
    }
    return safe;
}

} // namespace qb
