// base's one way of writing a file whole, on real files in a temporary folder: what
// the new file gets, what a failure leaves, and a folder moved under a write.
#include "base/file_io.h"

#include "base/error_text.h"
#include "support/file_helpers.h"

#include <QtTest>

#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using qb::Result;
using qb::fileio::FileOwner;
using qb::fileio::NewFileRules;

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

struct stat statOf(const QString &path)
{
    struct stat info {};
    if (::lstat(native(path).constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestFileIo : public QObject {
    Q_OBJECT

private slots:
    // Mode and owner: the rules' when given, else those of the regular file replaced,
    // else 0600 and this process's.
    void whatTheNewFileGets_data()
    {
        QTest::addColumn<bool>("existing"); // over a file of 4321:4322, mode 0640
        QTest::addColumn<int>("mode");      // -1: none given
        QTest::addColumn<bool>("owner");    // 4321:4322 given
        QTest::addColumn<int>("expectedMode");
        QTest::addColumn<bool>("expectOwner"); // 4321:4322, else this process's

        QTest::newRow("new, nothing given") << false << -1 << false << 0600 << false;
        QTest::newRow("new, a mode") << false << 0644 << false << 0644 << false;
        QTest::newRow("over a file: its mode and owner") << true << -1 << false << 0640 << true;
        QTest::newRow("over a file: the mode given") << true << 0604 << false << 0604 << true;
        QTest::newRow("new, an owner") << false << 0640 << true << 0640 << true;
    }
    void whatTheNewFileGets()
    {
        QFETCH(bool, existing);
        QFETCH(int, mode);
        QFETCH(bool, owner);
        QFETCH(int, expectedMode);
        QFETCH(bool, expectOwner);
        const bool root = ::geteuid() == 0;
        if ((existing || owner) && !root)
            QSKIP("giving a file another owner takes root");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("notes.txt");
        if (existing) {
            writeFile(path, "old\n");
            QCOMPARE(::chown(native(path).constData(), 4321, 4322), 0);
            QCOMPARE(::chmod(native(path).constData(), 0640), 0);
        }
        NewFileRules rules;
        if (mode >= 0)
            rules.mode = mode_t(mode);
        if (owner)
            rules.owner = FileOwner{4321, 4322};
        const Result<> written =
            qb::fileio::replaceFile(native(path), rules, [](int fd) { return qb::fileio::writeAll(fd, "new\n"); });
        QVERIFY2(written, written.reason().constData());
        QCOMPARE(readFile(path), QByteArray("new\n"));
        const struct stat info = statOf(path);
        QCOMPARE(int(info.st_mode & 07777), expectedMode);
        QCOMPARE(info.st_uid, expectOwner ? uid_t(4321) : ::geteuid());
        QCOMPARE(info.st_gid, expectOwner ? gid_t(4322) : ::getegid());
        QCOMPARE(entriesOf(dir.path()), QStringList{"notes.txt"});
    }

    // A process that may not give the replaced file's owner (not root: a shared,
    // group-writable file of another user) still replaces it, as its own.
    void ownerThatCantBeGivenStaysTheWriters()
    {
        if (::geteuid() != 0)
            QSKIP("needs root, to write as another user");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QCOMPARE(::chmod(native(dir.path()).constData(), 0777), 0);
        const QString path = dir.filePath("shared.txt");
        writeFile(path, "old\n");
        QCOMPARE(::chmod(native(path).constData(), 0666), 0);

        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            ::_exit(qb::fileio::replaceFile(native(path), std::nullopt, "new\n") ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(readFile(path), QByteArray("new\n"));
        const struct stat info = statOf(path);
        QCOMPARE(info.st_uid, uid_t(65534));
        QCOMPARE(int(info.st_mode & 07777), 0666);
    }

    // A failed write leaves the file as it was and no temporary file; the failure
    // names the step and keeps the errno.
    void failureLeavesTheFileAsItWas()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("notes.txt");
        writeFile(path, "old\n");
        const Result<> written = qb::fileio::replaceFile(native(path), std::nullopt, [](int) {
            errno = ENOSPC;
            return false;
        });
        QVERIFY(!written);
        QCOMPARE(written.error(), ENOSPC);
        QCOMPARE(written.reason(), "can't write the temporary file: " + qb::errorText(ENOSPC));
        QCOMPARE(readFile(path), QByteArray("old\n"));
        QCOMPARE(entriesOf(dir.path()), QStringList{"notes.txt"});

        const Result<> nowhere = qb::fileio::replaceFile(native(dir.filePath("gone/notes.txt")), std::nullopt, "x\n");
        QCOMPARE(nowhere.error(), ENOENT);
        QCOMPARE(nowhere.reason(), "can't create a temporary file beside it: " + qb::errorText(ENOENT));
    }

    // createFile() never takes a name that is taken, by a file or by a link.
    void createNeverReplaces()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        writeFile(dir.filePath("taken"), "kept\n");
        QVERIFY(QFile::link("nowhere", dir.filePath("link")));
        for (const QString name : {"taken", "link"}) {
            const Result<> created = qb::fileio::createFile(native(dir.filePath(name)), 0600, "new\n");
            QCOMPARE(created.error(), EEXIST);
        }
        QCOMPARE(readFile(dir.filePath("taken")), QByteArray("kept\n"));
        QVERIFY(QFileInfo(dir.filePath("link")).isSymLink());
        QCOMPARE(entriesOf(dir.path()), (QStringList{"link", "taken"}));
    }

    // The folder is looked up once: moved away while the file is written, and a link
    // to another folder put in its place, the write still lands whole in the folder
    // it began in, and the other folder is not touched.
    void folderMovedWhileWritingIsNotFollowed()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath("served");
        const QString moved = dir.filePath("moved");
        const QString other = dir.filePath("other");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QDir().mkpath(other));
        writeFile(folder + "/notes.txt", "old\n");
        writeFile(other + "/notes.txt", "someone else's\n");

        const Result<> written = qb::fileio::replaceFile(native(folder + "/notes.txt"), std::nullopt, [&](int fd) {
            return ::rename(native(folder).constData(), native(moved).constData()) == 0
                && ::symlink(native(other).constData(), native(folder).constData()) == 0
                && qb::fileio::writeAll(fd, "new\n");
        });
        QVERIFY2(written, written.reason().constData());
        QCOMPARE(readFile(moved + "/notes.txt"), QByteArray("new\n"));
        QCOMPARE(entriesOf(moved), QStringList{"notes.txt"});
        QCOMPARE(readFile(other + "/notes.txt"), QByteArray("someone else's\n"));
        QCOMPARE(entriesOf(other), QStringList{"notes.txt"});
    }
};

QTEST_GUILESS_MAIN(TestFileIo)
#include "test_file_io.moc"
