#pragma once
// The string-to-integer rule shared by the port of an account and by the account
// count in the account file.
//
// Accepted, in this order:
//   1. any number of leading blanks: the C locale's space class, that is space,
//      horizontal tab, line feed, vertical tab, form feed and carriage return;
//   2. then either
//      - an optional "+" or "-" and one or more decimal digits, whose value must lie in
//        the signed 32-bit range, or
//      - a hexadecimal prefix ("0x", "0X", "$", "x" or "X") and one or more hexadecimal
//        digits of either case, at most eight of them significant (leading zeros are
//        free); the 32-bit pattern is taken as signed, so "0xFFFFFFFF" is -1.
// Anything else fails: an empty or all-blank text, a trailing blank, a sign before a
// hexadecimal prefix, a prefix without digits, any other character anywhere (non-ASCII
// digits included).
#include <QString>
#include <QStringView>
#include <optional>

namespace qb {

// The value, or nothing when the text does not follow the rule.
std::optional<qint32> strToInt(QStringView text);

// The value, or `fallback` when the text does not follow the rule.
qint32 strToIntDef(QStringView text, qint32 fallback);

// The value; throws ConvertError "'<text>' is not a valid integer value" when the text
// does not follow the rule.
qint32 strToIntOrThrow(const QString &text);

} // namespace qb
