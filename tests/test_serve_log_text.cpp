// The server's log lines begin with the time in ISO 8601 UTC, whatever the time
// zone or locale of the machine; repeated lines from one address are counted.
#include "server/log_text.h"
#include "server/log_throttle.h"

#include <QtTest>

#include <cstdlib>

using namespace std::chrono;

class TestServeLogText : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A zone far from UTC: the text must not follow it.
        qputenv("TZ", "QBT-14"); // UTC+14, spelled so that no zone database is needed
        tzset();
    }

    void timesAreUtcToTheMillisecond_data()
    {
        QTest::addColumn<qint64>("millisecondsSinceEpoch");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("epoch") << qint64(0) << QByteArray("1970-01-01T00:00:00.000Z");
        QTest::newRow("with milliseconds") << qint64(1797398100750) << QByteArray("2026-12-16T05:15:00.750Z");
        QTest::newRow("last millisecond of a year") << qint64(1798761599999) << QByteArray("2026-12-31T23:59:59.999Z");
        QTest::newRow("before 1970") << qint64(-1) << QByteArray("1969-12-31T23:59:59.999Z");
    }
    void timesAreUtcToTheMillisecond()
    {
        QFETCH(qint64, millisecondsSinceEpoch);
        QFETCH(QByteArray, expected);
        const system_clock::time_point at{milliseconds(millisecondsSinceEpoch)};
        QCOMPARE(qb::serve::isoUtcTime(at), expected);
        QCOMPARE(qb::serve::logLine(at, "127.0.0.1:4006: Connection accepted"),
                 expected + " 127.0.0.1:4006: Connection accepted");
    }

    // A line comes first in full; its repeats from the same address within the
    // minute are counted, one line a minute gives the count, and a quiet minute
    // forgets it. Other addresses and other lines count on their own.
    void repeatedLinesAreCountedPerMinute()
    {
        using qb::serve::LogThrottle;
        LogThrottle throttle;
        const LogThrottle::Clock::time_point start{hours(1)};
        QVERIFY(throttle.admit("127.0.0.2", "Connection accepted", start));
        for (int i = 0; i < 500; ++i)
            QVERIFY(!throttle.admit("127.0.0.2", "Connection accepted", start + milliseconds(i * 100)));
        QVERIFY(throttle.admit("127.0.0.2", "Disconnected", start));
        QVERIFY(throttle.admit("127.0.0.3", "Connection accepted", start));
        QVERIFY(throttle.due(start + seconds(59)).isEmpty());
        QCOMPARE(throttle.due(start + seconds(60)),
                 QByteArrayList{"127.0.0.2: Connection accepted (500 more times in the last minute)"});
        QVERIFY(!throttle.isEmpty());
        QCOMPARE(throttle.due(start + seconds(120)), QByteArrayList{}); // a quiet minute
        QVERIFY(throttle.isEmpty());
        QVERIFY(throttle.admit("127.0.0.2", "Connection accepted", start + seconds(181)));
        QVERIFY(!throttle.admit("127.0.0.2", "Connection accepted", start + seconds(182)));
        QCOMPARE(throttle.flush(), QByteArrayList{"127.0.0.2: Connection accepted (1 more time in the last minute)"});
    }

    // Past its bound of records, further addresses are counted together.
    void manyAddressesShareOneCount()
    {
        using qb::serve::LogThrottle;
        LogThrottle throttle(minutes(1), 2);
        const LogThrottle::Clock::time_point start{hours(1)};
        QVERIFY(throttle.admit("a", "Log-in refused", start));
        QVERIFY(throttle.admit("b", "Log-in refused", start));
        QVERIFY(throttle.admit("c", "Log-in refused", start)); // the first of the others
        for (int i = 0; i < 1000; ++i)
            QVERIFY(!throttle.admit("x" + QByteArray::number(i), "Log-in refused", start));
        QCOMPARE(throttle.due(start + minutes(1)),
                 QByteArrayList{"other addresses: Log-in refused (1000 more times in the last minute)"});
    }
};

QTEST_GUILESS_MAIN(TestServeLogText)
#include "test_serve_log_text.moc"
