/*
 * Checks the rule by which text becomes a 32-bit integer, and what the user is told when it does
 * not. One table of texts drives three entry points, which return an optional, fall back to a
 * default or throw, so that they cannot drift apart. A second table follows the thrown message
 * into the error sink, by way of runGuarded. The sink is shared by the whole process, so the test
 * puts the previous one back before it compares anything.
 */
#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "platform/str_to_int.h"

#include <QtTest>

class TestStrToInt : public QObject {
    Q_OBJECT
private slots:
    // Refused rows carry 0 as a filler, which rule() does not compare with anything.
    void rule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("value");

        QTest::newRow("decimal") << "4006" << true << 4006;
        QTest::newRow("leading zeros") << "007" << true << 7;
        QTest::newRow("plus") << "+12" << true << 12;
        QTest::newRow("minus") << "-5" << true << -5;
        QTest::newRow("minus zero") << "-0" << true << 0;
        QTest::newRow("int max") << "2147483647" << true << 2147483647;
        // Written as a subtraction because 2147483648 does not fit an int, and the minus sign
        // would only be applied afterwards.
        QTest::newRow("int min") << "-2147483648" << true << int(-2147483647 - 1);
        QTest::newRow("one above max") << "2147483648" << false << 0;
        QTest::newRow("one below min") << "-2147483649" << false << 0;
        // Too large even for 32 unsigned bits, and the next row for 64 as well, so a sum that
        // silently wraps round would be caught.
        QTest::newRow("eleven digits") << "99999999999" << false << 0;
        QTest::newRow("many digits") << QString(400, u'9') << false << 0;

        QTest::newRow("leading space") << "  42" << true << 42;
        QTest::newRow("leading C blanks") << "\t\n\v\f\r 42" << true << 42;
        // The literal is split because a hex escape takes every hex digit after it: "\xa042" would
        // be read as one character.
        QTest::newRow("no-break space is not blank") << QString::fromUtf8("\xc2\xa0"
                                                                          "42")
                                                     << false << 0;
        // Blanks are allowed in front only; one behind the number, inside it or after the sign
        // refuses the whole text.
        QTest::newRow("trailing space") << "42 " << false << 0;
        QTest::newRow("inner space") << "4 2" << false << 0;
        QTest::newRow("blank after sign") << "- 4" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("blanks only") << "   " << false << 0;
        QTest::newRow("sign only") << "-" << false << 0;
        QTest::newRow("two signs") << "+-1" << false << 0;
        QTest::newRow("letters") << "abc" << false << 0;
        QTest::newRow("decimal point") << "1.0" << false << 0;
        // Unicode counts this and the next row's character as digits of value 1, so a test such as
        // QChar::isDigit would let them in. Only ASCII digits count.
        QTest::newRow("arabic-indic digit") << QString::fromUtf8("\xd9\xa1") << false << 0;
        QTest::newRow("fullwidth digit") << QString::fromUtf8("\xef\xbc\x91") << false << 0;

        QTest::newRow("0x") << "0x10" << true << 16;
        QTest::newRow("0X") << "0X1f" << true << 31;
        QTest::newRow("dollar") << "$A" << true << 10;
        QTest::newRow("x") << "xff" << true << 255;
        QTest::newRow("X mixed case") << "XaBc" << true << 0xabc;
        QTest::newRow("hex after blanks") << "  $10" << true << 16;
        QTest::newRow("hex int max") << "0x7fffffff" << true << 2147483647;
        // Hex digits give a 32-bit pattern, not a magnitude: $80000000 is the lowest int, though
        // the same number in decimal, 2147483648, is refused above.
        QTest::newRow("hex high bit is negative") << "$80000000" << true << int(-2147483647 - 1);
        QTest::newRow("hex all ones") << "0xFFFFFFFF" << true << -1;
        // The limit is eight hex digits after leading zeros are dropped: here nine digits leave
        // one, while 0x100000000 below keeps all nine and is refused.
        QTest::newRow("leading zeros not counted") << "0x000000001" << true << 1;
        QTest::newRow("nine significant hex digits") << "0x100000000" << false << 0;
        QTest::newRow("prefix only") << "0x" << false << 0;
        QTest::newRow("dollar only") << "$" << false << 0;
        // A sign belongs to decimal only; neither minus nor plus may stand before a hex prefix.
        QTest::newRow("minus before hex") << "-0x10" << false << 0;
        QTest::newRow("plus before dollar") << "+$10" << false << 0;
        QTest::newRow("bad hex digit") << "0x1g" << false << 0;
        QTest::newRow("double prefix") << "0x0x1" << false << 0;
        QTest::newRow("hex trailing blank") << "$1 " << false << 0;
        QTest::newRow("zero then letter") << "0b1" << false << 0;
    }
    void rule()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(int, value);

        const std::optional<qint32> parsed = qb::strToInt(text);
        QCOMPARE(parsed.has_value(), valid);
        if (valid) {
            QCOMPARE(*parsed, value);
            QCOMPARE(qb::strToIntDef(text, 1), value);
            QCOMPARE(qb::strToIntOrThrow(text), value);
        } else {
            // The default is 1 so that it differs from 0, which a failed conversion might give by
            // mistake.
            QCOMPARE(qb::strToIntDef(text, 1), 1);
            QVERIFY_THROWS_EXCEPTION(qb::ConvertError, qb::strToIntOrThrow(text));
        }
    }

    void errorMessage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("letters") << "abc"
                                 << "'abc' is not a valid integer value";
        QTest::newRow("empty") << ""
                               << "'' is not a valid integer value";
        // The text must go in as it is: a message built by formatting twice would take %1 or %s
        // for a placeholder.
        QTest::newRow("percent signs kept") << "%1%s"
                                            << "'%1%s' is not a valid integer value";
        // The NUL is added as a QChar because in a plain C string it would end the text after "4".
        const QString withNul = QStringLiteral("4") + QChar(u'\0') + QStringLiteral("6");
        QTest::newRow("NUL inside kept") << withNul << "'" + withNul + "' is not a valid integer value";
        QTest::newRow("UTF-8") << QString::fromUtf8("p\xc3\xb6rt")
                               << QString::fromUtf8("'p\xc3\xb6rt' is not a valid integer value");
    }
    void errorMessage()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        // Only ConvertError is caught, so an exception of another type fails the test as
        // unhandled.
        try {
            qb::strToIntOrThrow(text);
            QFAIL("no exception");
        } catch (const qb::ConvertError &error) {
            QCOMPARE(error.message(), message);
        }
        // The error box gets the whole text, a final "." added.
        QStringList shown;
        // The sink holds a reference to the local list, so it must not stay installed after this
        // function returns.
        const qb::ErrorSink previous = qb::setErrorSink([&shown](const QString &text) { shown << text; });
        qb::runGuarded([&] { qb::strToIntOrThrow(text); });
        // Restored before the comparison, since a failing QCOMPARE returns at once and would skip
        // it.
        qb::setErrorSink(previous);
        // Comparing the whole list also shows that the sink was called exactly once.
        QCOMPARE(shown, QStringList{message + QLatin1Char('.')});
    }
};

QTEST_GUILESS_MAIN(TestStrToInt)
#include "test_str_to_int.moc"
