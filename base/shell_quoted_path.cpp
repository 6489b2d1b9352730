#include "base/shell_quoted_path.h"

#include <algorithm>

namespace qb {

namespace {

// Characters that mean themselves anywhere in a shell word. Every other ASCII
// character is quoted: the ones that always need it (blanks, $ ` \ " ' | & ; < > ( )),
// the ones that do at some places (* ? [ # ~ = %), those of bash and its kin (! { } ^)
// and control characters, which would not show. Characters beyond ASCII are word
// characters to the shell; only their control characters (C1) are quoted too.
bool meansItself(QChar c)
{
    if (c.unicode() >= 0x80)
        return c.category() != QChar::Other_Control;
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
        return true;
    switch (c.unicode()) {
    case u'/':
    case u'.':
    case u'_':
    case u'-':
    case u'+':
    case u',':
    case u':':
    case u'@':
        return true;
    default:
        return false;
    }
}

} // namespace

QString shellQuotedPath(const QString &path)
{
    if (!path.isEmpty() && std::all_of(path.begin(), path.end(), meansItself))
        return path;
    // Inside single quotes everything is itself but the quote, which ends them:
    // close, an escaped quote, open again.
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace qb
