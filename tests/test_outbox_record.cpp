// The outbox's record as a text: every field written comes back as it was, any bytes
// included; what is not a record (a damaged or foreign file) reads as none.
#include "session/outbox_record.h"

#include <QtTest>

using qb::OutboxRecord;
using qb::WaitReason;

namespace {

OutboxRecord waitingRecord()
{
    OutboxRecord record;
    record.state = OutboxRecord::State::Waiting;
    record.account = qb::ServerAccount{QStringLiteral("files.example"), 4006, QByteArrayLiteral("alice")};
    record.remoteName = "note3.txt";
    record.time = 1765880000;
    record.reason = WaitReason::NotConnected;
    record.owner = qb::ProcessIdentity{"0b2a-boot", 4242, 123456};
    return record;
}

} // namespace

Q_DECLARE_METATYPE(OutboxRecord)

class TestOutboxRecord : public QObject {
    Q_OBJECT
private slots:
    void roundTrip_data()
    {
        QTest::addColumn<OutboxRecord>("record");
        QTest::newRow("waiting, plain") << waitingRecord();

        OutboxRecord open = waitingRecord();
        open.state = OutboxRecord::State::Open;
        open.reason = WaitReason::None;
        open.account.tls = true;
        open.account.fingerprint = "AB:CD:EF";
        open.tempPath = "/tmp/quillbox-Xq3k9a/note 3 %20.txt";
        open.privateFolder = "/tmp/quillbox-Xq3k9a";
        open.arrived = qb::FileFingerprint{12, 1767139200, 123456789, quint64(0xa5a5a5a5a5a5a5a5)};
        open.editor = qb::ProcessIdentity{"0b2a-boot", 77, 99};
        QTest::newRow("open, TLS, editor running") << open;

        OutboxRecord odd = waitingRecord();
        odd.remoteName = QByteArray("a\0b\r\n%\xff\xfe name", 14);
        odd.account.host = QStringLiteral("h\u00f6st with blanks");
        odd.account.user = QByteArrayLiteral("%41 = not A");
        odd.reason = WaitReason::TooLong;
        QTest::newRow("every kind of byte") << odd;

        OutboxRecord held = waitingRecord();
        held.account.tls = true;
        held.reason = WaitReason::Held;
        held.serverReason = "No space left on device";
        QTest::newRow("held by the server, with its reason") << held;
    }
    void roundTrip()
    {
        QFETCH(OutboxRecord, record);
        const QByteArray text = qb::formatOutboxRecord(record);
        QVERIFY(text.endsWith('\n'));
        for (const QByteArray &line : text.chopped(1).split('\n'))
            QCOMPARE(line.count(' '), 1); // one line a field, whatever it holds
        const std::optional<OutboxRecord> read = qb::parseOutboxRecord(text);
        QVERIFY(read);
        QVERIFY(*read == record);
    }

    // A key a later version adds is passed over; the rest reads as before.
    void unknownKeyIsPassedOver()
    {
        const QByteArray text = qb::formatOutboxRecord(waitingRecord()) + "later-key some%20value\n";
        const std::optional<OutboxRecord> read = qb::parseOutboxRecord(text);
        QVERIFY(read);
        QVERIFY(*read == waitingRecord());
    }

    void notARecord_data()
    {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::newRow("another first line")
            << QByteArray("quillbox-outbox-record 1\n") << QByteArray("quillbox-outbox-record 2\n");
        QTest::newRow("a key twice") << QByteArray("user alice\n") << QByteArray("user alice\nuser bob\n");
        QTest::newRow("a field missing") << QByteArray("name note3.txt\n") << QByteArray();
        QTest::newRow("an empty name") << QByteArray("name note3.txt\n") << QByteArray("name \n");
        QTest::newRow("a cut escape") << QByteArray("name note3.txt\n") << QByteArray("name note3%2\n");
        QTest::newRow("a bad escape") << QByteArray("name note3.txt\n") << QByteArray("name note%zz\n");
        QTest::newRow("a raw control byte") << QByteArray("name note3.txt\n") << QByteArray("name no\tte\n");
        QTest::newRow("a line without a value") << QByteArray("user alice\n") << QByteArray("user\n");
        QTest::newRow("a key in capitals") << QByteArray("user alice\n") << QByteArray("USER alice\n");
        QTest::newRow("a port too large") << QByteArray("port 4006\n") << QByteArray("port 65536\n");
        QTest::newRow("a number with a leading zero") << QByteArray("port 4006\n") << QByteArray("port 04006\n");
        QTest::newRow("a negative time") << QByteArray("time 1765880000\n") << QByteArray("time -5\n");
        QTest::newRow("an unknown state") << QByteArray("state waiting\n") << QByteArray("state lost\n");
        QTest::newRow("an unknown reason") << QByteArray("reason not-connected\n") << QByteArray("reason bored\n");
        QTest::newRow("an unknown transport") << QByteArray("transport plain\n") << QByteArray("transport udp\n");
        QTest::newRow("no owner") << QByteArray("owner-pid 4242\n") << QByteArray();
        QTest::newRow("half a fingerprint") << QByteArray("folder \n") << QByteArray("folder \narrived-size 12\n");
        QTest::newRow("a hash that is no number")
            << QByteArray("folder \n")
            << QByteArray("folder \narrived-size 1\narrived-seconds 2\narrived-nanoseconds 3\narrived-hash x\n");
        QTest::newRow("nanoseconds past a second")
            << QByteArray("folder \n")
            << QByteArray("folder \narrived-size 1\narrived-seconds 2\narrived-nanoseconds 1000000000\n");
        QTest::newRow("open without its file") << QByteArray("state waiting\n") << QByteArray("state open\n");
        QTest::newRow("half an editor") << QByteArray("folder \n") << QByteArray("folder \neditor-pid 7\n");
        QTest::newRow("no final line end") << QByteArray("folder \n") << QByteArray("folder ");
        QTest::newRow("too long") << QByteArray("folder \n")
                                  << "folder " + QByteArray(qb::kMaxOutboxRecordBytes, 'x') + '\n';
    }
    void notARecord()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QByteArray text = qb::formatOutboxRecord(waitingRecord());
        QVERIFY2(text.contains(from), text.constData());
        text.replace(from, to);
        QVERIFY(!qb::parseOutboxRecord(text));
    }
};

QTEST_GUILESS_MAIN(TestOutboxRecord)
#include "test_outbox_record.moc"
