#include "platform/eight_bit_text.h"

#include <QStringDecoder>

namespace qb {

QString shownText(QByteArrayView bytes)
{
    QStringDecoder utf8(QStringConverter::Utf8,
                        QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    const QString decoded = utf8.decode(bytes);
    // The decoder's idea of valid is checked against the way back, so that a text
    // shown as UTF-8 always gives its own bytes again.
    if (!utf8.hasError() && decoded.toUtf8() == bytes)
        return decoded;
    return QString::fromLatin1(bytes);
}

QByteArray editedBytes(const QByteArray &before, const QString &text)
{
    return text == shownText(before) ? before : text.toUtf8();
}

} // namespace qb
