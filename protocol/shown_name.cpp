/*
 * Decodes first, then replaces one UTF-16 unit with another; surrogate halves have their own
 * category, so characters beyond U+FFFF pass unchanged.
 */
#include "protocol/shown_name.h"

namespace qb {

QString shownFileName(QByteArrayView name)
{
    QString shown = QString::fromUtf8(name);
    for (QChar &c : shown) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            c = QChar::ReplacementCharacter;
    }
    return shown;
}

} // namespace qb
