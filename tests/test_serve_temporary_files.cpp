// quillbox-serve's journal of the temporary files its writes make: a write cut
// short (a child process that dies in the middle of one) leaves a file the next
// start removes, whoever owns it by then, and no file of the same form that the
// journal doesn't name as the server's is ever removed.
#include "server/temporary_file_journal.h"

#include "base/file_io.h"
#include "support/file_helpers.h"

#include <QtTest>

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using qb::serve::JournalEntry;
using qb::serve::TemporaryFileJournal;

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

std::unique_ptr<TemporaryFileJournal> openJournal(const QString &path)
{
    auto journal = TemporaryFileJournal::open(native(path));
    if (!journal)
        qWarning("%s", journal.reason().constData());
    return journal ? std::move(*journal) : nullptr;
}

// Writes `path` whole through the journal at `journalPath` in a child process that
// dies, as by a kill -9, once the temporary file holds `contents`: the name of the
// temporary file it leaves.
QString writeCutShort(const QString &journalPath, const QString &path, const QByteArray &contents)
{
    const QDir folder = QFileInfo(path).absoluteDir();
    const QStringList before = folder.entryList({".qbs-*"}, QDir::Files | QDir::Hidden);
    const pid_t child = ::fork();
    if (child == 0) {
        auto journal = TemporaryFileJournal::open(native(journalPath));
        if (!journal)
            ::_exit(1);
        const qb::Result<> written = qb::fileio::replaceFile(
            native(path), qb::fileio::NewFileRules{mode_t(0644), std::nullopt, journal->get()}, [&](int fd) {
                if (qb::fileio::writeAll(fd, contents))
                    ::_exit(0); // in the middle of the write, nothing cleaned up
                return false;
            });
        ::_exit(written ? 2 : 3);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    QStringList left = folder.entryList({".qbs-*"}, QDir::Files | QDir::Hidden);
    for (const QString &name : before)
        left.removeOne(name);
    return left.size() == 1 ? left.first() : QString();
}

} // namespace

class TestServeTemporaryFiles : public QObject {
    Q_OBJECT

private slots:
    // What is open: made or being made, and not gone. Cut and damaged lines are
    // passed over.
    void journalText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("open"); // name=made:device:inode:birth or name=making, by name
        QTest::addColumn<int>("unread");

        QTest::newRow("empty") << QByteArray() << QByteArray() << 0;
        QTest::newRow("made and gone") << QByteArray(
            "making .qbs-Ab12Cd\nmade .qbs-Ab12Cd 2049 77 5\ngone .qbs-Ab12Cd\n")
                                       << QByteArray() << 0;
        QTest::newRow("made, not gone") << QByteArray(
            "making .qbs-Ab12Cd\nmade .qbs-Ab12Cd 2049 77 1797398100123456789\n")
                                        << QByteArray(".qbs-Ab12Cd=made:2049:77:1797398100123456789") << 0;
        QTest::newRow("only being made") << QByteArray("making .qbs-Ab12Cd\n") << QByteArray(".qbs-Ab12Cd=making") << 0;
        QTest::newRow("cut in its last line")
            << QByteArray("making .qbs-Ab12Cd\nmade .qbs-Ab12Cd 20") << QByteArray(".qbs-Ab12Cd=making") << 1;
        QTest::newRow("not a temporary name")
            << QByteArray("made notes.txt 2049 77 0\nmaking .qbs-x\n") << QByteArray() << 2;
        QTest::newRow("numbers that aren't")
            << QByteArray("made .qbs-Ab12Cd 2049 -77 0\nmade .qbs-Ab12Ce 99999999999999999999 1 0\n"
                          "made .qbs-Ab12Cf 1 2\n")
            << QByteArray() << 3;
        QTest::newRow("an unknown word") << QByteArray("took .qbs-Ab12Cd\n") << QByteArray() << 1;
    }
    void journalText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, open);
        QFETCH(int, unread);
        const qb::serve::ParsedJournal parsed = qb::serve::parseTemporaryFileJournal(text);
        QByteArrayList shown;
        for (auto entry = parsed.open.cbegin(); entry != parsed.open.cend(); ++entry)
            shown.append(entry.key() + '='
                         + (entry->made ? "made:" + QByteArray::number(entry->device) + ':'
                                    + QByteArray::number(entry->inode) + ':' + QByteArray::number(entry->birthNs)
                                        : QByteArray("making")));
        std::sort(shown.begin(), shown.end());
        QCOMPARE(shown.join(' '), open);
        QCOMPARE(parsed.unreadLines, qsizetype(unread));
    }

    // A write cut short leaves its temporary file, which the next start removes
    // even when it belongs to another user by then; the files of that form that the
    // journal does not name as the server's, or names with another inode, are left,
    // each with a line; the journal then holds nothing more.
    void leftoversOfCutWritesAreRemoved()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath("served");
        QVERIFY(QDir().mkpath(folder));
        const QString journalPath = dir.filePath(TemporaryFileJournal::kFileName);
        writeFile(folder + "/a.txt", "one\n");

        const QString leftover = writeCutShort(journalPath, folder + "/a.txt", "edited\n");
        QVERIFY(!leftover.isEmpty());
        QCOMPARE(readFile(folder + "/a.txt"), QByteArray("one\n"));
        if (::geteuid() == 0) // as a root server leaves a user's file after its fchown
            QCOMPARE(::chown(native(folder + '/' + leftover).constData(), 65534, 65534), 0);

        // A file of the same form that the server never made, one that took the
        // name of a leftover it did make (another inode), and a link.
        writeFile(folder + "/.qbs-Zz99Yy", "a user's\n");
        const QString second = writeCutShort(journalPath, folder + "/b.txt", "b\n");
        QVERIFY(!second.isEmpty());
        QVERIFY(QFile::remove(folder + '/' + second));
        writeFile(folder + '/' + second, "put in its place\n");
        QVERIFY(QFile::link(folder + "/a.txt", folder + "/.qbs-Link01"));

        std::unique_ptr<TemporaryFileJournal> journal = openJournal(journalPath);
        QVERIFY(journal);
        const QByteArray shown = "the served folder";
        const QList<QByteArray> lines = journal->removeLeftovers({{native(folder), shown}, {native(folder), {}}});
        const QByteArray removed = "Removed " + native(leftover) + " (7 bytes) from " + shown
            + ", a temporary file left by a write that was cut short";
        QVERIFY2(lines.contains(removed), lines.join('\n').constData());
        QCOMPARE(lines.size(), 3); // one removed, two left; the folder looked at once
        for (const QString &left : {QStringLiteral(".qbs-Zz99Yy"), second})
            QVERIFY(lines.contains("Left " + native(left) + " in " + shown
                                   + ": it is named like a temporary file of quillbox-serve's, but no record says "
                                     "this server made it"));
        QStringList expected{".qbs-Link01", ".qbs-Zz99Yy", second, "a.txt"};
        std::sort(expected.begin(), expected.end());
        QCOMPARE(entriesOf(folder), expected);
        QCOMPARE(readFile(folder + '/' + second), QByteArray("put in its place\n"));

        // Nothing is open now: a start after this one removes nothing.
        journal.reset();
        journal = openJournal(journalPath);
        QVERIFY(journal);
        QVERIFY(!journal->removeLeftovers({{native(folder), shown}}).join('\n').contains("Removed"));
    }

    // A file only being made when the server died is removed while it is as it was
    // then, empty and the server's own; with bytes in it, it is someone's file.
    void fileOnlyBeingMade_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("removed");
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("with bytes") << QByteArray("x") << false;
    }
    void fileOnlyBeingMade()
    {
        QFETCH(QByteArray, contents);
        QFETCH(bool, removed);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString journalPath = dir.filePath(TemporaryFileJournal::kFileName);
        writeFile(journalPath, "making .qbs-Ab12Cd\n");
        writeFile(dir.filePath(".qbs-Ab12Cd"), contents);
        std::unique_ptr<TemporaryFileJournal> journal = openJournal(journalPath);
        QVERIFY(journal);
        journal->removeLeftovers({{native(dir.path()), {}}});
        QCOMPARE(QFileInfo::exists(dir.filePath(".qbs-Ab12Cd")), !removed);
    }

    // However long the server writes, on its two writing threads (returns and the
    // state file), the journal holds only what is open.
    void journalStaysSmall()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString journalPath = dir.filePath(TemporaryFileJournal::kFileName);
        std::unique_ptr<TemporaryFileJournal> journal = openJournal(journalPath);
        QVERIFY(journal);
        std::atomic<int> failed = 0;
        const auto writeMany = [&](const QString &name) {
            for (int i = 0; i < 1000; ++i) {
                const qb::Result<> written = qb::fileio::replaceFile(
                    native(dir.filePath(name)), qb::fileio::NewFileRules{mode_t(0600), std::nullopt, journal.get()},
                    [](int fd) { return qb::fileio::writeAll(fd, "a\n"); });
                failed += written ? 0 : 1;
            }
        };
        std::thread returns(writeMany, QStringLiteral("a.txt"));
        writeMany(QStringLiteral("quillbox-serve.state"));
        returns.join();
        QCOMPARE(failed.load(), 0);
        QVERIFY(QFileInfo(journalPath).size() <= TemporaryFileJournal::kCompactBytes);
        QVERIFY(qb::serve::parseTemporaryFileJournal(readFile(journalPath)).open.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestServeTemporaryFiles)
#include "test_serve_temporary_files.moc"
