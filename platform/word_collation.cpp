#include "platform/word_collation.h"

#include <QLocale>

#include <algorithm>

namespace qb {
namespace {

bool isWordJoiner(QChar c)
{
    return c == u'-' || c == u'\'';
}

// The name without its hyphens and apostrophes; the same string (no copy) when it
// has none, which is the usual case for host names.
QString withoutWordJoiners(const QString &text)
{
    if (std::none_of(text.cbegin(), text.cend(), isWordJoiner))
        return text;
    QString stripped;
    stripped.reserve(text.size());
    for (QChar c : text) {
        if (!isWordJoiner(c))
            stripped.append(c);
    }
    return stripped;
}

} // namespace

WordCollator::WordCollator()
    : m_collator(QLocale(QLocale::English, QLocale::UnitedStates))
{
    m_collator.setCaseSensitivity(Qt::CaseSensitive);
    m_collator.setIgnorePunctuation(false);
    m_collator.setNumericMode(false);
}

int WordCollator::compare(const QString &a, const QString &b) const
{
    if (const int primary = m_collator.compare(withoutWordJoiners(a), withoutWordJoiners(b)))
        return primary;
    if (const int withJoiners = m_collator.compare(a, b))
        return withJoiners;
    return a.compare(b, Qt::CaseSensitive);
}

int compareWords(const QString &a, const QString &b)
{
    // QCollator sets itself up lazily on first use and is not safe to share between
    // threads, hence one per thread.
    thread_local const WordCollator collator;
    return collator.compare(a, b);
}

} // namespace qb
