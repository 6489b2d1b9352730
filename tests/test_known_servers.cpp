// The file of trusted TLS servers: what is remembered for which host and port, the
// trust rule, and a file written whole and private that keeps every other line.
#include "session/known_servers.h"

#include "support/file_helpers.h"

#include <QtTest>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>

using qb::KnownServers;
using qb::ServerTrust;

namespace {

// Both values are upper case, so kOne.toLower() differs from kOne byte for byte and matches only
// if letter case is ignored.
const QByteArray kOne = QByteArray(95, 'A');
const QByteArray kTwo = QByteArray(95, 'B');

} // namespace

class TestKnownServers : public QObject {
    Q_OBJECT

private:
    // One folder serves the whole run, so slots that use it pick different file names to stay
    // independent.
    QTemporaryDir m_dir;

private slots:
    void trustRule_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("fingerprint");
        QTest::addColumn<bool>("trustedByCa");
        QTest::addColumn<ServerTrust>("trust");
        // The file remembers kOne for this server, so kTwo alone would give Changed; the CA's word
        // has to win over the file.
        QTest::newRow("CA vouches") << "files.example" << 4006 << kTwo << true << ServerTrust::TrustedByCa;
        QTest::newRow("remembered") << "files.example" << 4006 << kOne << false << ServerTrust::Remembered;
        QTest::newRow("host in other case") << "FILES.Example" << 4006 << kOne << false << ServerTrust::Remembered;
        QTest::newRow("lower-case fingerprint")
            << "files.example" << 4006 << kOne.toLower() << false << ServerTrust::Remembered;
        QTest::newRow("changed") << "files.example" << 4006 << kTwo << false << ServerTrust::Changed;
        // The key is host and port together: a fingerprint remembered for 4006 says nothing about
        // 4007.
        QTest::newRow("other port") << "files.example" << 4007 << kOne << false << ServerTrust::Unknown;
        // The remembered host is a prefix of this one, so a lookup that compared only the start of
        // the line would wrongly match.
        QTest::newRow("other host") << "files.example.org" << 4006 << kOne << false << ServerTrust::Unknown;
        QTest::newRow("host with a blank") << "files example" << 4006 << kOne << false << ServerTrust::Unknown;
    }
    void trustRule()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QByteArray, fingerprint);
        QFETCH(bool, trustedByCa);
        const QString path = m_dir.filePath("rule");
        // The good entry sits between a comment and a malformed line, so neither may stop the
        // search.
        writeFile(path, "# comment 1 2\nfiles.example 4006 " + kOne + "\nbroken line\n");
        QTEST(KnownServers(path).trustFor(host, quint16(port), fingerprint, trustedByCa), "trust");
    }

    // A file that is there but can't be read may remember this very server: it
    // trusts no one, and is left as it is. Only a file that isn't there knows no one.
    void unreadableFileTrustsNoOne_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<ServerTrust>("trust");
        QTest::newRow("absent") << "absent" << ServerTrust::Unknown;
        QTest::newRow("a folder") << "folder" << ServerTrust::Unreadable;
        QTest::newRow("over the size limit") << "big" << ServerTrust::Unreadable;
        // Here "plain" is a regular file, so the path can't be opened, yet this must not count as
        // merely absent.
        QTest::newRow("under a file") << "plain/known_servers" << ServerTrust::Unreadable;
    }
    void unreadableFileTrustsNoOne()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        writeFile(dir.filePath("plain"), "a.example 1 " + kOne + '\n');
        // The valid entry comes first and the padding takes the file past the limit. A reader that
        // stopped at the limit would find kOne and answer Changed instead of Unreadable.
        writeFile(dir.filePath("big"),
                  "a.example 1 " + kOne + '\n' + QByteArray(KnownServers::kMaxFileBytes, '#') + '\n');
        const qint64 bigSize = QFileInfo(dir.filePath("big")).size();
        const KnownServers known(dir.filePath(name));
        QTEST(known.trustFor("a.example", 1, kTwo, false), "trust");
        QCOMPARE(known.trustFor("a.example", 1, kTwo, true), ServerTrust::TrustedByCa);
        QCOMPARE(known.fingerprintOf("a.example", 1), std::nullopt);
        // The absent file is left out because remembering there succeeds by creating it.
        if (name != "absent") {
            // A value returned by remember() is the error message; nullopt means success.
            QVERIFY(known.remember("a.example", 1, kTwo).has_value());
            QCOMPARE(QFileInfo(dir.filePath("big")).size(), bigSize);
            QVERIFY(QFileInfo(dir.filePath("folder")).isDir());
        }
    }

    // Remembering replaces the host and port's line, keeps all others, and writes
    // the file (and its missing folders) for the user alone.
    void rememberKeepsOtherLines()
    {
        const QString path = m_dir.filePath("config/quillbox/known_servers");
        const KnownServers known(path);
        QCOMPARE(known.fingerprintOf("a.example", 1), std::nullopt);
        // Host and fingerprint are given in the wrong case on purpose: the line is written with a
        // lower-case host and an upper-case fingerprint.
        QCOMPARE(known.remember("A.example", 1, kOne.toLower()), std::nullopt);
        QCOMPARE(readFile(path), "a.example 1 " + kOne + '\n');
        struct stat info {};
        QCOMPARE(stat(QFile::encodeName(path).constData(), &info), 0);
        // The mask drops the file type bits that st_mode also carries.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QCOMPARE(stat(QFile::encodeName(m_dir.filePath("config/quillbox")).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));

        // The file changes behind the existing object, so remember() must work from the present
        // contents, not from what it saw earlier.
        writeFile(path, "# mine\n" + readFile(path) + "b.example 1 " + kOne + "\nodd\n");
        QCOMPARE(known.remember("a.example", 1, kTwo), std::nullopt);
        QCOMPARE(known.remember("a.example", 2, kOne), std::nullopt);
        // A replaced entry moves to the end: a.example 1 stood before b.example and now follows
        // "odd". Port 2 then gets its own line and leaves port 1 alone.
        QCOMPARE(readFile(path),
                 "# mine\nb.example 1 " + kOne + "\nodd\na.example 1 " + kTwo + "\na.example 2 " + kOne + '\n');
        QCOMPARE(known.fingerprintOf("a.example", 1), kTwo);
    }

    // Instances that remember new servers at the same moment lose none of them: each
    // read-change-replace of the file waits for the others (a lock file beside it).
    void concurrentRemembersKeepEveryLine()
    {
        constexpr int kInstances = 6;
        constexpr int kRounds = 15;
        QTemporaryDir dir;
        const QString path = dir.filePath("config/quillbox/known_servers");
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<int> ready{0};
            std::vector<std::thread> instances;
            std::vector<std::optional<QString>> failures(kInstances);
            for (int i = 0; i < kInstances; ++i) {
                instances.emplace_back([&, i] {
                    ++ready;
                    while (ready.load() < kInstances)
                        std::this_thread::yield();
                    failures[std::size_t(i)] =
                        KnownServers(path).remember(QStringLiteral("host%1.example").arg(i), quint16(round + 1), kOne);
                });
            }
            for (std::thread &instance : instances)
                instance.join();
            for (const std::optional<QString> &failure : failures)
                QCOMPARE(failure, std::nullopt);
            for (int i = 0; i < kInstances; ++i)
                QVERIFY2(KnownServers(path).fingerprintOf(QStringLiteral("host%1.example").arg(i), quint16(round + 1)),
                         qPrintable(QStringLiteral("round %1 lost host%2.example").arg(round).arg(i)));
        }
        QCOMPARE(readFile(path).count('\n'), kInstances * kRounds);
        // Only the lock file goes beside it, private too.
        QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"known_servers", "known_servers.lock"}));
        struct stat info {};
        QCOMPARE(stat(QFile::encodeName(path + ".lock").constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
    }

    // A host that begins with "#" would stand at the start of its line, which the
    // file reads as a comment: it is refused with a reason, and the file does not
    // grow at every connection.
    void hostThatWouldReadAsACommentIsRefused()
    {
        const QString path = m_dir.filePath("hash");
        writeFile(path, "# mine\n");
        const KnownServers known(path);
        for (int i = 0; i < 2; ++i)
            QCOMPARE(known.remember("#files.example", 4006, kOne),
                     QStringLiteral("a host name that is empty, holds blanks or control characters, or begins with # "
                                    "can't be remembered"));
        QCOMPARE(readFile(path), QByteArray("# mine\n"));
        QCOMPARE(known.trustFor("#files.example", 4006, kOne, false), ServerTrust::Unknown);
        QCOMPARE(known.remember("files.example#1", 4006, kOne), std::nullopt);
        QCOMPARE(known.fingerprintOf("files.example#1", 4006), kOne);
    }

    // What can't be remembered is said, and nothing is lost.
    void rememberRefuses()
    {
        QCOMPARE(KnownServers(QString()).remember("a.example", 1, kOne), QStringLiteral("no file is set for them"));
        const QString path = m_dir.filePath("big");
        // One byte over the limit is the smallest size that must be refused.
        const QByteArray big(KnownServers::kMaxFileBytes + 1, '#');
        writeFile(path, big);
        QVERIFY(KnownServers(path).remember("a.example", 1, kOne).has_value());
        QCOMPARE(readFile(path).size(), big.size());
        QVERIFY(KnownServers(path).remember("a example", 1, kOne).has_value());
    }
};

QTEST_GUILESS_MAIN(TestKnownServers)
#include "test_known_servers.moc"
