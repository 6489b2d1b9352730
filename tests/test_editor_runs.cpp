// The round trip through the client session: a server on the loopback pushes files,
// real editor programs (small shell scripts) edit them, and the server checks the bytes
// that come back. Also what the session does with hostile or broken input from a server.
#include "support/editor_scripts.h"
#include "support/file_helpers.h"
#include "support/loopback_server.h"
#include "support/wait_until.h"

#include "accounts/account.h"
#include "platform/error_guard.h"
#include "session/temp_file_names.h"
#include "session/client_session.h"
#include "session/editor_run.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/types.h>

namespace {

enum class Editor {
    Appends,        // adds the line "added" at the end
    OnlyTouches,    // saves without changing a byte: only the file's time changes
    LeavesAsIs,     // exits at once without touching the file
    Missing,        // a program name that is nowhere in PATH
    Waits,          // waits until the test releases it, then adds "added" as Appends does
    ShowsSignals,   // appends the line of its ignored signals from /proc
    LeavesReadOnly, // adds "added" as Appends does, then makes the file read-only
    LeavesAFolder,  // puts a folder where the file was
    LeavesAFifo,    // puts a FIFO where the file was
    LeavesALink,    // puts a symbolic link to another file where the file was
};

const QStringList kConnectedLog = {QStringLiteral("Trying to connect to 127.0.0.1"), QStringLiteral("Connected."),
                                   QStringLiteral("Sending username/password...")};
const QString kReady = QStringLiteral("Ready to receive file");
const QString kReceived = QStringLiteral("File received.");
const QString kPushing = QStringLiteral("Pushing file back.");
const QString kClosed = QStringLiteral("Connection closed.");
const QString kMissingEditor = QStringLiteral("quillbox-test-no-such-editor");

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The lines of a file that stays on disk, and of an editor that can't be started.
// `path` as the line shows it: a temporary name TMP<n>.$$$ holds a character a shell
// would expand, so its path stands in single quotes (quoted()).
QString quoted(const QString &path)
{
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}
QString notSentLine(const QString &name, const QString &reason, const QString &path)
{
    return QStringLiteral("The edited file %1 was not sent (%2); it is kept in %3").arg(name, reason, path);
}
QString sentUnchangedLine(const QString &name, const QString &path)
{
    return QStringLiteral("The file %1 was sent back unchanged (the editor returned at once and may still have it "
                          "open; an editor that runs in the background needs its wait option); it is kept in %2")
        .arg(name, path);
}
QString notStartedLine(const QString &editor, const QString &name, const QString &reason)
{
    return QStringLiteral("Could not start the editor \"%1\" for %2: %3").arg(editor, name, reason);
}
QString sentUnstartedLine(const QString &name, const QString &path)
{
    return QStringLiteral("The file %1 was sent back unchanged (its editor could not be started); it is kept in %2")
        .arg(name, path);
}

qsizetype openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

// A session connected to a loopback server, with its editor program. Nothing of the
// round trip lands outside the fixture's folder. The temporary folder is two levels
// down and the current directory three, each an empty folder of its own, so that a
// pushed name like "../../x" taken as a path would still land in the fixture's folder
// and show.
class RoundTrip {
public:
    RoundTrip()
        : editors(dir.path()),
          m_previousDirectory(QDir::currentPath())
    {
        QDir root(dir.path());
        root.mkpath(QStringLiteral("files/temp"));
        root.mkpath(QStringLiteral("cwd/a/b"));
        QDir::setCurrent(dir.filePath(QStringLiteral("cwd/a/b")));
        m_previousSink = qb::setErrorSink([this](const QString &text) { errors << text; });
        session = std::make_unique<qb::ClientSession>(QFile::encodeName(tempDirectory()), [this] { return account; });
        QObject::connect(session.get(), &qb::ClientSession::logLine, [this](const QString &line) { log << line; });
        QObject::connect(session.get(), &qb::ClientSession::controlsLockedChanged,
                         [this](bool locked) { controlsLocked = locked; });
    }
    ~RoundTrip()
    {
        // No editor of this test may outlive the session it reports to.
        editors.releaseAllAndWait();
        session.reset();
        qb::setErrorSink(m_previousSink);
        QDir::setCurrent(m_previousDirectory);
    }
    RoundTrip(const RoundTrip &) = delete;
    RoundTrip &operator=(const RoundTrip &) = delete;

    QString editorPath(Editor editor) const
    {
        const QByteArray addLine = EditorScripts::kAddLine;
        switch (editor) {
        case Editor::Appends:
            return editors.appends();
        case Editor::OnlyTouches:
            return editors.script("bin/only-touches", "touch -m -d @1000000000 \"$1\"\n");
        case Editor::LeavesAsIs:
            return editors.leavesAsIs();
        case Editor::Missing:
            return kMissingEditor;
        case Editor::Waits:
            return editors.waits();
        case Editor::ShowsSignals:
            return editors.script("bin/shows-signals", "grep SigIgn /proc/$$/status >> \"$1\"\n");
        case Editor::LeavesReadOnly:
            return editors.script("bin/leaves-read-only", addLine + "chmod 0444 \"$1\"\n");
        case Editor::LeavesAFolder:
            return editors.script("bin/leaves-a-folder", "rm \"$1\" && mkdir \"$1\"\n");
        case Editor::LeavesAFifo:
            return editors.script("bin/leaves-a-fifo", "rm \"$1\" && mkfifo \"$1\"\n");
        case Editor::LeavesALink:
            writeFile(dir.filePath(QStringLiteral("files/private")), "not for the server\n");
            return editors.script("bin/leaves-a-link", "rm \"$1\" && ln -s ../private \"$1\"\n");
        }
        return {};
    }

    // Selects one account (this server, user "u", password "p", the given editor) and
    // connects to it.
    bool connect(Editor editor) { return connectWith(editorPath(editor)); }
    bool connectWith(const QString &editorText)
    {
        if (!server.listening())
            return false;
        account = qb::Account{"127.0.0.1", server.portText().toUtf8(), "u", "p", editorText.toUtf8()};
        return reconnect();
    }
    // Connects again with the selected account and waits for the new connection's
    // log-in and push request.
    bool reconnect()
    {
        const int before = server.connections();
        qb::runGuarded([this] { session->connectSelected(); });
        return waitUntil([&] { return server.connections() > before; }) && server.waitForLogin();
    }
    void disconnect()
    {
        qb::runGuarded([this] { session->disconnect(); });
    }

    QString tempDirectory() const { return dir.filePath(QStringLiteral("files/temp")); }
    QString tempFile(int number) const
    {
        return tempDirectory() + QLatin1Char('/') + QString(qb::TempFileNamer::fileName(number));
    }
    QStringList tempFileNames() const
    {
        return QDir(tempDirectory()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    bool waitForLog(const QString &line, int count = 1) const
    {
        return waitUntil([&] { return log.count(line) >= count; });
    }

    // Every file below the fixture's folder that is neither in the temporary folder
    // nor one of the editors' own files.
    QStringList filesWrittenOutsideTemp() const
    {
        QStringList found;
        QDirIterator it(dir.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        const QStringList theirs = {tempDirectory() + QLatin1Char('/'), dir.filePath(QStringLiteral("bin/")),
                                    dir.filePath(QStringLiteral("flags/")),
                                    dir.filePath(QStringLiteral("files/private"))};
        while (it.hasNext()) {
            const QString path = it.next();
            if (std::none_of(theirs.begin(), theirs.end(),
                             [&](const QString &prefix) { return path.startsWith(prefix); }))
                found << path;
        }
        return found;
    }

    QTemporaryDir dir;
    EditorScripts editors;
    QStringList errors;
    QStringList log;
    bool controlsLocked = false; // as the session last announced it
    std::optional<qb::Account> account;
    LoopbackServer server;
    std::unique_ptr<qb::ClientSession> session;

private:
    QString m_previousDirectory;
    qb::ErrorSink m_previousSink;
};

} // namespace

Q_DECLARE_METATYPE(Editor)

class TestEditorRuns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Nothing the editors see may come from the caller's settings.
        qputenv("PATH", "/usr/bin:/bin");
        qputenv("LC_ALL", "C");
        qunsetenv("VISUAL");
        qunsetenv("EDITOR");
    }

    // One pushed file, through the editor, back to the server byte for byte; the
    // temporary file goes once its edit is delivered. (An editor that saves without a
    // change shows the bytes as they were stored.)
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("byteByByte");
        QTest::addColumn<Editor>("editor");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("two lines, a line added")
            << QByteArray("SENDING a.txt 2 x\n") << QByteArray("line1\nline2\n") << false << Editor::Appends
            << QByteArray("PUT a.txt 3\nline1\nline2\nadded\n");
        QTest::newRow("CR LF body") << QByteArray("SENDING c.txt 2 x\n") << QByteArray("line1\r\nline2\r\n") << false
                                    << Editor::Appends << QByteArray("PUT c.txt 3\nline1\nline2\nadded\n");
        QTest::newRow("empty last line kept") << QByteArray("SENDING l.txt 3 x\n") << QByteArray("a\nb\n\n") << false
                                              << Editor::OnlyTouches << QByteArray("PUT l.txt 3\na\nb\n\n");
        QTest::newRow("count of 0") << QByteArray("SENDING e.txt 0 x\n") << QByteArray() << false << Editor::OnlyTouches
                                    << QByteArray("PUT e.txt 1\n\n");
        // Every byte a block of its own, so blocks also part CR from LF.
        QTest::newRow("body byte by byte") << QByteArray("SENDING s.txt 4 x\n") << QByteArray("ab\r\ncd\r\n\r\nef\r\n")
                                           << true << Editor::OnlyTouches << QByteArray("PUT s.txt 4\nab\ncd\n\nef\n");
        QTest::newRow("NUL bytes sent as they are")
            << QByteArray("SENDING n.txt 3 x\n") << bytes("a\0b\n\0\n\0\n", 8) << false << Editor::OnlyTouches
            << bytes("PUT n.txt 3\na\0b\n\0\n\0\n", 20);
        QTest::newRow("read-only edit still sent") << QByteArray("SENDING r.txt 1 x\n") << QByteArray("one\n") << false
                                                   << Editor::LeavesReadOnly << QByteArray("PUT r.txt 2\none\nadded\n");
        const QByteArray largest(65534, 'x');
        QTest::newRow("largest body sent whole") << QByteArray("SENDING big 1 x\n") << largest + '\n'
                                                 << false << Editor::OnlyTouches << "PUT big 1\n" + largest + '\n';
    }
    void roundTrip()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, body);
        QFETCH(bool, byteByByte);
        QFETCH(Editor, editor);
        QFETCH(QByteArray, expected);

        RoundTrip trip;
        QVERIFY(trip.connect(editor));
        if (byteByByte) {
            trip.server.send(header);
            QVERIFY(trip.waitForLog(kReady));
            trip.server.sendByteByByte(body);
        } else {
            trip.server.send(header + body);
        }
        QVERIFY2(trip.server.waitForReturned(expected), trip.server.returned().toPercentEncoding().constData());

        QVERIFY(editorsEnded());
        QVERIFY(eventLoopAnswers());
        QCOMPARE(trip.server.returned(), expected); // and nothing more
        QCOMPARE(trip.log, kConnectedLog + QStringList({kReady, kReceived, kPushing}));
        QCOMPARE(trip.tempFileNames(), QStringList());
        QCOMPARE(trip.filesWrittenOutsideTemp(), QStringList());
        QVERIFY(trip.errors.isEmpty());
    }

    // Editors as people enter them. A text that names a program file runs it, blanks
    // in its path and all, and a script without "#!" through the shell; any other text
    // with blanks or shell characters is a shell command that gets the file's path as
    // one more argument. An editor that can't be started, and one that returns at once
    // leaving the file as it was, still send the file back unchanged, and each says so
    // in one line, and their files are kept. "%1" stands for the test's folder.
    void editorTexts_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QString>("notStarted"); // the reason, for an editor that can't be started
        QTest::addColumn<bool>("keptOpen");      // sent unchanged, kept for an editor still holding it

        const QByteArray added = "PUT e.txt 3\none\ntwo\nadded\n";
        const QByteArray unchanged = "PUT e.txt 2\none\ntwo\n";
        const QString notFound = QStringLiteral("command not found (shell exit status 127)");
        const QString notExecutable = QStringLiteral("command found but not executable (shell exit status 126)");

        QTest::newRow("option after a path") << "%1/bin/adds-first-argument --wait"
                                             << QByteArray("PUT e.txt 3\none\ntwo\n--wait\n") << QString() << false;
        QTest::newRow("quoted option with a blank")
            << "%1/bin/adds-first-argument 'two words'" << QByteArray("PUT e.txt 3\none\ntwo\ntwo words\n") << QString()
            << false;
        QTest::newRow("program in PATH with options")
            << "sed -i s/one/uno/" << QByteArray("PUT e.txt 2\nuno\ntwo\n") << QString() << false;
        QTest::newRow("command that runs the editor") << "env LC_ALL=C %1/bin/appends" << added << QString() << false;
        QTest::newRow("script without #!") << "%1/bin/no-shebang" << added << QString() << false;
        QTest::newRow("path with a blank") << "%1/bin/my editors/appends" << added << QString() << false;
        QTest::newRow("path with a blank, without #!") << "%1/bin/my editors/no shebang" << added << QString() << false;
        QTest::newRow("quick return that changes the file") << "%1/bin/appends" << added << QString() << false;
        QTest::newRow("quick return that only saves") << "%1/bin/only-touches" << unchanged << QString() << false;
        // Size and time as they were: only the bytes tell the edit.
        QTest::newRow("quick return, same size and time, other bytes")
            << "%1/bin/keeps-size-and-time" << QByteArray("PUT e.txt 2\nuno\ntwo\n") << QString() << false;
        QTest::newRow("slow return, file unchanged") << "%1/bin/sleeps" << unchanged << QString() << false;

        QTest::newRow("quick return, file unchanged") << "%1/bin/leaves-as-is" << unchanged << QString() << true;

        QTest::newRow("missing program") << "%1/bin/no-such-editor" << unchanged << systemError(ENOENT) << false;
        QTest::newRow("missing program in PATH") << kMissingEditor << unchanged << systemError(ENOENT) << false;
        QTest::newRow("missing program with an option")
            << "%1/bin/no-such-editor --wait" << unchanged << notFound << false;
        QTest::newRow("file that is not executable")
            << "%1/bin/not-executable" << unchanged << systemError(EACCES) << false;
        QTest::newRow("file that is not executable, with an option")
            << "%1/bin/not-executable --wait" << unchanged << notExecutable << false;
        QTest::newRow("no editor") << QString() << unchanged << QStringLiteral("no editor is set") << false;
    }
    void editorTexts()
    {
        QFETCH(QString, editor);
        QFETCH(QByteArray, expected);
        QFETCH(QString, notStarted);
        QFETCH(bool, keptOpen);

        RoundTrip trip;
        EditorScripts &scripts = trip.editors;
        scripts.appends();
        scripts.leavesAsIs();
        scripts.script(QStringLiteral("bin/adds-first-argument"), "printf '%s\\n' \"$1\" >> \"$2\"\n");
        scripts.script(QStringLiteral("bin/no-shebang"), EditorScripts::kAddLine, false);
        scripts.script(QStringLiteral("bin/my editors/appends"), EditorScripts::kAddLine);
        scripts.script(QStringLiteral("bin/my editors/no shebang"), EditorScripts::kAddLine, false);
        scripts.script(QStringLiteral("bin/only-touches"), "touch -m -d @1000000000 \"$1\"\n");
        scripts.script(QStringLiteral("bin/keeps-size-and-time"),
                       "t=$(stat -c %y \"$1\") && sed -i s/one/uno/ \"$1\" && touch -m -d \"$t\" \"$1\"\n");
        static_assert(qb::kQuickEditorReturn < std::chrono::milliseconds(1300));
        scripts.script(QStringLiteral("bin/sleeps"), "sleep 1.3\n");
        writeFile(scripts.path(QStringLiteral("bin/not-executable")), "#!/bin/sh\n" + EditorScripts::kAddLine);

        const QString editorText = editor.contains(QLatin1String("%1")) ? editor.arg(trip.dir.path()) : editor;
        QVERIFY(trip.connectWith(editorText));
        trip.server.send("SENDING e.txt 2 x\none\ntwo\n");
        QVERIFY2(trip.server.waitForReturned(expected), trip.server.returned().constData());
        QVERIFY(editorsEnded());
        QVERIFY(eventLoopAnswers());
        QCOMPARE(trip.server.returned(), expected);

        const QString path = trip.tempFile(1);
        QStringList expectedLog = kConnectedLog + QStringList{kReady, kReceived};
        if (!notStarted.isEmpty())
            expectedLog << notStartedLine(editorText, QStringLiteral("e.txt"), notStarted);
        expectedLog << kPushing;
        if (keptOpen)
            expectedLog << sentUnchangedLine(QStringLiteral("e.txt"), quoted(path));
        if (!notStarted.isEmpty())
            expectedLog << sentUnstartedLine(QStringLiteral("e.txt"), quoted(path));
        QCOMPARE(trip.log, expectedLog);
        // A file that no editor had, or that one may still have open, stays.
        const bool kept = keptOpen || !notStarted.isEmpty();
        QCOMPARE(trip.tempFileNames(), kept ? QStringList{QStringLiteral("TMP1.$$$")} : QStringList());
        if (kept)
            QCOMPARE(readFile(path), QByteArray("one\ntwo\n"));
        QCOMPARE(trip.filesWrittenOutsideTemp(), QStringList());
        QVERIFY(trip.errors.isEmpty());
    }

    // The Windows default editor of a new account, where no such program exists, runs
    // this desktop's: quillbox-terminal-editor from PATH, else $VISUAL or $EDITOR;
    // without any, it can't be started and says why.
    void windowsDefaultEditorRunsTheDesktopOne_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<bool>("terminalEditorInPath");
        QTest::addColumn<bool>("editorVariable");
        QTest::newRow("terminal editor") << QStringLiteral("C:\\Windows\\Notepad.exe") << true << true;
        QTest::newRow("$EDITOR") << QStringLiteral("c:\\windows\\notepad.exe") << false << true;
        QTest::newRow("none") << QStringLiteral("c:\\windows\\notepad.exe") << false << false;
    }
    void windowsDefaultEditorRunsTheDesktopOne()
    {
        QFETCH(QString, editor);
        QFETCH(bool, terminalEditorInPath);
        QFETCH(bool, editorVariable);
        RoundTrip trip;
        // Only the test's own folders: an installed quillbox-terminal-editor must not
        // take part.
        trip.editors.script(QStringLiteral("desktop/quillbox-terminal-editor"), EditorScripts::kAddLine);
        QVERIFY(QDir(trip.dir.path()).mkpath(QStringLiteral("nothing")));
        const QByteArray path = QFile::encodeName(trip.dir.filePath(terminalEditorInPath ? "desktop" : "nothing"));
        const QByteArray previousPath = qgetenv("PATH");
        qputenv("PATH", path);
        if (editorVariable)
            qputenv("EDITOR", QFile::encodeName(trip.editors.appends()));
        const auto restore = qScopeGuard([&] {
            qputenv("PATH", previousPath);
            qunsetenv("EDITOR");
        });

        QVERIFY(trip.connectWith(editor));
        trip.server.send("SENDING w.txt 1 x\none\n");
        const bool edited = terminalEditorInPath || editorVariable;
        QVERIFY(trip.server.waitForReturned(edited ? "PUT w.txt 2\none\nadded\n" : "PUT w.txt 1\none\n"));
        QVERIFY(editorsEnded());
        QVERIFY(eventLoopAnswers());
        if (!edited)
            QVERIFY(trip.log.contains(notStartedLine(
                editor, QStringLiteral("w.txt"),
                QStringLiteral("there is no such program here, and no editor of this desktop to take its place "
                               "(quillbox-terminal-editor, $VISUAL or $EDITOR)"))));
        QCOMPARE(trip.tempFileNames().isEmpty(), edited);
        QVERIFY(trip.errors.isEmpty());
    }

    // An editor that ends with a status other than 0, or by a signal, says so in one
    // line before the file goes back (as it left it), with the first line of its error
    // output, the one that says what went wrong, and "…" when more followed; that line
    // takes the place of the quick return's. A program it leaves in the background
    // with its error output open does not hold the file up.
    void failingEditors_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("line"); // "%1" stands for the editor's path

        // What emacsclient -c says without a running Emacs.
        QTest::newRow("fails at once with a message")
            << QByteArray("echo >&2\n"
                          "echo \"emacsclient: can't find socket; have you started the server?\" >&2\n"
                          "echo 'emacsclient: No socket or alternate editor.  Please use:' >&2\necho >&2\n"
                          "printf '\\t--alternate-editor (or environment variable ALTERNATE_EDITOR)\\n' >&2\nexit 1\n")
            << QStringLiteral("The editor \"%1\" ended with status 1: emacsclient: can't find socket; have you started "
                              "the server?\u2026");
        QTest::newRow("one line, blank lines around it")
            << QByteArray("echo >&2\necho '  the one reason  ' >&2\necho >&2\nexit 4\n")
            << "The editor \"%1\" ended with status 4: the one reason";
        // What follows the first line lies beyond the bytes kept.
        QTest::newRow("more output than is kept")
            << QByteArray("echo first >&2\nhead -c 5000 /dev/zero | tr '\\0' '\\n' >&2\necho later >&2\nexit 5\n")
            << QStringLiteral("The editor \"%1\" ended with status 5: first\u2026");
        QTest::newRow("fails later, silently")
            << QByteArray("sleep 1.3\nexit 3\n") << "The editor \"%1\" ended with status 3";
        QTest::newRow("ended by a signal")
            << QByteArray("echo 'going' >&2\nkill -TERM $$\n") << "The editor \"%1\" was ended by signal 15: going";
        QTest::newRow("leaves a program with its error output")
            << QByteArray("(sleep 20 > /dev/null &)\necho oops >&2\nexit 2\n")
            << "The editor \"%1\" ended with status 2: oops";
        QTest::newRow("succeeds with noise on its error output")
            << QByteArray("echo noise >&2\n" + EditorScripts::kAddLine) << QString();
    }
    void failingEditors()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, line);
        RoundTrip trip;
        const QString editor = trip.editors.script(QStringLiteral("bin/") + QTest::currentDataTag(), script);
        QVERIFY(trip.connectWith(editor));
        trip.server.send("SENDING f.txt 1 x\none\n");
        const QByteArray expected = line.isEmpty() ? "PUT f.txt 2\none\nadded\n" : "PUT f.txt 1\none\n";
        QVERIFY2(trip.server.waitForReturned(expected), trip.server.returned().constData());
        QVERIFY(waitUntil([&] { return trip.tempFileNames().isEmpty(); }));
        QStringList expectedLog = kConnectedLog + QStringList{kReady, kReceived};
        if (!line.isEmpty())
            expectedLog << line.arg(editor);
        expectedLog << kPushing;
        QCOMPARE(trip.log, expectedLog);
        QVERIFY(trip.errors.isEmpty());
    }

    // A known editor that returns at once, without its wait option, is named with
    // the option in the line that keeps its file.
    void quickReturnNamesTheWaitOption()
    {
        RoundTrip trip;
        const QString gedit = trip.editors.script(QStringLiteral("bin/gedit"), "exit 0\n");
        QVERIFY(trip.connectWith(gedit));
        trip.server.send("SENDING g.txt 1 x\none\n");
        QVERIFY(trip.server.waitForReturned("PUT g.txt 1\none\n"));
        QVERIFY(editorsEnded());
        QVERIFY(eventLoopAnswers());
        QCOMPARE(trip.log.last(),
                 QStringLiteral("The file g.txt was sent back unchanged (the editor returned at once and may still "
                                "have it open; gedit needs its wait option: enter \"%1 --wait\" as the editor); it is "
                                "kept in %2")
                     .arg(gedit, quoted(trip.tempFile(1))));
    }

    // With the account's option on, a file is stored under the server's name, made
    // safe for a file name, in a private folder of its own that goes with the file
    // once its edit is back. A name that can't be made safe is a TMP name as usual.
    void filesNamedAfterTheServer_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("stored"); // empty: TMP1.$$$ in the temporary folder
        QTest::newRow("with an extension") << QByteArray("notes.txt") << QByteArray("notes.txt");
        QTest::newRow("a path") << QByteArray("../x") << QByteArray(".._x");
        QTest::newRow("a control byte") << QByteArray("a\x01"
                                                      "b.c")
                                        << QByteArray("a_b.c");
        // The longest name a header holds: cut to 255 bytes, not inside a character.
        QTest::newRow("256 bytes") << QByteArray(256, 'n') << QByteArray(255, 'n');
        QTest::newRow("256 bytes of two-byte characters")
            << QByteArray("\xc3\xa9").repeated(128) << QByteArray("\xc3\xa9").repeated(127);
        QTest::newRow("dot dot") << QByteArray("..") << QByteArray();
        // Characters that would turn the name around or hide part of it in a title.
        QTest::newRow("right-to-left override") << QByteArray("rtl\xe2\x80\xaetxt.exe") << QByteArray("rtl_txt.exe");
        QTest::newRow("line and paragraph separators") << QByteArray("a\xe2\x80\xa8"
                                                                     "b\xe2\x80\xa9"
                                                                     "c")
                                                       << QByteArray("a_b_c");
        QTest::newRow("invisible ones") << QByteArray("\xef\xbb\xbfz\xe2\x80\x8bw\xf3\xa0\x80\x81.txt")
                                        << QByteArray("_z_w_.txt");
        QTest::newRow("a C1 control") << QByteArray("a\xc2\x9b"
                                                    "2J")
                                      << QByteArray("a_2J");
        QTest::newRow("other characters kept")
            << QByteArray("caf\xc3\xa9-\xf0\x9f\x94\x91.txt") << QByteArray("caf\xc3\xa9-\xf0\x9f\x94\x91.txt");
        // Taken out before the cut to 255 bytes: the name keeps its end.
        QTest::newRow("256 bytes with format characters")
            << QByteArray("\xe2\x80\xae").repeated(84) + "\xc3\xa9zc" << QByteArray(84, '_') + "\xc3\xa9zc";
    }
    void filesNamedAfterTheServer()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, stored);
        RoundTrip trip;
        const QString seen = trip.dir.filePath(QStringLiteral("seen"));
        const QString editor = trip.editors.script(QStringLiteral("bin/shows-its-path"),
                                                   "printf '%s\\n' \"$1\" > '" + QFile::encodeName(seen)
                                                       + "'\nstat -c %a \"$(dirname \"$1\")\" >> '"
                                                       + QFile::encodeName(seen) + "'\n" + EditorScripts::kAddLine);
        trip.account = qb::Account{"127.0.0.1", trip.server.portText().toUtf8(), "u", "p", editor.toUtf8(), true};
        QVERIFY(trip.reconnect());
        trip.server.send("SENDING " + name + " 1 x\nhello\n");
        QVERIFY(trip.server.waitForReturned("PUT " + name + " 2\nhello\nadded\n"));
        QVERIFY(waitUntil([&] { return trip.tempFileNames().isEmpty(); }));

        const QList<QByteArray> lines = readFile(seen).split('\n');
        QCOMPARE(lines.size(), 3);
        const QFileInfo path(QFile::decodeName(lines[0]));
        if (stored.isEmpty()) {
            QCOMPARE(path.absoluteFilePath(), trip.tempFile(1));
        } else {
            QCOMPARE(QFile::encodeName(path.fileName()), stored);
            QCOMPARE(path.dir().dirName().left(9), QStringLiteral("quillbox-"));
            QCOMPARE(QFileInfo(path.absolutePath()).absolutePath(), trip.tempDirectory());
            QCOMPARE(lines[1], QByteArray("700"));
        }
        QCOMPARE(trip.filesWrittenOutsideTemp(), QStringList{seen});
        QVERIFY(trip.errors.isEmpty());
    }

    // The editor is started from the account's bytes: a program whose path is not
    // UTF-8 (written in another code page) runs, as a path and as part of a command.
    void editorStartedFromItsBytes_data()
    {
        QTest::addColumn<QByteArray>("before"); // put in front of the program's path
        QTest::newRow("a program") << QByteArray();
        QTest::newRow("a shell command") << QByteArray("exec ");
    }
    void editorStartedFromItsBytes()
    {
        QFETCH(QByteArray, before);
        RoundTrip trip;
        const QByteArray program = QFile::encodeName(trip.dir.path())
            + "/\xE9"
              "diteur";
        const QByteArray text = "#!/bin/sh\n" + EditorScripts::kAddLine;
        const int fd = ::open(program.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        QVERIFY(fd >= 0);
        const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
        ::close(fd);
        QVERIFY(written);
        trip.account = qb::Account{"127.0.0.1", trip.server.portText().toUtf8(), "u", "p", before + program};
        QVERIFY(trip.reconnect());
        trip.server.send("SENDING a.txt 1 x\nhello\n");
        QVERIFY(trip.server.waitForReturned("PUT a.txt 2\nhello\nadded\n"));
        QVERIFY(!trip.log.join(u'\n').contains(QStringLiteral("Could not start")));
        QVERIFY(trip.errors.isEmpty());
    }

    // An editor program that hands the file to one already running and exits at once
    // (gedit or code without their wait option): the file goes back unchanged, and is
    // kept where the running editor has it open, so what the user saves there later
    // is on disk at the path the log gives.
    void editorInTheBackgroundKeepsItsFile()
    {
        RoundTrip trip;
        const QByteArray flags = QFile::encodeName(trip.dir.filePath(QStringLiteral("flags")));
        const QString handsOver =
            trip.editors.script(QStringLiteral("bin/hands-over"),
                                "( while [ ! -e \"" + flags + "/$(basename \"$1\")\" ] && [ ! -e \"" + flags
                                    + "/all\" ]; do sleep 0.01; done\n"
                                      "  printf 'saved later\\n' >> \"$1\" ) > /dev/null 2>&1 &\n");
        QVERIFY(trip.connectWith(handsOver));
        trip.server.send("SENDING b.txt 1 x\nfirst\n");
        const QString path = trip.tempFile(1);
        const QString kept = sentUnchangedLine(QStringLiteral("b.txt"), quoted(path));
        QVERIFY(trip.waitForLog(kept));
        QVERIFY(editorsEnded());
        QVERIFY(trip.server.waitForReturned("PUT b.txt 1\nfirst\n"));
        QCOMPARE(trip.log.mid(3), QStringList({kReady, kReceived, kPushing, kept}));

        trip.editors.release(1);
        QVERIFY(waitUntil([&] { return readFile(path) == "first\nsaved later\n"; }));
        QVERIFY(trip.errors.isEmpty());
    }

    // While its editor is open the file is TMP1.$$$ in the temporary folder, readable
    // by its owner alone, each line ended by LF; the session's event loop goes
    // on; the file goes once it is back.
    void temporaryFileWhileEditing()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Waits));
        trip.server.send("SENDING t.txt 2 x\none\ntwo\n");
        QVERIFY(trip.waitForLog(kReceived));
        const QString path = trip.tempFile(1);
        QCOMPARE(trip.tempFileNames(), QStringList({QStringLiteral("TMP1.$$$")}));
        QCOMPARE(permissionBits(path), mode_t(0600));
        QCOMPARE(readFile(path), QByteArray("one\ntwo\n"));
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }));

        QVERIFY(eventLoopAnswers());
        QCOMPARE(editorRunsGoing(), 1);
        QVERIFY(trip.server.returned().isEmpty());
        QCOMPARE(trip.log.last(), kReceived);

        trip.editors.release(1);
        QVERIFY(trip.server.waitForReturned("PUT t.txt 3\none\ntwo\nadded\n"));
        QVERIFY(waitUntil([&] { return !QFile::exists(path); }));
        QVERIFY(editorsEnded());
        QCOMPARE(trip.log, kConnectedLog + QStringList({kReady, kReceived, kPushing}));
    }

    // Files come back in the order in which their editors exit, not in which they came.
    void returnsInTheOrderEditorsExit()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Waits));
        trip.server.send("SENDING first.txt 1 x\none\n");
        QVERIFY(trip.waitForLog(kReceived));
        trip.server.send("SENDING second.txt 1 x\ntwo\n");
        QVERIFY(trip.waitForLog(kReceived, 2));
        QCOMPARE(trip.tempFileNames(), QStringList({"TMP1.$$$", "TMP2.$$$"}));
        QVERIFY(waitUntil([] { return editorRunsGoing() == 2; }));

        trip.editors.release(2);
        const QByteArray second = "PUT second.txt 2\ntwo\nadded\n";
        QVERIFY(trip.server.waitForReturned(second));
        QVERIFY(waitUntil([&] { return !QFile::exists(trip.tempFile(2)); }));
        QVERIFY(QFile::exists(trip.tempFile(1)));

        trip.editors.release(1);
        QVERIFY(trip.server.waitForReturned(second + "PUT first.txt 2\none\nadded\n"));
        QVERIFY(editorsEnded());
        QCOMPARE(trip.log.count(kPushing), 2);
        QCOMPARE(trip.tempFileNames(), QStringList());
    }

    // An edit that has no connection to go back on is kept, and the log says where.
    void connectionGoneWhileEditing_data()
    {
        QTest::addColumn<bool>("serverCloses");
        QTest::newRow("user disconnects") << false;
        QTest::newRow("server closes") << true;
    }
    void connectionGoneWhileEditing()
    {
        QFETCH(bool, serverCloses);
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Waits));
        trip.server.send("SENDING k.txt 1 x\nkeep me\n");
        QVERIFY(trip.waitForLog(kReceived));
        if (serverCloses)
            trip.server.closeConnection();
        else
            trip.disconnect();
        QVERIFY(trip.waitForLog(kClosed));
        QVERIFY(waitUntil([&] { return trip.server.peerClosed(); }));

        trip.editors.release(1);
        const QString path = trip.tempFile(1);
        const QString kept = notSentLine(QStringLiteral("k.txt"), QStringLiteral("not connected"), quoted(path));
        QVERIFY(trip.waitForLog(kept));
        QVERIFY(editorsEnded());
        QCOMPARE(trip.log.mid(trip.log.size() - 2), QStringList({kPushing, kept}));
        QVERIFY(trip.server.returned().isEmpty());
        QCOMPARE(readFile(path), QByteArray("keep me\nadded\n"));
        QVERIFY(trip.errors.isEmpty());
    }

    // An edit goes back only on a connection of the account its file came from (host,
    // port and user): after a switch to another server, or to another user of the
    // same one, it is kept and the server that has the connection gets nothing but
    // the log-in; on a new connection to the same account it goes out there.
    void editReturnsOnlyToItsAccount_data()
    {
        QTest::addColumn<QString>("switchTo");
        QTest::newRow("the same account again") << "same";
        QTest::newRow("another server") << "server";
        QTest::newRow("another user of the server") << "user";
    }
    void editReturnsOnlyToItsAccount()
    {
        QFETCH(QString, switchTo);
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Waits));
        trip.server.send("SENDING payroll.txt 1 x\nsecret\n");
        QVERIFY(trip.waitForLog(kReceived));
        trip.disconnect();
        QVERIFY(waitUntil([&] { return trip.server.peerClosed(); })); // ready for the next client

        LoopbackServer other;
        LoopbackServer &now = switchTo == QLatin1String("server") ? other : trip.server;
        if (switchTo == QLatin1String("server"))
            trip.account->port = other.portText().toUtf8();
        else if (switchTo == QLatin1String("user"))
            trip.account->user = "v";
        const int before = now.connections();
        qb::runGuarded([&] { trip.session->connectSelected(); });
        QVERIFY(waitUntil([&] { return now.connections() > before; }) && now.waitForLogin());

        trip.editors.release(1);
        const QString path = trip.tempFile(1);
        if (switchTo == QLatin1String("same")) {
            QVERIFY(trip.server.waitForReturned("PUT payroll.txt 2\nsecret\nadded\n"));
            QVERIFY(waitUntil([&] { return !QFile::exists(path); }));
        } else {
            const QString kept =
                notSentLine(QStringLiteral("payroll.txt"),
                            QStringLiteral("the open connection is not to the account it came from"), quoted(path));
            QVERIFY(trip.waitForLog(kept));
            QVERIFY(editorsEnded());
            QVERIFY(eventLoopAnswers());
            QCOMPARE(now.returned(), QByteArray());
            QCOMPARE(readFile(path), QByteArray("secret\nadded\n"));
        }
        QVERIFY(trip.errors.isEmpty());
    }

    // A file that its connection ends before it is complete is kept and named; the
    // next connection's bytes neither continue it nor hand it to an editor.
    void fileCutOffByItsConnection()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Appends));
        trip.server.send("SENDING half.txt 3 x\nfirst\n");
        const QString path = trip.tempFile(1);
        QVERIFY(waitUntil([&] { return readFile(path) == "first\n"; }));
        trip.server.closeConnection();
        QVERIFY(trip.waitForLog(kClosed));
        const QString cutOff =
            QStringLiteral("The file half.txt is incomplete (1 of 3 lines arrived); it is kept in ") + quoted(path);
        QCOMPARE(trip.log, kConnectedLog + QStringList({kReady, cutOff, kClosed}));

        QVERIFY(trip.reconnect());
        trip.server.send("second\nthird\n");
        QTest::qWait(50);
        trip.server.send("SENDING next.txt 1 x\nok\n");
        QVERIFY(trip.server.waitForReturned("PUT next.txt 2\nok\nadded\n"));
        QVERIFY(editorsEnded());
        QCOMPARE(readFile(path), QByteArray("first\n"));
        QCOMPARE(trip.log.count(kReceived), 1);
        QVERIFY(trip.errors.isEmpty());
    }

    // Sixteen editors at most run at once; further files wait their turn in the order
    // they came, and start as others end.
    void editorsRunSixteenAtATime()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Waits));
        constexpr int kFiles = qb::ClientSession::kMaxRunningEditors + 4;
        QList<QByteArray> names;
        for (int i = 1; i <= kFiles; ++i) {
            names << "f" + QByteArray::number(i);
            trip.server.send("SENDING " + names.last() + " 1 x\nline\n");
            QVERIFY(trip.waitForLog(kReceived, i));
        }
        QCOMPARE(trip.session->filesInEditors(), names);
        QVERIFY(waitUntil([&] { return trip.editors.process(qb::ClientSession::kMaxRunningEditors) != 0; }));
        QTest::qWait(200);
        QCOMPARE(editorRunsGoing(), qb::ClientSession::kMaxRunningEditors);
        QCOMPARE(trip.session->edits().editorsRunning(), qb::ClientSession::kMaxRunningEditors);
        QCOMPARE(trip.editors.process(qb::ClientSession::kMaxRunningEditors + 1), pid_t(0));

        trip.editors.release(3);
        QVERIFY(trip.server.waitForReturned("PUT f3 2\nline\nadded\n"));
        QVERIFY(waitUntil([&] { return trip.editors.process(qb::ClientSession::kMaxRunningEditors + 1) != 0; }));
        QTest::qWait(200);
        QCOMPARE(trip.editors.process(qb::ClientSession::kMaxRunningEditors + 2), pid_t(0));
        names.removeOne("f3");
        QCOMPARE(trip.session->filesInEditors(), names);

        trip.editors.releaseAllAndWait();
        QVERIFY(waitUntil([&] { return trip.server.returned().count("PUT ") == kFiles; }));
        QVERIFY(trip.session->filesInEditors().isEmpty());
        QCOMPARE(trip.tempFileNames(), QStringList());
        QVERIFY(trip.errors.isEmpty());
    }

    // A server that pushes without end, faster than editors end, is refused once the
    // most files are held: the header beyond them is not taken (no file for it), a
    // line says why, and the connection closes, so that neither the temporary folder
    // nor the window thread's work grows with what the server sends.
    void filesBeyondTheMostHeldAreRefused()
    {
        RoundTrip trip;
        constexpr int kMost = qb::ClientSession::kMaxRunningEditors + 2;
        trip.session->edits().setMostFilesHeld(kMost);
        QVERIFY(trip.connect(Editor::Waits));
        QByteArray pushes;
        QList<QByteArray> held;
        for (int i = 1; i <= kMost + 2; ++i) {
            const QByteArray name = "f" + QByteArray::number(i);
            pushes += "SENDING " + name + " 1 x\nline\n";
            if (i <= kMost)
                held << name;
        }
        trip.server.send(pushes);
        const QString refused =
            QStringLiteral("The file f%1 was not taken: %2 files from servers are open in an editor "
                           "or waiting for one, the most Quillbox holds, so the connection is "
                           "closed.")
                .arg(kMost + 1)
                .arg(kMost);
        QVERIFY(trip.waitForLog(refused));
        QCOMPARE(trip.log.mid(trip.log.indexOf(refused)),
                 QStringList({refused, "Trying to disconnect...", "Connection closed."}));
        QCOMPARE(trip.log.count(kReceived), kMost);
        QCOMPARE(trip.session->filesInEditors(), held);
        QCOMPARE(trip.tempFileNames().size(), kMost);
        QVERIFY(!trip.controlsLocked);
        QVERIFY(waitUntil([&] { return trip.server.clientClosed(); }));
        QVERIFY(trip.errors.isEmpty());
    }

    // Every edit sent is also kept in the folder of sent copies: named by time, server
    // and file, private to the user. When no copy can be kept, the temporary file
    // stays instead, and a line says so.
    void sentEditsAreCopied_data()
    {
        QTest::addColumn<bool>("copyPossible");
        QTest::newRow("copy kept") << true;
        QTest::newRow("no copy possible") << false;
    }
    void sentEditsAreCopied()
    {
        QFETCH(bool, copyPossible);
        RoundTrip trip;
        if (!copyPossible)
            writeFile(trip.dir.filePath(QStringLiteral("files/state")), "a file where the folder would be\n");
        const QString copies = trip.dir.filePath(QStringLiteral("files/state/sent"));
        trip.session->keepSentCopiesIn(QFile::encodeName(copies));
        QVERIFY(trip.connect(Editor::Appends));
        trip.server.send("SENDING notes.txt 1 x\nhello\n");
        QVERIFY(trip.server.waitForReturned("PUT notes.txt 2\nhello\nadded\n"));
        QVERIFY(editorsEnded());
        QVERIFY(eventLoopAnswers());

        const QString path = trip.tempFile(1);
        if (!copyPossible) {
            QCOMPARE(trip.log.last(),
                     QStringLiteral("The edited file notes.txt was sent, but no copy of it could be "
                                    "kept in %1 (%2); it is kept in %3")
                         .arg(copies, systemError(ENOTDIR), quoted(path)));
            QCOMPARE(readFile(path), QByteArray("hello\nadded\n"));
            return;
        }
        QCOMPARE(trip.log.last(), kPushing);
        QVERIFY(!QFile::exists(path));
        const QStringList kept = QDir(copies).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(kept.size(), 1);
        const QRegularExpression name(
            QStringLiteral("^\\d{8}-\\d{6}_127\\.0\\.0\\.1_%1_notes\\.txt$").arg(trip.server.port()));
        QVERIFY2(name.match(kept.first()).hasMatch(), qPrintable(kept.first()));
        QCOMPARE(readFile(copies + QLatin1Char('/') + kept.first()), QByteArray("hello\nadded\n"));
        QCOMPARE(permissionBits(copies + QLatin1Char('/') + kept.first()), mode_t(0600));
        QCOMPARE(permissionBits(copies), mode_t(0700));
        QVERIFY(trip.errors.isEmpty());
    }

    // A file too long for a file return is named as such when it has come, and its
    // edit is not sent cut short: the push-back begins, and the file stays on disk
    // with a line that gives the size its return would have; the connection is still
    // good for the next file. One byte less is no warning (the largest body is sent
    // whole: see roundTrip).
    void tooLongEditIsKept_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("returnBytes");
        const QByteArray line(40000, 'y');
        QTest::newRow("two long lines") << line + '\n' + line + '\n' << 80002;
        QTest::newRow("one byte over, no line end") << QByteArray(65535, 'z') << 65536;
        QTest::newRow("many short lines, one byte over") << QByteArray("123456789abcdef\n").repeated(4096) << 65536;
    }
    void tooLongEditIsKept()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, returnBytes);
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::OnlyTouches));
        const QByteArray count = QByteArray::number(qMax<qsizetype>(body.count('\n'), 1));
        trip.server.send("SENDING long.txt " + count + " x\n" + body + (body.endsWith('\n') ? "" : "\n"));
        const QString path = trip.tempFile(1);
        const QString tooLong = notSentLine(
            QStringLiteral("long.txt"),
            QStringLiteral("its return would be %1 bytes, its final LF included, more than the 65535 a return can hold")
                .arg(returnBytes),
            quoted(path));
        QVERIFY(trip.waitForLog(tooLong));
        QVERIFY(editorsEnded());
        QCOMPARE(trip.log.mid(3),
                 QStringList({kReady, kReceived,
                              QStringLiteral("The file long.txt is too long to be sent back (more than 65535 bytes); "
                                             "an edit of it is sent only if it is at most 65535 bytes, its final LF "
                                             "included"),
                              kPushing, tooLong}));
        QVERIFY(eventLoopAnswers());
        QVERIFY(trip.server.returned().isEmpty());

        trip.server.send("SENDING next.txt 1 x\nok\n");
        QVERIFY(trip.server.waitForReturned("PUT next.txt 1\nok\n"));
    }

    // The warning at arrival holds for the edit, not the file: one made short enough
    // goes back like any other.
    void tooLongFileEditedShortIsSent()
    {
        RoundTrip trip;
        QVERIFY(trip.connectWith(trip.editors.script("bin/shortens", "printf 'short\\n' > \"$1\"\n")));
        trip.server.send("SENDING long.txt 1 x\n" + QByteArray(70000, 'y') + '\n');
        QVERIFY(trip.server.waitForReturned("PUT long.txt 1\nshort\n"));
        QVERIFY(editorsEnded());
        QCOMPARE(trip.log.last(), kPushing);
        QVERIFY(trip.tempFileNames().isEmpty());
    }

    // Whatever stands at the temporary path and is not a regular file is left there,
    // with a line that says where, rather than read, followed or deleted unsent. A
    // FIFO does not hold the event loop up; a link's target is not sent.
    void editLeftAsSomethingElseIsKept_data()
    {
        QTest::addColumn<Editor>("editor");
        QTest::newRow("a folder") << Editor::LeavesAFolder;
        QTest::newRow("a FIFO") << Editor::LeavesAFifo;
        QTest::newRow("a symbolic link") << Editor::LeavesALink;
    }
    void editLeftAsSomethingElseIsKept()
    {
        QFETCH(Editor, editor);
        RoundTrip trip;
        QVERIFY(trip.connect(editor));
        trip.server.send("SENDING gone.txt 1 x\nsome text\n");
        const QString path = trip.tempFile(1);
        const QString kept =
            notSentLine(QStringLiteral("gone.txt"), QStringLiteral("not a regular file"), quoted(path));
        QVERIFY(trip.waitForLog(kept));
        QVERIFY(editorsEnded());
        QCOMPARE(trip.log, kConnectedLog + QStringList({kReady, kReceived, kept}));
        QVERIFY(QFileInfo(path).exists() || QFileInfo(path).isSymLink());
        QCOMPARE(readFile(trip.dir.filePath(QStringLiteral("files/private"))),
                 editor == Editor::LeavesALink ? QByteArray("not for the server\n") : QByteArray("<unreadable>"));
        QVERIFY(eventLoopAnswers());
        QVERIFY(trip.server.returned().isEmpty());
    }

    // A send that fails during the push-back closes the connection, as any failed
    // send does, and the edit stays on disk with a line that says where.
    void failedSendKeepsTheEdit()
    {
        bool locked = true; // as the controls are once connected
        RoundTrip trip;
        QTcpSocket *peer = nullptr;
        trip.server.onConnection = [&peer](QTcpSocket &socket) { peer = &socket; };
        QVERIFY(trip.connect(Editor::Appends));
        QVERIFY(peer);
        QObject::connect(trip.session.get(), &qb::ClientSession::controlsLockedChanged,
                         [&locked](bool now) { locked = now; });
        const QString path = trip.dir.filePath(QStringLiteral("files/temp/edited"));
        writeFile(path, "my edit\r\n");

        // A reset, so that the next send fails; it reaches the client's kernel before
        // abort() returns, and no event is handled until the push-back has run.
        const linger resetOnClose{1, 0};
        QCOMPARE(::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose),
                 0);
        peer->abort();
        QVERIFY(trip.session->connectionAccount());
        const qb::ReceivedFile file{QFile::encodeName(path), "edited.txt", *trip.session->connectionAccount()};
        QVERIFY(!trip.session->edits().pushFileBack(file));

        const QString kept =
            notSentLine(QStringLiteral("edited.txt"), QStringLiteral("the connection failed while sending it"), path);
        QCOMPARE(trip.log, kConnectedLog + QStringList({kPushing, kClosed, kept}));
        QCOMPARE(readFile(path), QByteArray("my edit\r\n"));
        QVERIFY(!trip.session->connected());
        QVERIFY(!locked);
        QVERIFY(trip.errors.isEmpty());
    }

    // The session goes (the program ends) without waiting for editors and without
    // ending them: the editor runs on, and its edit, with no session to go back
    // through, stays on disk.
    void sessionDestroyedWhileEditing()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Waits));
        trip.server.send("SENDING open.txt 1 x\nstill here\n");
        QVERIFY(trip.waitForLog(kReceived));
        QVERIFY(waitUntil([&] { return trip.editors.process(1) != 0; }));

        trip.session.reset();
        QVERIFY(waitUntil([&] { return trip.server.peerClosed(); }));
        QTest::qWait(50);
        QCOMPARE(editorRunsGoing(), 1);
        QCOMPARE(::kill(trip.editors.process(1), 0), 0);
        const QString path = trip.tempFile(1);
        QCOMPARE(readFile(path), QByteArray("still here\n"));

        // Only an editor still running adds its line once released.
        trip.editors.release(1);
        QVERIFY(editorsEnded());
        QCOMPARE(readFile(path), QByteArray("still here\nadded\n"));
        QVERIFY(trip.server.returned().isEmpty());
        QVERIFY(trip.errors.isEmpty());
    }

    // The editor starts with default signal handling, whatever the client itself
    // ignores (its sockets make it ignore a broken pipe).
    void editorStartsWithDefaultSignalHandling()
    {
        // Ignored here as Qt's sockets do, so that the check does not rest on them.
        struct sigaction ignore {
        }, previous{};
        ignore.sa_handler = SIG_IGN;
        QCOMPARE(::sigaction(SIGPIPE, &ignore, &previous), 0);
        const auto restore = qScopeGuard([&] { ::sigaction(SIGPIPE, &previous, nullptr); });

        RoundTrip trip;
        QVERIFY(trip.connect(Editor::ShowsSignals));
        trip.server.send("SENDING sig.txt 0 x\n");
        QVERIFY(waitUntil([&] { return trip.server.returned().count('\n') >= 2; }));
        QVERIFY(editorsEnded());
        const QByteArray returned = trip.server.returned();
        const QRegularExpression field(QStringLiteral("^PUT sig.txt 1\nSigIgn:\\s*([0-9a-f]+)\n$"));
        const QRegularExpressionMatch match = field.match(QString::fromLatin1(returned));
        QVERIFY2(match.hasMatch(), returned.constData());
        const quint64 ignored = match.captured(1).toULongLong(nullptr, 16);
        QCOMPARE(ignored & (quint64(1) << (SIGPIPE - 1)), quint64(0));
    }

    // Input no server should send: the session drops or survives it, writes nowhere
    // but its temporary folder, keeps its event loop going, and returns what it
    // accepted. Each row is a fresh session and connection; the server closes after
    // its bytes.
    void badInput_data()
    {
        QTest::addColumn<QList<QByteArray>>("blocks");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QStringList>("expectedLog");

        QRandomGenerator random(4006);
        auto noise = [&random](qsizetype size) {
            QByteArray data(size, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
            return data;
        };
        QList<QByteArray> randomBlocks;
        for (int i = 0; i < 64; ++i)
            randomBlocks << noise(4 * (1 + random.bounded(2048)));
        qsizetype randomLines = 0;
        for (const QByteArray &block : randomBlocks)
            randomLines += block.count('\n');
        const QStringList none;
        // The file's editor can't be started: it goes back unchanged and stays.
        const auto returned = [](const QString &name) {
            const QString path = QStringLiteral("TMP1.$$$");
            return QStringList{kReady, kReceived, notStartedLine(kMissingEditor, name, systemError(ENOENT)), kPushing,
                               sentUnstartedLine(name, quoted(path))};
        };
        // A file that the server's close leaves incomplete stays, named in a line.
        const auto cutOff = [](const QString &name, qint64 arrived, qint32 announced) {
            return QStringList{kReady,
                               QStringLiteral("The file %1 is incomplete (%2 of %3 lines arrived); it is kept in "
                                              "'TMP1.$$$'")
                                   .arg(name)
                                   .arg(arrived)
                                   .arg(announced)};
        };

        QTest::newRow("random bytes") << randomBlocks << QByteArray() << none;
        QTest::newRow("random bytes as a body")
            << (QList<QByteArray>{"SENDING r.bin 1000000 x\n"} + randomBlocks) << QByteArray()
            << cutOff(QStringLiteral("r.bin"), randomLines, 1000000);
        QTest::newRow("largest count, then the server closes")
            << QList<QByteArray>{"SENDING huge 2147483647 x\nabc\n"} << QByteArray()
            << cutOff(QStringLiteral("huge"), 1, 2147483647);
        QTest::newRow("lowest count") << QList<QByteArray>{"SENDING low -2147483648 x\na\nb\nc\n"}
                                      << QByteArray("PUT low 1\n\n") << returned(QStringLiteral("low"));
        QTest::newRow("NUL in the name") << QList<QByteArray>{bytes("SENDING a\0b 1 x\nz\n", 18)} << QByteArray()
                                         << none;
        QTest::newRow("NUL ends the third field") << QList<QByteArray>{bytes("SENDING a 1 x\0y\n", 16)}
                                                  << QByteArray("PUT a 1\ny\n") << returned(QStringLiteral("a"));
        QTest::newRow("name that is a path")
            << QList<QByteArray>{"SENDING ../../escape.txt 1 x\nhi\n"} << QByteArray("PUT ../../escape.txt 1\nhi\n")
            << returned(QStringLiteral("../../escape.txt"));
        QTest::newRow("control bytes in the name are not shown")
            << QList<QByteArray>{"SENDING a\x1b[2J\x7f 1 x\nhi\n"} << QByteArray("PUT a\x1b[2J\x7f 1\nhi\n")
            << returned(QStringLiteral("a\uFFFD[2J\uFFFD"));
        QTest::newRow("format characters in the name are not shown")
            << QList<QByteArray>{"SENDING \xef\xbb\xbfrtl\xe2\x80\xaetxt.exe\xc2\x9b\xf3\xa0\x80\x81 1 x\nhi\n"}
            << QByteArray("PUT \xef\xbb\xbfrtl\xe2\x80\xaetxt.exe\xc2\x9b\xf3\xa0\x80\x81 1\nhi\n")
            << returned(QStringLiteral("\uFFFDrtl\uFFFDtxt.exe\uFFFD\uFFFD"));
    }
    void badInput()
    {
        QFETCH(QList<QByteArray>, blocks);
        QFETCH(QByteArray, expected);
        QFETCH(QStringList, expectedLog);

        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Missing));
        for (const QByteArray &block : blocks) {
            const QByteArray before = trip.server.returned();
            trip.server.send(block);
            // A header must come as the first byte of a block: let the session take
            // this one whole before the next goes out.
            if (block.startsWith("SENDING ") && expected.size() > before.size())
                QVERIFY(waitUntil([&] { return trip.server.returned().size() > before.size(); }));
            else
                QTest::qWait(5);
        }
        QVERIFY(trip.server.waitForReturned(expected));
        trip.server.closeConnection();
        QVERIFY(trip.waitForLog(kClosed));
        QVERIFY(editorsEnded());

        QCOMPARE(trip.server.returned(), expected);
        // Paths in the lines are shown relative to the temporary folder.
        QStringList log = trip.log;
        log.replaceInStrings(trip.tempDirectory() + QLatin1Char('/'), QString());
        QCOMPARE(log, kConnectedLog + expectedLog + QStringList{kClosed});
        QVERIFY(eventLoopAnswers());
        QCOMPARE(trip.filesWrittenOutsideTemp(), QStringList());
        for (const QString &name : trip.tempFileNames())
            QVERIFY2(QRegularExpression(QStringLiteral("^TMP[0-9]+\\.\\$\\$\\$$")).match(name).hasMatch(),
                     qPrintable(name));
        QVERIFY(trip.errors.isEmpty());

        // The session is still good for a proper file on a new connection.
        QVERIFY(trip.reconnect());
        trip.server.send("SENDING after.txt 1 x\nfine\n");
        QVERIFY(trip.server.waitForReturned("PUT after.txt 1\nfine\n"));
    }

    // A flood of empty files, each returned at once (the editor can't be started, and
    // each says so and keeps its file).
    // Each header goes out once the previous file is back, so each is a block's start.
    // Nothing is left behind per file but the file itself: no run, no open descriptor.
    // (Two thousand files show a leak as well as the ten thousand of earlier runs did,
    // in a fifth of the time.)
    void floodOfEmptyFiles()
    {
        RoundTrip trip;
        QVERIFY(trip.connect(Editor::Missing));
        const qsizetype descriptorsBefore = openDescriptors();
        constexpr int kFiles = 2000;
        QByteArray expected;
        for (int i = 1; i <= kFiles; ++i) {
            const QByteArray name = "e" + QByteArray::number(i);
            trip.server.send("SENDING " + name + " 0 x\n");
            expected += "PUT " + name + " 1\n\n";
            QVERIFY2(waitUntil([&] { return trip.server.returned().size() >= expected.size(); }), name.constData());
        }
        QCOMPARE(trip.server.returned(), expected);
        QVERIFY(editorsEnded());
        QCOMPARE(trip.tempFileNames().size(), kFiles);
        // Waited for, not read once: under ThreadSanitizer beside other work, two more
        // were open for a moment after the last editor thread had counted itself ended.
        // A descriptor kept per file would stay and still fail here.
        QTRY_COMPARE(openDescriptors(), descriptorsBefore);
        QCOMPARE(trip.log.size(), 3 + 5 * kFiles);
        const QString last = QStringLiteral("e%1").arg(kFiles);
        QCOMPARE(trip.log.mid(trip.log.size() - 3),
                 QStringList({notStartedLine(kMissingEditor, last, systemError(ENOENT)), kPushing,
                              sentUnstartedLine(last, quoted(trip.tempFile(kFiles)))}));
        QVERIFY(eventLoopAnswers());
        QCOMPARE(trip.filesWrittenOutsideTemp(), QStringList());
        QVERIFY(trip.errors.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestEditorRuns)
#include "test_editor_runs.moc"
