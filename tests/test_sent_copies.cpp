// The folder of sent copies on its own: names, modes, and pruning by age and size,
// with the clock set by the test.
#include "support/file_helpers.h"

#include "session/sent_copies.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

using qb::SentCopies;
using qb::ServerAccount;

namespace {

const QDateTime kNow(QDate(2026, 12, 16), QTime(10, 14, 39), Qt::UTC);

// Sets a file's modification time.
bool setModified(const QString &path, const QDateTime &when)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(when, QFileDevice::FileModificationTime);
}

} // namespace

class TestSentCopies : public QObject {
    Q_OBJECT
private slots:
    // One file name per copy, whatever the server's name holds.
    void copyName_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("remoteName");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << "example.org" << QByteArray("notes.txt")
                               << QByteArray("20261216-101439_example.org_4006_notes.txt");
        QTest::newRow("path and control bytes")
            << "example.org" << QByteArray("../a\x1b/b\n") << QByteArray("20261216-101439_example.org_4006_.._a__b_");
        QTest::newRow("dot-dot alone") << "h" << QByteArray("..") << QByteArray("20261216-101439_h_4006___");
        QTest::newRow("slash in the host") << "a/b" << QByteArray("f") << QByteArray("20261216-101439_a_b_4006_f");
        QTest::newRow("right-to-left override")
            << "h" << QByteArray("rtl\xe2\x80\xaetxt.exe") << QByteArray("20261216-101439_h_4006_rtl_txt.exe");
    }
    void copyName()
    {
        QFETCH(QString, host);
        QFETCH(QByteArray, remoteName);
        QFETCH(QByteArray, expected);
        QCOMPARE(SentCopies::copyName(kNow, ServerAccount{host, 4006, "u"}, remoteName), expected);
    }

    // A name of any length makes a name of at most 255 bytes, not cut inside a UTF-8
    // character.
    void longNameIsCut()
    {
        const QByteArray name = QByteArray("\xc3\xa9").repeated(300);
        const QByteArray copy = SentCopies::copyName(kNow, ServerAccount{QStringLiteral("h"), 1, {}}, name);
        QVERIFY(copy.size() <= 255);
        QVERIFY(copy.size() >= 250);
        QVERIFY(QString::fromUtf8(copy).toUtf8() == copy);
    }

    // Copies are private to the user; copies of the same second and name don't
    // replace each other; the folder is made with its parents, all 0700.
    void keepsPrivateCopies()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("state/quillbox/sent"));
        SentCopies copies(QFile::encodeName(folder), [] { return kNow; });
        const ServerAccount server{QStringLiteral("example.org"), 4006, "u"};
        int error = 0;
        const auto first = copies.keep(server, "notes.txt", "one\n", error);
        const auto second = copies.keep(server, "notes.txt", "two\n", error);
        QVERIFY(first && second);
        QCOMPARE(readFile(QFile::decodeName(*first)), QByteArray("one\n"));
        QCOMPARE(readFile(QFile::decodeName(*second)), QByteArray("two\n"));
        QVERIFY(second->endsWith("notes.txt-2"));
        QCOMPARE(permissionBits(QFile::decodeName(*first)), mode_t(0600));
        for (const QString &made :
             {QStringLiteral("state"), QStringLiteral("state/quillbox"), QStringLiteral("state/quillbox/sent")})
            QCOMPARE(permissionBits(dir.filePath(made)), mode_t(0700));
    }

    // An existing folder open to others is made private; a folder that is no folder
    // gives the error and no copy.
    void folderIsMadePrivate()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("sent"));
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(QFile::setPermissions(folder,
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::ExeOther));
        SentCopies copies(QFile::encodeName(folder), [] { return kNow; });
        int error = 0;
        QVERIFY(copies.keep(ServerAccount{}, "f", "x\n", error));
        QCOMPARE(permissionBits(folder), mode_t(0700));

        writeFile(dir.filePath(QStringLiteral("file")), "not a folder\n");
        SentCopies blocked(QFile::encodeName(dir.filePath(QStringLiteral("file"))), [] { return kNow; });
        QVERIFY(!blocked.keep(ServerAccount{}, "f", "x\n", error));
        QCOMPARE(error, ENOTDIR);
    }

    // Copies older than two weeks go; then the oldest ones while the rest is over the
    // size limit. The same on the pruning thread.
    void prunesByAgeThenSize_data()
    {
        QTest::addColumn<bool>("inBackground");
        QTest::newRow("here") << false;
        QTest::newRow("in the background") << true;
    }
    void prunesByAgeThenSize()
    {
        QFETCH(bool, inBackground);
        QTemporaryDir dir;
        const QString folder = dir.path();
        // Sparse files: their size counts, no disk is spent.
        constexpr qint64 kBig = 39 * 1000 * 1000;
        struct Copy {
            const char *name;
            qint64 size;
            qint64 ageDays;
        };
        const Copy made[] = {{"too-old", 2, 15},       {"two-weeks-less-a-day", 2, 13},
                             {"big-oldest", kBig, 10}, {"big-older", kBig, 9},
                             {"big-old", kBig, 8},     {"big-new", kBig, 7},
                             {"big-newer", kBig, 6},   {"big-newest", kBig, 5}};
        for (const Copy &copy : made) {
            const QString path = dir.filePath(QLatin1String(copy.name));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(copy.size));
            file.close();
            QVERIFY(setModified(path, kNow.addDays(-copy.ageDays)));
        }
        SentCopies copies(QFile::encodeName(folder), [] { return kNow; });
        if (inBackground) {
            copies.pruneInBackground();
            copies.pruneInBackground(); // while one runs: once more after it, no harm
            copies.waitForPrune();
        } else {
            copies.prune();
        }
        // Without the one past its age, 6 x 39 MB and 2 bytes are over 200 MB: the
        // oldest copies go until the rest fits, the small one first.
        QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
                 QStringList({"big-new", "big-newer", "big-newest", "big-old", "big-older"}));
    }

    // Keeping a copy lists nothing: a prune starts, off the caller's thread, only once
    // enough bytes were kept since the last one.
    void keepingPrunesOnlyAfterEnoughBytes()
    {
        QTemporaryDir dir;
        const QString old = dir.filePath(QStringLiteral("too-old"));
        writeFile(old, "x\n");
        QVERIFY(setModified(old, kNow.addDays(-15)));
        SentCopies copies(QFile::encodeName(dir.path()), [] { return kNow; });
        int error = 0;
        QVERIFY(copies.keep(ServerAccount{}, "small", "x\n", error));
        copies.waitForPrune();
        QVERIFY(QFile::exists(old));
        QVERIFY(copies.keep(ServerAccount{}, "large", QByteArray(SentCopies::kPruneAfterBytes, 'y'), error));
        copies.waitForPrune();
        QVERIFY(!QFile::exists(old));
    }
};

QTEST_GUILESS_MAIN(TestSentCopies)
#include "test_sent_copies.moc"
