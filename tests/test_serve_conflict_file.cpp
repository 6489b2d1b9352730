// Where a conflicting file return goes: the name of the conflict file, made of the
// file's name, the time and the client, and its creation beside the file, always as
// a new file.
#include "server/conflict_file.h"

#include "support/file_helpers.h"

#include <QtTest>

#include <climits>

using qb::serve::ConflictStamp;

namespace {

// 2026-12-16T05:15:00.750Z
const std::chrono::system_clock::time_point kTime =
    std::chrono::system_clock::from_time_t(1797398100) + std::chrono::milliseconds(750);

} // namespace

// The two table-driven tests call the naming functions alone, without touching the disk; only the
// last test creates files, so its count of directory entries depends on no other slot writing into
// m_dir.
class TestServeConflictFile : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private slots:
    void peerIsFitForAFileName_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("IPv4") << QByteArray("127.0.0.1") << 54321 << QByteArray("127.0.0.1-54321");
        // Each unfit byte becomes its own underscore, so "::" gives two, while dots stay and a
        // hyphen sets off the port.
        QTest::newRow("IPv6") << QByteArray("2001:db8::1") << 4006 << QByteArray("2001_db8__1-4006");
        QTest::newRow("IPv6 with scope") << QByteArray("fe80::1%eth0") << 1 << QByteArray("fe80__1_eth0-1");
        QTest::newRow("slash and blank") << QByteArray("a/b c") << 0 << QByteArray("a_b_c-0");
    }
    void peerIsFitForAFileName()
    {
        QFETCH(QByteArray, address);
        QFETCH(int, port);
        QFETCH(QByteArray, expected);
        QCOMPARE(qb::serve::fileNamePeer(address, quint16(port)), expected);
    }

    void conflictFileNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("first") << QByteArray("notes.txt") << 1
                               << QByteArray("notes.txt.conflict-20261216T051500Z-127.0.0.1-54321");
        // The first attempt carries no number; later ones append theirs, here "-3".
        QTest::newRow("third in the same second")
            << QByteArray("notes.txt") << 3 << QByteArray("notes.txt.conflict-20261216T051500Z-127.0.0.1-54321-3");
        // This suffix is 44 bytes long, so with a NAME_MAX of 255 the original name keeps at most
        // 211 bytes. Only the name is shortened, never the suffix that makes the result unique.
        const QByteArray suffix = ".conflict-20261216T051500Z-127.0.0.1-54321-2";
        QTest::newRow("longest name cut to fit")
            << QByteArray(255, 'n') << 2 << QByteArray(NAME_MAX - suffix.size(), 'n') + suffix;
        // The cut backs off to the start of a character it would split.
        const qsizetype room = NAME_MAX - suffix.size();
        // The two-byte character starts at the last byte of room and would end one past it, so it
        // goes entirely and the result is one byte shorter than NAME_MAX.
        QTest::newRow("cut before a two-byte character")
            << QByteArray(room - 1, 'n') + "\xc3\xa9" + "tail" << 2 << QByteArray(room - 1, 'n') + suffix;
        QTest::newRow("cut before a four-byte character")
            << QByteArray(room - 2, 'n') + "\xf0\x9f\x94\x91" << 2 << QByteArray(room - 2, 'n') + suffix;
        // Here the character fills exactly the last two bytes of room; backing off without
        // checking whether it is complete would lose it.
        QTest::newRow("character ending at the cut kept")
            << QByteArray(room - 2, 'n') + "\xc3\xa9" + "tail" << 2 << QByteArray(room - 2, 'n') + "\xc3\xa9" + suffix;
    }
    void conflictFileNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, attempt);
        QFETCH(QByteArray, expected);
        // The 750 ms in kTime do not show in the name, so two returns in one second differ only by
        // the attempt number.
        const QByteArray made = qb::serve::conflictFileName(name, {kTime, "127.0.0.1-54321"}, attempt);
        QCOMPARE(made, expected);
        QVERIFY(made.size() <= NAME_MAX);
    }

    // A name that is taken, even by a link that points nowhere, is never written
    // over or through: the next free name is used.
    void keptBesideAsANewFile()
    {
        QVERIFY(m_dir.isValid());
        const QString file = m_dir.filePath("notes.txt");
        writeFile(file, "server\n");
        QVERIFY(QFile::setPermissions(
            file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther));
        const ConflictStamp stamp{kTime, "127.0.0.1-54321"};
        const QString first = m_dir.filePath(QString::fromLatin1(qb::serve::conflictFileName("notes.txt", stamp)));
        const QString target = m_dir.filePath("link-target");
        // The link occupies the first attempt's name while its target does not exist. A check that
        // follows links would take that name for free, and a plain create would write through to
        // link-target.
        QVERIFY(QFile::link(target, first));

        const qb::Result<QByteArray> kept = qb::serve::keepBeside(QFile::encodeName(file), "client\n", stamp);
        QVERIFY2(kept, kept.reason().constData());
        QCOMPARE(*kept, "notes.txt.conflict-20261216T051500Z-127.0.0.1-54321-2");
        QCOMPARE(readFile(m_dir.filePath(QString::fromLatin1(*kept))), QByteArray("client\n"));
        // The original is 0704: the copy keeps its read and write bits, including read for others,
        // but not the execute bit.
        QCOMPARE(permissionBits(m_dir.filePath(QString::fromLatin1(*kept))), mode_t(0604));
        QVERIFY(QFileInfo(first).isSymLink());
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(readFile(file), QByteArray("server\n"));
        // QDir::System makes the dangling link count, and QDir::Hidden would reveal a leftover dot
        // file. The three entries are notes.txt, the link and the new file.
        const auto everything = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
        QCOMPARE(QDir(m_dir.path()).entryList(everything).size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestServeConflictFile)
#include "test_serve_conflict_file.moc"
