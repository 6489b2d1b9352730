#pragma once
// Texts of eight-bit bytes, as the account file holds them and as they go on the wire,
// and how they are shown to the user and typed back.
//
// This system's code page is UTF-8. A text is shown decoded as UTF-8 when the whole of
// it is valid UTF-8 (a leading U+FEFF included: it is a character of the text here,
// never a byte-order mark), and otherwise byte for byte as Latin-1, so that a text
// written in another code page (cp1252 on Windows, say) shows every byte and loses
// none. Either way the bytes can be had back from what is shown.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace qb {

QString shownText(QByteArrayView bytes);

// The bytes of a text that was shown from `before` and may have been edited since:
// `before` itself, byte for byte, while the text is still the one shown for it; the
// text in UTF-8 once it differs.
QByteArray editedBytes(const QByteArray &before, const QString &text);

} // namespace qb
