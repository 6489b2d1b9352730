// The outbox through the client session, with real servers on the loopback interface
// and shell scripts as editors: an edit that can't reach its server when its editor
// ends waits in the outbox and goes out right after the log-in of the next connection
// of its account, and leaves the outbox only once the server's TCP has all of it. What
// an earlier run of Quillbox left (a Quit or a crash while editing) is found at the
// start.
#include "support/editor_scripts.h"
#include "support/file_helpers.h"
#include "support/loopback_server.h"
#include "support/wait_until.h"

#include "accounts/account.h"
#include "platform/error_guard.h"
#include "session/client_session.h"
#include "session/editor_run.h"
#include "session/outbox_record.h"
#include "session/temp_file_names.h"
#include "session/waiting_edits.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <optional>

namespace {

constexpr int kTimeoutMs = 30000;
const QString kPushing = QStringLiteral("Pushing file back.");
// Every time the outbox keeps is this one, 14:02 UTC (the tests run in UTC).
const QDateTime kNow(QDate(2026, 12, 16), QTime(14, 2), Qt::UTC);
// A Quillbox that is not running: the holder of what an earlier run left.
const qb::ProcessIdentity kEarlierRun{"a-boot-long-gone", 1, 1};

QString waitsLine(const QString &name, const QString &reason, const QString &account, const QString &path)
{
    return QStringLiteral("The edited file %1 was not sent (%2); it will be sent on the next connection of %3, and "
                          "waits in %4")
        .arg(name, reason, account, path);
}

// A session with an outbox in its folder, a loopback server and editor scripts.
// Nothing lands outside the fixture's folder.
class OutboxTrip {
public:
    explicit OutboxTrip(const qb::ProcessIdentity &self = qb::ownProcessIdentity())
        : editors(dir.path())
    {
        QDir(dir.path()).mkpath(QStringLiteral("temp"));
        m_previousSink = qb::setErrorSink([this](const QString &text) { errors << text; });
        start(self);
    }
    ~OutboxTrip()
    {
        editors.releaseAllAndWait();
        session.reset();
        qb::setErrorSink(m_previousSink);
    }
    OutboxTrip(const OutboxTrip &) = delete;
    OutboxTrip &operator=(const OutboxTrip &) = delete;

    // A new session on the same folders, as a new run of Quillbox would be.
    void start(const qb::ProcessIdentity &self = qb::ownProcessIdentity())
    {
        session.reset();
        session = std::make_unique<qb::ClientSession>(QFile::encodeName(dir.filePath(QStringLiteral("temp"))),
                                                      [this] { return account; });
        QObject::connect(session.get(), &qb::ClientSession::logLine, [this](const QString &line) { log << line; });
        session->edits().useOutbox(
            QFile::encodeName(outbox()), [] { return kNow; }, self);
    }

    QString outbox() const { return dir.filePath(QStringLiteral("state/quillbox/outbox")); }
    QString tempFile(int number) const
    {
        return dir.filePath(QStringLiteral("temp/") + QString(qb::TempFileNamer::fileName(number)));
    }
    qb::WaitingEdits &waiting() const { return *session->edits().waitingEdits(); }
    // The files in the outbox folder, its lock aside.
    QStringList outboxFiles() const
    {
        QStringList files = QDir(outbox()).entryList(QDir::Files | QDir::Hidden);
        files.removeAll(QStringLiteral(".lock"));
        return files;
    }

    // Selects the account of `server` (user "u", the given editor) and connects.
    bool connectTo(LoopbackServer &server, const QString &editor, const QString &user = QStringLiteral("u"))
    {
        account = qb::Account{"127.0.0.1", server.portText().toUtf8(), user.toUtf8(), "p", QFile::encodeName(editor)};
        const int before = server.connections();
        qb::runGuarded([this] { session->connectSelected(); });
        return waitUntil([&] { return server.connections() > before; }, kTimeoutMs) && server.waitForLogin(kTimeoutMs);
    }
    void disconnect()
    {
        qb::runGuarded([this] { session->disconnect(); });
    }
    static QString accountOf(const LoopbackServer &server, const QString &user = QStringLiteral("u"))
    {
        return QStringLiteral("%1@127.0.0.1:%2").arg(user).arg(server.port());
    }

    QTemporaryDir dir;
    EditorScripts editors;
    QStringList log;
    QStringList errors;
    std::optional<qb::Account> account;
    std::unique_ptr<qb::ClientSession> session;

private:
    qb::ErrorSink m_previousSink;
};

} // namespace

class TestOutbox : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qputenv("PATH", "/usr/bin:/bin");
        qputenv("LC_ALL", "C");
        qputenv("TZ", "UTC");
    }

    // Disconnect while the editor is open: a line says its edit is not lost; the
    // edit waits in the outbox (the temporary file goes), and the next connection of
    // the account sends it right after its push request. Once the server's TCP has
    // it, it leaves the outbox.
    void editAfterDisconnectGoesOutOnTheNextConnection()
    {
        OutboxTrip trip;
        LoopbackServer server;
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        server.send("SENDING note3.txt 1 x\nhello\n");
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        trip.disconnect();
        const QString account = OutboxTrip::accountOf(server);
        QCOMPARE(trip.log.last(),
                 "Still open in an editor: note3.txt; its edit will be sent on the next connection of " + account
                     + ".");

        trip.editors.release(1);
        QVERIFY(waitUntil([&] { return !trip.waiting().edits().empty(); }, kTimeoutMs));
        QVERIFY(editorsEnded());
        const qb::WaitingEdits::Edit edit = trip.waiting().edits().front();
        QCOMPARE(edit.record.reason, qb::WaitReason::NotConnected);
        const QString kept = QFile::decodeName(trip.waiting().editPath(edit.id));
        QCOMPARE(trip.log.mid(trip.log.size() - 2),
                 QStringList({kPushing, waitsLine("note3.txt", "not connected", account, kept)}));
        QVERIFY(!QFile::exists(trip.tempFile(1)));
        QCOMPARE(permissionBits(kept), mode_t(0600));
        QCOMPARE(permissionBits(trip.outbox()), mode_t(0700));

        trip.log.clear();
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        QVERIFY(server.waitForReturned("PUT note3.txt 2\nhello\nadded\n"));
        QCOMPARE(trip.log.last(), QStringLiteral("Sending the edit of note3.txt kept since 14:02."));
        QVERIFY(waitUntil([&] { return trip.waiting().edits().empty(); }, kTimeoutMs));
        QCOMPARE(trip.outboxFiles(), QStringList());
        QVERIFY(trip.errors.isEmpty());
    }

    // An edit that ends while the connection is to another account waits for its
    // own: it is not sent there, nor on the next connection to the other one.
    void editWaitsForItsOwnAccount()
    {
        OutboxTrip trip;
        LoopbackServer own;
        LoopbackServer other;
        QVERIFY(trip.connectTo(own, trip.editors.waits()));
        own.send("SENDING mine.txt 1 x\nmine\n");
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        trip.disconnect();
        QVERIFY(trip.connectTo(other, trip.editors.waits()));
        trip.editors.release(1);
        QVERIFY(waitUntil([&] { return !trip.waiting().edits().empty(); }, kTimeoutMs));
        QCOMPARE(trip.waiting().edits().front().record.reason, qb::WaitReason::OtherAccount);
        trip.disconnect();
        QVERIFY(trip.connectTo(other, trip.editors.waits()));
        QTest::qWait(100);
        QCOMPARE(other.returned(), QByteArray());

        trip.disconnect();
        QVERIFY(trip.connectTo(own, trip.editors.waits()));
        QVERIFY(own.waitForReturned("PUT mine.txt 2\nmine\nadded\n"));
        QVERIFY(waitUntil([&] { return trip.waiting().edits().empty(); }, kTimeoutMs));
    }

    // The usual round trip leaves nothing behind: the edit goes out at once, and the
    // outbox is empty again once the server's TCP has it. The log is as without one.
    void editSentAtOnceLeavesNothingBehind()
    {
        OutboxTrip trip;
        LoopbackServer server;
        QVERIFY(trip.connectTo(server, trip.editors.appends()));
        server.send("SENDING a.txt 1 x\nA\n");
        QVERIFY(server.waitForReturned("PUT a.txt 2\nA\nadded\n"));
        QVERIFY(editorsEnded());
        QVERIFY(waitUntil([&] { return trip.waiting().edits().empty(); }, kTimeoutMs));
        QCOMPARE(trip.outboxFiles(), QStringList());
        QVERIFY(QDir(trip.dir.filePath("temp")).isEmpty());
        QCOMPARE(trip.log.mid(3), QStringList({"Ready to receive file", "File received.", kPushing}));
    }

    // An edit written into a connection whose server has not taken all of it when the
    // connection dies stays in the outbox and goes out again on the next one.
    void unacknowledgedEditIsSentAgain()
    {
        OutboxTrip trip;
        LoopbackServer server;
        server.limitReceiveBuffer(4096);
        const QByteArray line(40000, 'y');
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        server.send("SENDING big.txt 1 x\n" + line + '\n');
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        server.pauseReading();
        trip.editors.release(1);
        QVERIFY(waitUntil([&] { return trip.log.contains(kPushing); }, kTimeoutMs));
        QTest::qWait(200); // time enough to be acknowledged, were it read
        QCOMPARE(trip.waiting().edits().size(), size_t(1));
        QVERIFY(trip.waiting().edits().front().sentOn != 0);

        server.reset();
        const QString again = QStringLiteral("The edit of big.txt went out, but the connection ended before the server "
                                             "had all of it; it will be sent again on the next connection of ")
            + OutboxTrip::accountOf(server) + ".";
        QVERIFY(waitUntil([&] { return trip.log.contains(again); }, kTimeoutMs));
        QCOMPARE(trip.waiting().edits().front().record.reason, qb::WaitReason::NotAcknowledged);
        trip.disconnect();
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        QVERIFY(server.waitForReturned("PUT big.txt 2\n" + line + "\nadded\n"));
        QVERIFY(waitUntil([&] { return trip.waiting().edits().empty(); }, kTimeoutMs));
        QCOMPARE(trip.errors.size(), 1); // the reset's box, once
    }

    // An edit made too long for a file return waits with that reason and is never
    // offered to a connection.
    void tooLongEditWaitsAndIsNeverSent()
    {
        OutboxTrip trip;
        LoopbackServer server;
        const QString grows = trip.editors.script("bin/grows",
                                                  "head -c 70000 /dev/zero | tr '\\0' z > \"$1\"\n"
                                                  "echo >> \"$1\"\n");
        QVERIFY(trip.connectTo(server, grows));
        server.send("SENDING long.txt 1 x\nshort\n");
        QVERIFY(waitUntil([&] { return !trip.waiting().edits().empty(); }, kTimeoutMs));
        QVERIFY(editorsEnded());
        const qb::WaitingEdits::Edit edit = trip.waiting().edits().front();
        QCOMPARE(edit.record.reason, qb::WaitReason::TooLong);
        QCOMPARE(trip.log.last(),
                 QStringLiteral("The edited file long.txt can't be sent (its return would be 70001 bytes, its final LF "
                                "included, more than the 65535 a return can hold); Waiting edits keeps it until it is "
                                "saved elsewhere or discarded, in ")
                     + QFile::decodeName(trip.waiting().editPath(edit.id)));
        trip.disconnect();
        QVERIFY(trip.connectTo(server, grows));
        QTest::qWait(100);
        QCOMPARE(server.returned(), QByteArray());
        QVERIFY(!trip.waiting().canSendNow(edit.id));
        QCOMPARE(trip.waiting().edits().size(), size_t(1));
    }

    // A file too long to go back that its editor left as it came holds no edit: it is
    // not copied into the outbox, where it would stay for good, but kept where it is
    // with the line it has without an outbox. (An editor that returns at once, or
    // can't start, would otherwise have every such push of a server's cost its size
    // twice on disk, copied on the window thread.)
    void unchangedTooLongFileIsNotCopiedIntoTheOutbox_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::newRow("returns at once") << "leaves";
        QTest::newRow("ends later, file unchanged") << "sleeps";
    }
    void unchangedTooLongFileIsNotCopiedIntoTheOutbox()
    {
        QFETCH(QString, editor);
        OutboxTrip trip;
        LoopbackServer server;
        QVERIFY(trip.connectTo(
            server, editor == "leaves" ? trip.editors.leavesAsIs() : trip.editors.script("bin/sleeps", "sleep 1.2\n")));
        server.send("SENDING long.txt 1 x\n" + QByteArray(70000, 'z') + '\n');
        const QString kept = QStringLiteral("The edited file long.txt was not sent (its return would be 70001 bytes, "
                                            "its final LF included, more than the 65535 a return can hold); it is "
                                            "kept in '%1'")
                                 .arg(trip.tempFile(1));
        QVERIFY2(waitUntil([&] { return trip.log.contains(kept); }, kTimeoutMs), qPrintable(trip.log.join('\n')));
        QVERIFY(editorsEnded());
        QCOMPARE(trip.log.last(), kept);
        QVERIFY(trip.waiting().edits().empty());
        QCOMPARE(trip.outboxFiles(), QStringList());
        QCOMPARE(readFile(trip.tempFile(1)), QByteArray(70000, 'z') + '\n');
    }

    // Two edits of the same file both go out, the one kept first first.
    void twoEditsOfOneFileGoOldestFirst()
    {
        OutboxTrip trip;
        LoopbackServer server;
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        server.send("SENDING same.txt 1 x\none\n");
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        server.send("SENDING same.txt 1 x\ntwo\n");
        QVERIFY(waitUntil([&] { return trip.editors.process(2) != 0; }, kTimeoutMs));
        trip.disconnect();
        trip.editors.release(2);
        QVERIFY(waitUntil([&] { return trip.waiting().edits().size() == 1; }, kTimeoutMs));
        trip.editors.release(1);
        QVERIFY(waitUntil([&] { return trip.waiting().edits().size() == 2; }, kTimeoutMs));
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        QVERIFY2(server.waitForReturned("PUT same.txt 2\ntwo\nadded\nPUT same.txt 2\none\nadded\n"),
                 server.returned().constData());
    }

    // An outbox that can't be written (here a file stands where its folder would be)
    // takes nothing: the edit stays in the temporary folder, and the lines say so.
    void outboxThatCanNotBeWrittenKeepsTheEditWhereItIs()
    {
        OutboxTrip trip;
        QVERIFY(QDir().mkpath(trip.dir.filePath("state/quillbox")));
        writeFile(trip.outbox(), "a file where the folder would be\n");
        LoopbackServer server;
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        server.send("SENDING full.txt 1 x\nkeep me\n");
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        trip.disconnect();
        trip.editors.release(1);
        QVERIFY(editorsEnded());
        QVERIFY(waitUntil([&] { return trip.log.last().startsWith("The edited file full.txt could not"); }));
        const QString reason = QString::fromLocal8Bit(std::strerror(ENOTDIR));
        QVERIFY(
            trip.log.contains(QStringLiteral("The file full.txt could not be recorded in the outbox %1 (%2): should "
                                             "Quillbox end before its editor does, its edit will not be found at "
                                             "the next start")
                                  .arg(trip.outbox(), reason)));
        QCOMPARE(trip.log.last(),
                 QStringLiteral("The edited file full.txt could not be put in the outbox %1 (%2); it "
                                "is kept in '%3'")
                     .arg(trip.outbox(), reason, trip.tempFile(1)));
        QCOMPARE(readFile(trip.tempFile(1)), QByteArray("keep me\nadded\n"));
    }

    // What an earlier run left with an editor (it quit, or crashed): an edit whose
    // editor has ended with the file changed is found at the start and goes out on
    // the next connection; one whose editor still runs is watched until it ends; a
    // file its editor left unchanged is cleaned up without a word.
    void whatAnEarlierRunLeftIsFound_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::newRow("edited, editor ended") << "ended";
        QTest::newRow("editor still running") << "running";
        QTest::newRow("left unchanged") << "unchanged";
    }
    void whatAnEarlierRunLeftIsFound()
    {
        QFETCH(QString, editor);
        OutboxTrip trip(kEarlierRun);
        LoopbackServer server;
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        server.send("SENDING left.txt 1 x\nleft\n");
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        // The editor is on record before the earlier run ends.
        QVERIFY(waitUntil([&] {
            const QStringList files = trip.outboxFiles();
            return files.size() == 1 && readFile(trip.outbox() + '/' + files.first()).contains("editor-pid");
        }));
        trip.disconnect();
        trip.session.reset(); // the earlier run ends with its editor open
        if (editor == "ended") {
            trip.editors.release(1);
            QVERIFY(editorsEnded());
        } else if (editor == "unchanged") {
            QCOMPARE(::kill(trip.editors.process(1), SIGKILL), 0);
            QVERIFY(editorsEnded());
        }

        trip.log.clear();
        trip.start();
        const QString account = OutboxTrip::accountOf(server);
        const QString found = "The edit of left.txt from an earlier run of Quillbox waits in the outbox; it will be "
                              "sent on the next connection of "
            + account + ".";
        if (editor == "unchanged") {
            QVERIFY(eventLoopAnswers());
            QCOMPARE(trip.log, QStringList());
            QCOMPARE(trip.outboxFiles(), QStringList());
            QVERIFY(!QFile::exists(trip.tempFile(1)));
            return;
        }
        if (editor == "running") {
            QCOMPARE(trip.log,
                     QStringList({"The file left.txt is still open in an editor that an earlier run of "
                                  "Quillbox started; its edit will be sent on the next connection of "
                                  + account + " once the editor ends."}));
            QVERIFY(trip.waiting().edits().empty());
            trip.editors.release(1);
            QVERIFY(waitUntil([&] { return trip.log.contains(found); }, kTimeoutMs));
        } else {
            QCOMPARE(trip.log, QStringList{found});
        }
        QCOMPARE(trip.waiting().edits().size(), size_t(1));
        QCOMPARE(trip.waiting().edits().front().record.reason, qb::WaitReason::EndedUnwatched);
        QVERIFY(!QFile::exists(trip.tempFile(1)));
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        QVERIFY(server.waitForReturned("PUT left.txt 2\nleft\nadded\n"));
        QVERIFY(waitUntil([&] { return trip.waiting().edits().empty(); }, kTimeoutMs));
    }

    // The temporary folder is shared with other users (/tmp), and the names in it are
    // easy to guess. When what an earlier run left at its path is gone (a reboot
    // empties /tmp) and a file of someone else's has that name now, it is no edit of
    // the user's: nothing of it goes into the outbox or to the server, and it is left
    // where it is.
    void someoneElsesFileAtTheTempPathIsNoEdit()
    {
        if (::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        OutboxTrip trip(kEarlierRun);
        LoopbackServer server;
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        server.send("SENDING left.txt 1 x\nleft\n");
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        trip.disconnect();
        trip.session.reset();
        QCOMPARE(::kill(trip.editors.process(1), SIGKILL), 0);
        QVERIFY(editorsEnded());

        const QString planted = trip.tempFile(1);
        QVERIFY(QFile::remove(planted));
        writeFile(planted, "not the user's\n");
        QCOMPARE(::chown(QFile::encodeName(planted).constData(), 65534, 65534), 0);

        trip.log.clear();
        trip.start();
        QVERIFY(eventLoopAnswers());
        QCOMPARE(trip.log, QStringList());
        QVERIFY(trip.waiting().edits().empty());
        QCOMPARE(trip.outboxFiles(), QStringList());
        QCOMPARE(readFile(planted), QByteArray("not the user's\n"));
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        QVERIFY(eventLoopAnswers());
        QCOMPARE(server.returned(), QByteArray());
    }

    // The private folder an earlier run's file came in is gone (a reboot emptied the
    // temporary folder) and a link to another folder of the user's has its name now
    // (anyone can make one in /tmp): the file of that name there is no edit. It is
    // neither sent nor removed, and the link is left as it is. The folder itself, as
    // the earlier run made it, gives its edit as usual.
    void privateFolderReplacedByALinkIsNotFollowed_data()
    {
        QTest::addColumn<bool>("link");
        QTest::newRow("the private folder") << false;
        QTest::newRow("a link in its place") << true;
    }
    void privateFolderReplacedByALinkIsNotFollowed()
    {
        QFETCH(bool, link);
        OutboxTrip trip;
        LoopbackServer server;
        const QString home = trip.dir.filePath("home");
        const QString folder = trip.dir.filePath("temp/quillbox-AbC123");
        if (link) {
            QVERIFY(QDir().mkpath(home));
            QVERIFY(QFile::link(home, folder));
        } else {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        writeFile(folder + "/notes.txt", "the user's own notes\n");

        qb::OutboxRecord left;
        left.account = qb::ServerAccount{"127.0.0.1", server.port(), "u", false};
        left.remoteName = "notes.txt";
        left.time = kNow.toSecsSinceEpoch();
        left.owner = kEarlierRun;
        left.tempPath = QFile::encodeName(folder + "/notes.txt");
        left.privateFolder = QFile::encodeName(folder);
        QVERIFY(QDir().mkpath(trip.outbox()));
        writeFile(trip.outbox() + "/0000000000000000001-1.record", qb::formatOutboxRecord(left));

        trip.log.clear();
        trip.start();
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        if (!link) {
            QVERIFY(server.waitForReturned("PUT notes.txt 1\nthe user's own notes\n"));
            QVERIFY(!QFileInfo::exists(folder));
            return;
        }
        QVERIFY(eventLoopAnswers());
        QCOMPARE(server.returned(), QByteArray());
        QVERIFY(trip.waiting().edits().empty());
        QCOMPARE(trip.outboxFiles(), QStringList());
        QCOMPARE(readFile(home + "/notes.txt"), QByteArray("the user's own notes\n"));
        QVERIFY(QFileInfo(folder).isSymLink());
    }

    // An outbox folder that others can write to, or that is someone else's, holds no
    // record to trust: one planted there would have any file of the user's sent to a
    // server and removed. A record of another user's is left as it is, and a folder
    // of the user's that others could write to is made private again.
    void recordsOfAnotherUserAreNotTaken_data()
    {
        QTest::addColumn<bool>("folderOfAnotherUser");
        QTest::newRow("the user's folder, open to all") << false;
        QTest::newRow("another user's folder") << true;
    }
    void recordsOfAnotherUserAreNotTaken()
    {
        QFETCH(bool, folderOfAnotherUser);
        if (::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        constexpr uid_t kOther = 65534;
        OutboxTrip trip;
        LoopbackServer server;
        const QString secret = trip.dir.filePath("secret.txt");
        writeFile(secret, "the user's secret\n");

        QVERIFY(QDir().mkpath(trip.outbox()));
        const QByteArray folder = QFile::encodeName(trip.outbox());
        QCOMPARE(::chmod(folder.constData(), 0777), 0);
        if (folderOfAnotherUser)
            QCOMPARE(::chown(folder.constData(), kOther, kOther), 0);
        qb::OutboxRecord planted;
        planted.account = qb::ServerAccount{"127.0.0.1", server.port(), "u", false};
        planted.remoteName = "planted.txt";
        planted.time = kNow.toSecsSinceEpoch();
        planted.owner = kEarlierRun;
        planted.tempPath = QFile::encodeName(secret);
        const QString record = trip.outbox() + "/0000000000000000001-1.record";
        writeFile(record, qb::formatOutboxRecord(planted));
        QCOMPARE(::chown(QFile::encodeName(record).constData(), kOther, kOther), 0);

        trip.log.clear();
        trip.start();
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        QVERIFY(eventLoopAnswers());
        QCOMPARE(server.returned(), QByteArray());
        QVERIFY(trip.waiting().edits().empty());
        QCOMPARE(readFile(secret), QByteArray("the user's secret\n"));
        QCOMPARE(readFile(record), qb::formatOutboxRecord(planted));
        if (!folderOfAnotherUser) {
            QCOMPARE(permissionBits(trip.outbox()), mode_t(0700));
            QCOMPARE(
                trip.log.first(),
                QStringLiteral("A record of the outbox belongs to another user and is left as it is: %1").arg(record));
        }
    }

    // The records of a Quillbox that still runs are its own: another one leaves them.
    void anotherRunningQuillboxKeepsItsOwn()
    {
        OutboxTrip trip;
        LoopbackServer server;
        QVERIFY(trip.connectTo(server, trip.editors.waits()));
        server.send("SENDING mine.txt 1 x\nmine\n");
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }, kTimeoutMs));
        trip.disconnect();
        trip.editors.release(1);
        QVERIFY(waitUntil([&] { return !trip.waiting().edits().empty(); }, kTimeoutMs));

        qb::ClientSession second(QFile::encodeName(trip.dir.filePath("temp")), [] { return std::nullopt; });
        QStringList secondLog;
        QObject::connect(&second, &qb::ClientSession::logLine, [&](const QString &line) { secondLog << line; });
        second.edits().useOutbox(QFile::encodeName(trip.outbox()), {}, qb::ProcessIdentity{"another", 2, 2});
        QVERIFY(second.edits().waitingEdits()->edits().empty());
        QCOMPARE(secondLog, QStringList());
    }
};

QTEST_GUILESS_MAIN(TestOutbox)
#include "test_outbox.moc"
