/*
 * Checks how error messages are worded for display and how guarded calls turn exceptions into such
 * messages. The table rows pin down when a full stop is added; the other test collects what
 * reaches the error sink and shows that code after a throwing call still runs.
 */
#include "platform/error_guard.h"
#include "platform/platform_error.h"

#include <QtTest>

class TestErrorGuard : public QObject {
    Q_OBJECT
private slots:
    // The rows fit one rule: a full stop is added only when the last character sorts after '.'
    // (0x2E). So '/' (0x2F) gets one, while ',' (0x2C), a blank and '.' itself don't, and empty
    // text stays empty.
    void boxText_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "No address specified"
                                << "No address specified.";
        QTest::newRow("digit") << "Asynchronous socket error 111"
                               << "Asynchronous socket error 111.";
        QTest::newRow("quote") << "on API 'send'"
                               << "on API 'send'";
        QTest::newRow("full stop") << "Done."
                                   << "Done.";
        QTest::newRow("blank") << "trailing "
                               << "trailing ";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("slash sorts after .") << "Unable to write to /x/"
                                             << "Unable to write to /x/.";
        QTest::newRow("comma sorts before .") << "a,"
                                              << "a,";
        QTest::newRow("non-ASCII last character")
            << QString::fromUtf8("caf\xc3\xa9") << QString::fromUtf8("caf\xc3\xa9.");
    }
    void boxText()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(qb::errorBoxText(message), shown);
    }

    void guardReportsAndGoesOn()
    {
        QStringList shown;
        const auto previous = qb::setErrorSink([&](const QString &text) { shown << text; });
        bool after = false;
        qb::runGuarded([] { throw qb::SocketError("No address specified"); });
        qb::runGuarded([&] { after = true; });
        // Nothing is thrown until the wrapper is called; the 7 passes through it and comes back as
        // "code 7.".
        auto wrapped = qb::guarded([](int code) { throw qb::ConvertError(QStringLiteral("code %1").arg(code)); });
        wrapped(7);
        // Restored before the checks, since a failing one returns at once and would leave a sink
        // that refers to the dead local list.
        qb::setErrorSink(previous);
        QCOMPARE(shown, QStringList({"No address specified.", "code 7."}));
        QVERIFY(after);
    }
};

QTEST_GUILESS_MAIN(TestErrorGuard)
#include "test_error_guard.moc"
