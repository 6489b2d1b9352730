#pragma once
// The order of host names in the account list: a "word sort".
//
// Names are compared by an ICU collator for US English, whatever the user's locale
// (under LANG=C a locale-following sort would put "Zeta" before "alpha"). It is
// case-sensitive but weighs letters before case, so "alpha" < "Alpha" < "beta".
// Hyphens and apostrophes are left out of the first comparison, so "co-op" sits
// beside "coop" instead of before "coo"; they only break ties between names that
// are otherwise the same. Other punctuation and blanks count as usual (they sort
// before digits and letters). Names that the collator still finds equal fall back
// to a comparison of their UTF-16 code units, so the order is total and a sort of
// equal-looking rows is repeatable.
#include <QCollator>
#include <QString>

namespace qb {

class WordCollator {
public:
    WordCollator();

    // Negative when a sorts before b, zero when they are the same text, positive
    // otherwise.
    int compare(const QString &a, const QString &b) const;

    bool operator()(const QString &a, const QString &b) const { return compare(a, b) < 0; }

private:
    QCollator m_collator;
};

// One-off comparison; uses a collator kept per thread, so it is cheap to call in a
// loop too.
int compareWords(const QString &a, const QString &b);

} // namespace qb
