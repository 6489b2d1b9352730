// The text quillbox-serve keeps its state in: what is written is read back as it
// was, and a damaged or newer file gives what can be read of it.
#include "server/server_state.h"

#include <QtTest>

using qb::serve::OutRecord;
using qb::serve::ServerState;

namespace {

OutRecord record(const QByteArray &user, const QByteArray &name, bool left)
{
    OutRecord out;
    out.user = user;
    out.name = name;
    out.snapshot.identity = {dev_t(2049), ino_t(1234567), off_t(60'000), 1'797'398'100'123'456'789};
    out.snapshot.identityIsProof = left;
    out.snapshot.hash = qb::serve::contentHash(name);
    if (left)
        out.leftAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'797'398'100'123));
    return out;
}

const QByteArray kFirst = "quillbox-serve state 1\n";
const QByteArray kGoodOut = "out alice a.txt 0 1 2 3 4 0 " + QByteArray(64, 'a') + '\n';

} // namespace

class TestServeState : public QObject {
    Q_OBJECT

private slots:
    void writtenIsReadBack()
    {
        const ServerState state{QByteArray("folder\0/srv/notes with blanks", 29),
                                {record("alice", "a.txt", false), record("bob", "n\xc3\xa4me%.txt", true)},
                                {{"127.0.0.1", std::chrono::system_clock::time_point(std::chrono::milliseconds(5))},
                                 {"2001:db8::1", std::chrono::system_clock::time_point(std::chrono::hours(1))}}};
        const auto parsed = qb::serve::parseStateText(qb::serve::stateText(state));
        QVERIFY2(parsed, parsed.reason().constData());
        QCOMPARE(parsed->unreadLines, 0);
        QCOMPARE(parsed->state.serving, state.serving);
        QCOMPARE(parsed->state.out, state.out);
        QCOMPARE(parsed->state.known, state.known);
    }

    // Lines that can't be read are passed over and counted, the others kept; a file
    // that is not a state file is refused whole.
    void damagedTextGivesWhatCanBeRead_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("unread");
        QTest::newRow("good") << kFirst + kGoodOut << 1 << 0;
        QTest::newRow("cut in its last line") << kFirst + kGoodOut + kGoodOut.left(30) << 1 << 1;
        QTest::newRow("last line without LF") << kFirst + kGoodOut.chopped(1) << 1 << 0;
        QTest::newRow("hash too short") << kFirst + "out alice a.txt 0 1 2 3 4 0 abc\n" + kGoodOut << 1 << 1;
        QTest::newRow("hash not hex") << kFirst + "out alice a.txt 0 1 2 3 4 0 " + QByteArray(64, 'g') + '\n' << 0 << 1;
        QTest::newRow("negative size") << kFirst + "out alice a.txt 0 1 2 -3 4 0 " + QByteArray(64, 'a') + '\n'
                                       << 0 << 1;
        QTest::newRow("user with a colon") << kFirst + "out al:ice a.txt 0 1 2 3 4 0 " + QByteArray(64, 'a') + '\n'
                                           << 0 << 1;
        QTest::newRow("two spaces") << kFirst + "out alice  a.txt 0 1 2 3 4 0 " + QByteArray(64, 'a') + '\n' << 0 << 1;
        QTest::newRow("proof not 0 or 1") << kFirst + "out alice a.txt 0 1 2 3 4 2 " + QByteArray(64, 'a') + '\n'
                                          << 0 << 1;
        QTest::newRow("a later version's kind") << kFirst + "seen 127.0.0.1 5\n" + kGoodOut << 1 << 0;
        QTest::newRow("known, no address") << kFirst + "known no.such.address 5\n" + kGoodOut << 1 << 1;
        QTest::newRow("not ours") << QByteArray("quillbox-serve state 2\n") + kGoodOut << -1 << 0;
        QTest::newRow("empty") << QByteArray() << -1 << 0;
    }
    void damagedTextGivesWhatCanBeRead()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, records);
        QFETCH(int, unread);
        const auto parsed = qb::serve::parseStateText(text);
        if (records < 0) {
            QVERIFY(!parsed);
            QVERIFY(parsed.reason().contains("not a state file of quillbox-serve"));
            return;
        }
        QVERIFY2(parsed, parsed.reason().constData());
        QCOMPARE(parsed->state.out.size(), records);
        QCOMPARE(parsed->unreadLines, unread);
    }
};

QTEST_GUILESS_MAIN(TestServeState)
#include "test_serve_state.moc"
