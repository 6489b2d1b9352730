// Where received files are stored: new temporary files only, every write whole or not
// at all, and never into something that took the file's place. The faults are real
// ones: a folder moved away, a file size limit, a link or a FIFO put at the path.
#include "session/received_file_store.h"

#include "support/file_helpers.h"

#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using qb::ReceivedFileStore;

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Lets the store's next write look at the path again.
void waitForPathCheck()
{
    std::this_thread::sleep_for(ReceivedFileStore::kPathCheckInterval + std::chrono::milliseconds(10));
}

// Descriptors this process holds open.
qsizetype openDescriptors()
{
    return QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

} // namespace

class TestReceivedFileStore : public QObject {
    Q_OBJECT
private slots:
    // A server's name as a file name: what would hide or turn text around goes, and
    // bytes that are not UTF-8 (a name in another code page) stay as they are.
    void safeFileNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("safe");
        QTest::newRow("Latin-1 bytes kept") << QByteArray("r\xe9sum\xe9.txt") << QByteArray("r\xe9sum\xe9.txt");
        QTest::newRow("a sequence cut short kept") << QByteArray("a\xe2\x80") << QByteArray("a\xe2\x80");
        QTest::newRow("an overlong form is no character") << QByteArray("a\xc0\xaf") << QByteArray("a\xc0\xaf");
        QTest::newRow("left-to-right mark") << QByteArray("a\xe2\x80\x8e.txt") << QByteArray("a_.txt");
        QTest::newRow("only format characters") << QByteArray("\xe2\x80\xae\xe2\x80\xae") << QByteArray("__");
    }
    void safeFileNames()
    {
        QFETCH(QByteArray, name);
        QTEST(ReceivedFileStore::safeFileName(name), "safe");
    }

    // Files are TMP1.$$$, TMP2.$$$, ... mode 0600, and a name that is taken is passed
    // over, its file left as it is.
    void newFilesOnly()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath("TMP1.$$$"), "someone else's");
        ReceivedFileStore store(native(dir.path()));
        QVERIFY(store.start());
        QCOMPARE(store.path(), native(dir.filePath("TMP2.$$$")));
        QVERIFY(store.append("a\r\n"));
        QVERIFY(store.append("b"));
        store.finish();
        QCOMPARE(readFile(dir.filePath("TMP1.$$$")), QByteArray("someone else's"));
        QCOMPARE(readFile(dir.filePath("TMP2.$$$")), QByteArray("a\r\nb"));
        QCOMPARE(permissionBits(dir.filePath("TMP2.$$$")), mode_t(0600));
        QVERIFY(store.start());
        QCOMPARE(store.path(), native(dir.filePath("TMP3.$$$")));
    }

    // A temporary folder whose name is not UTF-8 is used by its bytes.
    void folderNameThatIsNotUtf8()
    {
        QTemporaryDir dir;
        const QByteArray folder = native(dir.path()) + "/t\xffmp";
        QCOMPARE(::mkdir(folder.constData(), 0700), 0);
        {
            ReceivedFileStore store(folder);
            QVERIFY(store.start());
            QCOMPARE(store.path(), folder + "/TMP1.$$$");
            QVERIFY(store.append("ab"));
        }
        const int fd = ::open((folder + "/TMP1.$$$").constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        char content[8] = {};
        const ssize_t size = ::read(fd, content, sizeof content);
        ::close(fd);
        QCOMPARE(QByteArray(content, size), QByteArray("ab"));
        // QTemporaryDir can't remove what it can't name.
        QCOMPARE(::unlink((folder + "/TMP1.$$$").constData()), 0);
        QCOMPARE(::rmdir(folder.constData()), 0);
    }

    // No file can be made: the store says so and holds none, and writes fail.
    void noFolder()
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath("missing");
        ReceivedFileStore store(native(missing));
        QVERIFY(!store.start());
        QCOMPARE(store.path(), QByteArray());
        QVERIFY(!store.append("b\r\n"));
        QVERIFY(!QFileInfo::exists(missing));
    }

    // The file can't be opened for a write (its folder moved away): the write fails,
    // and nothing lands anywhere. Once the folder is back, writes go on.
    void folderMovedAway()
    {
        QTemporaryDir dir;
        const QString spool = dir.filePath("spool");
        QVERIFY(QDir().mkdir(spool));
        ReceivedFileStore store(native(spool));
        QVERIFY(store.start());
        QVERIFY(store.append("a\r\n"));
        QVERIFY(QDir().rename(spool, dir.filePath("away")));
        waitForPathCheck();
        QVERIFY(!store.append("b\r\n"));
        QVERIFY(!QFileInfo::exists(spool));
        QCOMPARE(readFile(dir.filePath("away/TMP1.$$$")), QByteArray("a\r\n"));

        QVERIFY(QDir().rename(dir.filePath("away"), spool));
        QVERIFY(store.append("c"));
        QCOMPARE(readFile(spool + "/TMP1.$$$"), QByteArray("a\r\nc"));
    }

    // A write that fails half-way (here: the process may write no further than a
    // small file size) leaves none of its bytes in the file.
    void failedWriteLeavesNoPartOfIt()
    {
        QTemporaryDir dir;
        ReceivedFileStore store(native(dir.path()));
        QVERIFY(store.start());
        QVERIFY(store.append("a\r\n"));

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 8;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool written = store.append("bbbbbbbbbb\r\n");
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);

        QVERIFY(!written);
        QCOMPARE(readFile(QFile::decodeName(store.path())), QByteArray("a\r\n"));
        QVERIFY(store.append("c"));
        QCOMPARE(readFile(QFile::decodeName(store.path())), QByteArray("a\r\nc"));
    }

    // A file that vanished between writes is made again, but never through a link
    // that someone put in its place, nor into a FIFO (whose open would block).
    void somethingElseAtThePath_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("a link") << "link";
        QTest::newRow("a FIFO") << "fifo";
    }
    void somethingElseAtThePath()
    {
        QFETCH(QString, planted);
        QTemporaryDir dir;
        ReceivedFileStore store(native(dir.path()));
        QVERIFY(store.start());
        QVERIFY(store.append("a\r\n"));
        const QString path = QFile::decodeName(store.path());
        QVERIFY(QFile::remove(path));
        writeFile(dir.filePath("victim"), "victim");
        if (planted == "link")
            QVERIFY(QFile::link(dir.filePath("victim"), path));
        else
            QCOMPARE(::mkfifo(store.path().constData(), 0600), 0);
        waitForPathCheck();

        QVERIFY(!store.append("b\r\n"));
        QCOMPARE(readFile(dir.filePath("victim")), QByteArray("victim"));

        QVERIFY(QFile::remove(path));
        QVERIFY(store.append("b\r\n"));
        QCOMPARE(readFile(path), QByteArray("b\r\n"));
    }

    // The file stays open between writes, but only while its path still names it:
    // writes after the next check of the path (when the interval has passed, or the
    // bytes since the last check reach their bound) never go into a file that was
    // moved away.
    void fileMovedAwayIsNotWrittenTo_data()
    {
        QTest::addColumn<bool>("bulk");
        QTest::newRow("after the interval") << false;
        QTest::newRow("after the bytes' bound") << true;
    }
    void fileMovedAwayIsNotWrittenTo()
    {
        QFETCH(bool, bulk);
        QTemporaryDir dir;
        ReceivedFileStore store(native(dir.path()));
        QVERIFY(store.start());
        QVERIFY(store.append("a\n"));
        const QString path = QFile::decodeName(store.path());
        QVERIFY(QFile::rename(path, dir.filePath("moved")));
        const QByteArray bound(ReceivedFileStore::kPathCheckBytes, 'x');
        if (bulk)
            QVERIFY(store.append(bound)); // in the moved file, unless the interval passed
        else
            waitForPathCheck();

        QVERIFY(store.append("b\n"));
        QVERIFY(readFile(dir.filePath("moved")).startsWith("a\n"));
        QVERIFY(readFile(path).endsWith("b\n"));
        QVERIFY(!readFile(dir.filePath("moved")).contains('b'));
    }

    // The finished file's fingerprint is made as it is written, and is the one that
    // reading it back gives; it is not told when something else took the file's place
    // or wrote to it meanwhile, since the bytes hashed are then not what it holds.
    void fingerprintAsWritten_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<qsizetype>("firstWrite");
        QTest::addColumn<bool>("known");
        QTest::newRow("nothing") << QString() << qsizetype(5000) << true;
        // Longer than a return holds: size and time only, no hash of the bytes.
        QTest::newRow("nothing, a long file") << QString() << qsizetype(70000) << true;
        QTest::newRow("an empty file") << "no bytes" << qsizetype(0) << true;
        QTest::newRow("replaced between writes") << "replaced" << qsizetype(5000) << false;
        QTest::newRow("another writer added to it") << "appended" << qsizetype(5000) << false;
    }
    void fingerprintAsWritten()
    {
        QFETCH(QString, meanwhile);
        QFETCH(qsizetype, firstWrite);
        QFETCH(bool, known);
        QTemporaryDir dir;
        ReceivedFileStore store(native(dir.path()));
        QVERIFY(store.start());
        const QString path = QFile::decodeName(store.path());
        if (meanwhile != "no bytes") {
            QVERIFY(store.append(QByteArray(firstWrite, 'a') + '\n'));
            if (meanwhile == "replaced") {
                QVERIFY(QFile::remove(path));
                writeFile(path, "xyz\n");
                waitForPathCheck();
            } else if (meanwhile == "appended") {
                QFile other(path);
                QVERIFY(other.open(QIODevice::Append));
                other.write("more\n");
            }
            QVERIFY(store.append("b\nc\n"));
        }
        store.finish();
        QCOMPARE(store.fingerprint().has_value(), known);
        if (known) {
            QCOMPARE(store.fingerprint(), qb::readFingerprint(store.path()));
            QCOMPARE(store.fingerprint()->contentHash.has_value(), store.fingerprint()->size <= qb::kMaxHashedBytes);
        }
        // A new file starts a new fingerprint.
        QVERIFY(store.start());
        store.finish();
        QCOMPARE(store.fingerprint(), qb::readFingerprint(store.path()));
    }

    // The file is held open only until it is finished, replaced or the store goes.
    void descriptorIsClosed_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("finished") << "finish";
        QTest::newRow("replaced by a new file") << "start";
        QTest::newRow("replaced by a file that can't be made") << "failed start";
        QTest::newRow("store destroyed") << "destroy";
    }
    void descriptorIsClosed()
    {
        QFETCH(QString, end);
        QTemporaryDir dir;
        const QString spool = dir.filePath("spool");
        QVERIFY(QDir().mkdir(spool));
        const qsizetype before = openDescriptors();
        {
            ReceivedFileStore store(native(spool));
            QVERIFY(store.start());
            QVERIFY(store.append("a\r\n"));
            QCOMPARE(openDescriptors(), before + 1);
            if (end == "finish") {
                store.finish();
            } else if (end == "start") {
                QVERIFY(store.start());
                QVERIFY(store.append("b"));
                store.finish();
            } else if (end == "failed start") {
                QVERIFY(QDir().rename(spool, dir.filePath("away")));
                QVERIFY(!store.start());
            }
            if (end != "destroy")
                QCOMPARE(openDescriptors(), before);
        }
        QCOMPARE(openDescriptors(), before);
    }
};

QTEST_GUILESS_MAIN(TestReceivedFileStore)
#include "test_received_file_store.moc"
