#pragma once
// What the INI file does to a value, for the targets that check values round trips:
// the form the writer stores, and whether the reader gives that form back as it is.
#include "platform/ini_file.h"

#include <QByteArray>
#include <QString>

namespace qb::fuzz {

// The writer keeps a value up to its first LF or NUL, without CRs at its end.
inline QByteArray iniStoredForm(const QByteArray &value)
{
    qsizetype end = 0;
    while (end < value.size() && value[end] != '\n' && value[end] != '\0')
        ++end;
    while (end > 0 && value[end - 1] == '\r')
        --end;
    return value.left(end);
}

inline QString iniStoredForm(const QString &value)
{
    qsizetype end = 0;
    while (end < value.size() && value[end] != u'\n' && value[end] != QChar(u'\0'))
        ++end;
    while (end > 0 && value[end - 1] == u'\r')
        --end;
    return value.left(end);
}

// The reader gives a stored value back as it is unless it has blanks or one pair of
// quotes around it, or is longer than the value limit.
inline bool iniReadsBackWhole(const QByteArray &bytes)
{
    if (bytes.size() > IniFile::kMaxValueBytes)
        return false;
    if (bytes.isEmpty())
        return true;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (blank(bytes.front()) || blank(bytes.back()))
        return false;
    return !(bytes.size() >= 2 && (bytes.front() == '"' || bytes.front() == '\'') && bytes.back() == bytes.front());
}

inline bool iniReadsBackWhole(const QString &stored)
{
    return iniReadsBackWhole(stored.toUtf8());
}

} // namespace qb::fuzz
