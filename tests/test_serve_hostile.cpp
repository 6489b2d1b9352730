// quillbox-serve against what hostile clients, full disks and a live folder do to
// it: the real program on 127.0.0.1, its folder in a temporary directory.
#include "support/file_helpers.h"
#include "support/serve_process.h"

#include <QtTest>

#include <QDir>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kTimeout = 10'000;
const QByteArray kLogin = "alice correct horse\nPUSH\n";

QByteArray push(const QByteArray &name, const QByteArray &body)
{
    return "SENDING " + name + ' ' + QByteArray::number(body.count('\n')) + " x\n" + body;
}

QByteArray fileReturn(const QByteArray &name, const QByteArray &body)
{
    return "PUT " + name + ' ' + QByteArray::number(body.count('\n')) + '\n' + body;
}

} // namespace

class TestServeHostile : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_passwordFile;
    QString m_folder;

    QString file(const QString &name) const { return m_folder + "/" + name; }

    QStringList serveArguments() const
    {
        return {"serve", "--password-file", m_passwordFile, "--listen", "127.0.0.1", "--port", "0",
                "--folder", m_folder};
    }

    QStringList folderEntries() const
    {
        return QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_passwordFile = m_dir.filePath("passwd");
        QProcess passwd;
        passwd.start(serveProgram(), {"passwd", m_passwordFile});
        passwd.write("alice\ncorrect horse\n");
        passwd.closeWriteChannel();
        QVERIFY(passwd.waitForFinished(kTimeout));
        QCOMPARE(passwd.exitCode(), 0);
    }

    void init()
    {
        m_folder = m_dir.filePath(QStringLiteral("files-%1").arg(QTest::currentTestFunction()));
        QVERIFY(QDir().mkpath(m_folder));
        writeFile(file("a.txt"), "one\n");
    }

    // What a write cut short leaves behind is removed at the next start: only the
    // names the server makes, only regular files of its own user.
    void leftoversOfCutWritesAreRemovedAtStart()
    {
        writeFile(file(".qbs-Ab12Cd"), "a copy of a return\n");
        writeFile(file(".qbs-short"), "not a name the server makes\n");
        writeFile(file(".qbs-Ab12Cd7"), "nor this\n");
        writeFile(m_dir.filePath("target.txt"), "kept\n");
        QVERIFY(QFile::link(m_dir.filePath("target.txt"), file(".qbs-Link01")));
        QVERIFY(QDir().mkpath(file(".qbs-Dir001")));
        const bool root = geteuid() == 0;
        if (root) {
            writeFile(file(".qbs-Other1"), "another user's\n");
            QCOMPARE(::chown(QFile::encodeName(file(".qbs-Other1")).constData(), 65534, 65534), 0);
        }

        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        QVERIFY(server.log().contains("Removed .qbs-Ab12Cd (19 bytes) from " + QFile::encodeName(m_folder)
                                      + ", a temporary file left by a write that was cut short\n"));
        QCOMPARE(server.log().count("Removed "), 1);
        QStringList expected{".qbs-Ab12Cd7", ".qbs-Dir001", ".qbs-Link01", ".qbs-short", "a.txt"};
        if (root)
            expected.insert(3, ".qbs-Other1");
        QCOMPARE(folderEntries(), expected);
        QCOMPARE(readFile(m_dir.filePath("target.txt")), QByteArray("kept\n"));

        // None of them is served.
        RawClient client(server.port());
        client.socket.write(kLogin);
        QVERIFY(client.waitForReceived(push("a.txt", "one\n")));
        client.socket.write(fileReturn("a.txt", "one\n"));
        QVERIFY(server.waitForLog("Every file pushed on this connection is back"));
    }

    // A server killed while it stores returns leaves, at most, private copies of
    // them, and they are gone after the next start.
    void killedWhileStoringLeavesOnlyPrivateCopies()
    {
        const QByteArray body = QByteArray(60'000, 'k').append('\n');
        for (int round = 0; round < 8; ++round) {
            ServeProcess server;
            QVERIFY(server.start(serveArguments()));
            RawClient client(server.port());
            client.socket.write(kLogin);
            QVERIFY(server.waitForLog("Pushed a.txt"));
            client.socket.write(fileReturn("a.txt", body + QByteArray::number(round) + '\n'));
            QVERIFY(client.socket.waitForBytesWritten(kTimeout));
            QTest::qWait(round); // lands anywhere from before the read to after the rename
            ::kill(pid_t(server.pid()), SIGKILL);
            QVERIFY(server.process().waitForFinished(kTimeout));
            for (const QString &entry : folderEntries())
                if (entry.startsWith(".qbs-"))
                    QCOMPARE(permissionBits(file(entry)), mode_t(0600));
            const QByteArray contents = readFile(file("a.txt"));
            QVERIFY2(contents == "one\n" || contents.startsWith(body), contents.left(40).constData());
        }
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        QCOMPARE(folderEntries(), QStringList{"a.txt"});
    }

    // Conflict files and the server's temporary files are never served, whatever
    // else is in the folder.
    void conflictAndTemporaryFilesAreNeverServed()
    {
        writeFile(file("a.txt.conflict-20261216T051500Z-127.0.0.1-54321"), "an edit kept beside\n");
        writeFile(file("a.txt.conflict-20261216T051500Z-127.0.0.1-54321-2"), "another\n");
        writeFile(file("b.conflict-notes"), "a name of the owner's\n");
        writeFile(file(".qbs-x"), "being written\n");
        ServeProcess server;
        QVERIFY(server.start(serveArguments()));
        RawClient client(server.port());
        client.socket.write(kLogin);
        QVERIFY(client.waitForReceived(push("a.txt", "one\n")));
        client.socket.write(fileReturn("a.txt", "one\n"));
        const QByteArray all = push("a.txt", "one\n") + push("b.conflict-notes", "a name of the owner's\n");
        QVERIFY(client.waitForReceived(all));
        QVERIFY(server.waitForLog("Push request: 2 files to push"));
    }
};

QTEST_GUILESS_MAIN(TestServeHostile)
#include "test_serve_hostile.moc"
