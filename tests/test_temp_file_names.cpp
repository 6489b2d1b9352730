/*
 * Checks where temporary files go and how their names are handed out. The directory comes from the
 * environment, TEMP before TMPDIR before /tmp. A TempFileNamer then counts upwards, creates an
 * empty file under the first free name and returns its path, or nullopt when it can create none.
 * The tests look at the disk as well as at the returned names, because creating the file is what
 * claims the name.
 */
#include "session/temp_file_names.h"

#include "support/file_helpers.h"

#include <QtTest>

#include <sys/stat.h>

using qb::TempFileNamer;

namespace {

// The namer works with paths as bytes, while QTemporaryDir gives QString; expected names are
// converted the same way before they are compared.
QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

class TestTempFileNames : public QObject {
    Q_OBJECT
private slots:
    void temporaryDirectory_data()
    {
        QTest::addColumn<QByteArray>("temp");
        QTest::addColumn<QByteArray>("tmpdir");
        QTest::addColumn<QByteArray>("expected");
        // A null value means "unset".
        QTest::newRow("TEMP wins") << QByteArray("/t/temp") << QByteArray("/t/tmpdir") << QByteArray("/t/temp");
        QTest::newRow("TMPDIR when TEMP unset") << QByteArray() << QByteArray("/t/tmpdir") << QByteArray("/t/tmpdir");
        // QByteArray("") is empty but not null, so the variable is set to an empty value here,
        // unlike in the row above.
        QTest::newRow("TMPDIR when TEMP empty") << QByteArray("") << QByteArray("/t/tmpdir") << QByteArray("/t/tmpdir");
        QTest::newRow("neither") << QByteArray() << QByteArray() << QByteArray("/tmp");
        QTest::newRow("both empty") << QByteArray("") << QByteArray("") << QByteArray("/tmp");
        // Paths are bytes: one that is not UTF-8 comes back as it was.
        QTest::newRow("TEMP not UTF-8") << QByteArray("/t/te\xffmp") << QByteArray() << QByteArray("/t/te\xffmp");
    }
    void temporaryDirectory()
    {
        QFETCH(QByteArray, temp);
        QFETCH(QByteArray, tmpdir);
        QFETCH(QByteArray, expected);
        // qgetenv gives a null array for an unset variable, so passing the saved value to set()
        // later unsets it again.
        const QByteArray savedTemp = qgetenv("TEMP");
        const QByteArray savedTmpdir = qgetenv("TMPDIR");
        const auto set = [](const char *name, const QByteArray &value) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("TEMP", temp);
        set("TMPDIR", tmpdir);
        // The environment is put back right after the call and before the comparison: a failing
        // QCOMPARE returns at once and would leave the row's values to later tests.
        const QByteArray directory = qb::temporaryDirectory();
        set("TEMP", savedTemp);
        set("TMPDIR", savedTmpdir);
        QCOMPARE(directory, expected);
    }

    void namesCountUpAndFilesAreNewAndPrivate()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TempFileNamer namer(native(dir.path()));
        // Numbering starts at 1, and the first file is not removed, so the second call must move
        // on to 2.
        QCOMPARE(namer.createNext(), native(dir.path()) + "/TMP1.$$$");
        QCOMPARE(namer.createNext(), native(dir.path()) + "/TMP2.$$$");

        const QString path = dir.path() + "/TMP1.$$$";
        // The file is there already, and empty, though the test has written nothing: createNext
        // made it.
        QCOMPARE(readFile(path), QByteArray());
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
    }

    void takenNamesArePassedOverAndKept()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        writeFile(dir.filePath("TMP1.$$$"), "keep me");
        writeFile(dir.filePath("TMP3.$$$"), "me too");
        // A link planted under a name is passed over, never followed.
        writeFile(dir.filePath("target"), "target");
        QVERIFY(QFile::link(dir.filePath("target"), dir.filePath("TMP4.$$$")));
        // A link to nothing is the harder case: a check that follows links would call the name
        // free, and creating through it would make "nowhere".
        QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("TMP5.$$$")));

        TempFileNamer namer(native(dir.path()));
        // Name 1 is taken, so 2 comes first; after it 3 is a file and 4 and 5 are links, which
        // leaves 6.
        QCOMPARE(namer.createNext(), native(dir.filePath("TMP2.$$$")));
        QCOMPARE(namer.createNext(), native(dir.filePath("TMP6.$$$")));
        QCOMPARE(readFile(dir.filePath("TMP1.$$$")), QByteArray("keep me"));
        QCOMPARE(readFile(dir.filePath("TMP3.$$$")), QByteArray("me too"));
        QCOMPARE(readFile(dir.filePath("target")), QByteArray("target"));
        QVERIFY(!QFile::exists(dir.filePath("nowhere")));
    }

    // A directory that is missing and a path that is a plain file both end in nullopt, not in an
    // exception or a path that cannot be used.
    void unusableDirectoryGivesUpAtOnce()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TempFileNamer missing(native(dir.filePath("no-such-dir")));
        QCOMPARE(missing.createNext(), std::nullopt);

        writeFile(dir.filePath("plain-file"), "x");
        TempFileNamer notADirectory(native(dir.filePath("plain-file")));
        QCOMPARE(notADirectory.createNext(), std::nullopt);
    }

    // Fills all 65535 names: the next call gives up instead of looping, and once a
    // name is free again the counter wraps round to it.
    void allNamesTakenThenWrapsRound()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TempFileNamer namer(native(dir.path()));
        // The files stay in place, so each round must return exactly the next number up to the
        // highest.
        for (int n = 1; n <= TempFileNamer::kHighestNumber; ++n) {
            const auto path = namer.createNext();
            // A plain comparison instead of QCOMPARE lets the failure say which number went wrong;
            // value_or covers a nullopt.
            if (path != native(dir.filePath(TempFileNamer::fileName(n))))
                QFAIL(qPrintable(
                    QString("name %1 came out as %2").arg(n).arg(QFile::decodeName(path.value_or("nothing")))));
        }
        QCOMPARE(namer.createNext(), std::nullopt);

        // The counter has passed 65535 by now, so reaching 7 means starting again from the bottom
        // and stepping over 1 to 6, which are still taken.
        QVERIFY(QFile::remove(dir.filePath("TMP7.$$$")));
        QCOMPARE(namer.createNext(), native(dir.filePath("TMP7.$$$")));
    }
};

QTEST_GUILESS_MAIN(TestTempFileNames)
#include "test_temp_file_names.moc"
