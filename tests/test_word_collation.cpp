#include "platform/word_collation.h"

#include <QtTest>

#include <algorithm>
#include <clocale>

namespace {

QStringList sortedWords(QStringList words)
{
    std::stable_sort(words.begin(), words.end(), qb::WordCollator());
    return words;
}

// Runs the body with the process set to the C locale in every way that could leak into
// a collator: the environment, the C library and Qt's default locale.
template <typename Body>
void underCLocale(Body body)
{
    const QByteArray lang = qgetenv("LANG");
    const QByteArray lcAll = qgetenv("LC_ALL");
    const QByteArray lcCollate = qgetenv("LC_COLLATE");
    const QLocale previous;
    const QByteArray cLibraryLocale = std::setlocale(LC_ALL, nullptr);
    qputenv("LANG", "C");
    qputenv("LC_ALL", "C");
    qputenv("LC_COLLATE", "C");
    std::setlocale(LC_ALL, "C");
    QLocale::setDefault(QLocale::c());
    body();
    QLocale::setDefault(previous);
    std::setlocale(LC_ALL, cLibraryLocale.constData());
    qputenv("LANG", lang);
    qputenv("LC_ALL", lcAll);
    qputenv("LC_COLLATE", lcCollate);
}

} // namespace

class TestWordCollation : public QObject {
    Q_OBJECT
private slots:
    void pairs_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("alpha before Zeta") << "alpha"
                                           << "Zeta";
        QTest::newRow("letters before case") << "Alpha"
                                             << "beta";
        QTest::newRow("lower before upper") << "alpha"
                                            << "Alpha";
        QTest::newRow("prefix first") << "host"
                                      << "host1";
        QTest::newRow("digits not numeric") << "host10"
                                            << "host9";
        QTest::newRow("digits before letters") << "9z"
                                               << "a";
        QTest::newRow("blank counts") << "a b"
                                      << "ab";
        QTest::newRow("dot counts") << "a.z"
                                    << "ab";
        QTest::newRow("hyphen ignored first") << "coo"
                                              << "co-op";
        QTest::newRow("apostrophe ignored first") << "its"
                                                  << "it'sa";
        QTest::newRow("case before hyphen") << "co-op"
                                            << "Coop";
        QTest::newRow("accent after plain letter") << "e" << QString::fromUtf8("\xc3\xa9");
        QTest::newRow("accent before next letter") << QString::fromUtf8("\xc3\xa9") << "f";
        QTest::newRow("empty first") << ""
                                     << "a";
    }
    void pairs()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QVERIFY(qb::compareWords(before, after) < 0);
        QVERIFY(qb::compareWords(after, before) > 0);
    }

    void equalOnlyWhenSame()
    {
        QCOMPARE(qb::compareWords("server", "server"), 0);
        // Names that differ only in hyphens or apostrophes are not equal: the hyphen
        // breaks the tie, and does so the same way both ways round.
        const int forward = qb::compareWords("co-op", "coop");
        QVERIFY(forward != 0);
        QCOMPARE(qb::compareWords("coop", "co-op"), -forward);
    }

    void sortsWordsTogether()
    {
        const QStringList sorted = sortedWords({"cop", "Co-op", "coop", "co-op", "coo"});
        QCOMPARE(sorted.first(), QString("coo"));
        QCOMPARE(sorted.last(), QString("cop"));
        // The three spellings of "coop" stand together, the lower-case ones first.
        QCOMPARE(sorted.mid(1, 3).indexOf("Co-op"), 2);
        QVERIFY(sorted.mid(1, 2).contains("coop"));
        QVERIFY(sorted.mid(1, 2).contains("co-op"));
    }

    void ignoresProcessLocale()
    {
        const QStringList words{"Zeta", "alpha", "co-op", "Beta", "coo", "beta", "Alpha", "zeta", "coop", "Co-op"};
        const QStringList expected = sortedWords(words);
        QCOMPARE(expected.first(), QString("alpha"));
        QCOMPARE(expected.last(), QString("Zeta"));

        underCLocale([&] {
            // A collator made now, while the process is in the C locale, sorts the same.
            QCOMPARE(sortedWords(words), expected);
            // Proof that the setting bites: Qt's default collator now sorts by code unit.
            QCollator systemCollator;
            QVERIFY(systemCollator.compare("Zeta", "alpha") < 0);
        });
    }
};

QTEST_GUILESS_MAIN(TestWordCollation)
#include "test_word_collation.moc"
