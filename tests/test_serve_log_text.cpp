// The server's log lines begin with the time in ISO 8601 UTC, whatever the time
// zone or locale of the machine.
#include "server/log_text.h"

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
        QTest::newRow("last millisecond of a year")
            << qint64(1798761599999) << QByteArray("2026-12-31T23:59:59.999Z");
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
};

QTEST_GUILESS_MAIN(TestServeLogText)
#include "test_serve_log_text.moc"
