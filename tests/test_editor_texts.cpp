// The editor's texts: the first line of its error output, how to make a known
// editor wait, and which editor of this desktop stands in for the Windows default.
#include "session/desktop_editor.h"
#include "session/editor_process.h"
#include "session/editor_wait_option.h"
#include "support/file_helpers.h"

#include <QTemporaryDir>
#include <QtTest>

// Checks three text helpers and the editor lookup of the qb namespace, table by table. Qt Test
// calls each function ending in _data first, then runs the slot of the same name once per row,
// with a fresh fetch of the columns. The names and types given to QFETCH must therefore match
// those in addColumn. The first three tests only compare returned values, while the last one
// builds folders and scripts in a temporary directory and searches them.
class TestEditorTexts : public QObject {
    Q_OBJECT
private slots:
    void firstErrorLine_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<QString>("line");
        QTest::newRow("nothing") << QByteArray("\n \n") << false << QString();
        // Blank lines around the text don't count as more output, so no ellipsis is added, and the
        // spaces around "why" are trimmed.
        QTest::newRow("one line") << QByteArray("\n  why  \n\n") << false << "why";
        QTest::newRow("more lines") << QByteArray("why\nhow to go on\n") << false << QStringLiteral("why\u2026");
        // Only a blank line follows "why" here, as in a one-line output, but cut is true: the
        // ellipsis has to appear because text was dropped before this call.
        QTest::newRow("more than was kept") << QByteArray("why\n\n") << true << QStringLiteral("why\u2026");
        // The tab and the escape byte each become U+FFFD, while the printable "[0m" stays. The
        // carriage return belongs to the line's end and leaves no replacement character.
        QTest::newRow("control characters")
            << QByteArray("a\tb\x1b[0m\r\n") << false << QStringLiteral("a\ufffdb\ufffd[0m");
        // Of 400 characters 300 are kept and the ellipsis comes on top, so the result is 301 long.
        QTest::newRow("a very long line")
            << QByteArray(400, 'x') << false << QString(300, QLatin1Char('x')) + QChar(0x2026);
    }
    void firstErrorLine()
    {
        QFETCH(QByteArray, output);
        QFETCH(bool, cut);
        QFETCH(QString, line);
        QCOMPARE(qb::firstErrorLine(output, cut), line);
    }

    void waitOptionAdvice_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QString>("advice");
        QTest::newRow("gedit") << "gedit"
                               << "gedit needs its wait option: enter \"gedit --wait\" as the editor";
        // The advice opens with the bare program name, but the command to enter keeps the full
        // path. The wait option goes right after the program, ahead of the user's own -n.
        QTest::newRow("path, options kept")
            << "/usr/bin/code -n"
            << "code needs its wait option: enter \"/usr/bin/code --wait -n\" as the editor";
        QTest::newRow("kate") << "kate"
                              << "kate needs its wait option: enter \"kate --block\" as the editor";
        QTest::newRow("gvim") << "gvim"
                              << "gvim needs its wait option: enter \"gvim -f\" as the editor";
        QTest::newRow("mousepad")
            << "mousepad"
            << "mousepad needs its wait option: enter \"mousepad --disable-server\" as the editor";
        // The reverse case: an option has to go rather than be added. Without -n the same command
        // gets no advice, as a later row checks.
        QTest::newRow("emacsclient -n") << "emacsclient -c -n"
                                        << "emacsclient returns at once with -n: leave it out of the editor";
        QTest::newRow("pluma") << "pluma"
                               << "pluma has no wait option and returns at once while another pluma window is open: "
                                  "close those first, or choose another editor";
        // Already told to wait (a user who closed it at once), or unknown: nothing to add.
        QTest::newRow("gedit --wait") << "gedit --wait" << QString();
        QTest::newRow("emacsclient") << "emacsclient -c" << QString();
        QTest::newRow("unknown") << "my-editor" << QString();
        QTest::newRow("empty") << "" << QString();
    }
    void waitOptionAdvice()
    {
        QFETCH(QString, editor);
        QFETCH(QString, advice);
        QCOMPARE(qb::waitOptionAdvice(editor), advice);
    }

    void windowsDefaultEditor_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<bool>("isDefault");
        QTest::newRow("as a new account has it") << "c:\\windows\\notepad.exe" << true;
        QTest::newRow("another letter case") << "C:\\Windows\\NOTEPAD.EXE" << true;
        QTest::newRow("without its extension") << "c:\\windows\\notepad" << false;
        // The whole path has to match, not just the file name, though letter case is ignored.
        QTest::newRow("another program") << "notepad.exe" << false;
    }
    void windowsDefaultEditor()
    {
        QFETCH(QString, editor);
        QFETCH(bool, isDefault);
        QCOMPARE(qb::isWindowsDefaultEditor(editor), isDefault);
    }

    // quillbox-terminal-editor in PATH, else beside the program, else $VISUAL, else
    // $EDITOR; a file there that can't be run is passed over, and so is a variable
    // that names the Windows default itself.
    void desktopEditor_data()
    {
        QTest::addColumn<QStringList>("terminalEditors"); // folders holding one: "path", "beside", "unrunnable"
        QTest::addColumn<QByteArray>("visual");
        QTest::addColumn<QByteArray>("editor");
        QTest::addColumn<QString>("chosen"); // a folder's name, or the text; empty: none
        QTest::newRow("in PATH before beside")
            << QStringList{"path", "beside"} << QByteArray("vim") << QByteArray() << "path";
        QTest::newRow("beside the program") << QStringList{"beside"} << QByteArray() << QByteArray() << "beside";
        QTest::newRow("one that can't be run")
            << QStringList{"unrunnable"} << QByteArray("emacs -nw") << QByteArray("vi") << "emacs -nw";
        // A $VISUAL of nothing but spaces counts as unset, so the search goes on to $EDITOR.
        QTest::newRow("$EDITOR") << QStringList() << QByteArray("  ") << QByteArray("nano") << "nano";
        QTest::newRow("$VISUAL is the Windows default")
            << QStringList() << QByteArray("C:\\Windows\\notepad.exe") << QByteArray("nano") << "nano";
        QTest::newRow("none") << QStringList() << QByteArray() << QByteArray() << QString();
    }
    void desktopEditor()
    {
        QFETCH(QStringList, terminalEditors);
        QFETCH(QByteArray, visual);
        QFETCH(QByteArray, editor);
        QFETCH(QString, chosen);
        QTemporaryDir dir;
        // All four folders exist in every row, whether or not they get a file. "other" stays
        // empty, so the search must get past a PATH entry without the editor.
        for (const char *folder : {"path", "beside", "unrunnable", "other"})
            QVERIFY(QDir(dir.path()).mkpath(folder));
        for (const QString &folder : terminalEditors) {
            const QString file = dir.filePath(folder + "/quillbox-terminal-editor");
            writeFile(file, "#!/bin/sh\n");
            // setPermissions replaces the whole set, leaving the owner read and execute. The
            // "unrunnable" file keeps what writeFile gave it, and its row depends on that not
            // including execute permission.
            if (folder != QLatin1String("unrunnable"))
                QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::ExeOwner));
        }
        // The places are passed in as values, so the rows needn't change the environment of the
        // test process.
        qb::DesktopEditorPlaces places;
        places.path =
            QFile::encodeName(dir.filePath("other") + ':' + dir.filePath("path") + ':' + dir.filePath("unrunnable"));
        places.programFolder = QFile::encodeName(dir.filePath("beside"));
        places.visual = visual;
        places.editor = editor;
        const std::optional<QString> found = qb::desktopEditor(places);
        // No editor is expressed by an empty optional, not by an empty string. In the branches
        // below, value_or turns a missing result into a failed comparison instead of reading an
        // empty optional.
        if (chosen.isEmpty())
            QVERIFY(!found);
        else if (chosen == QLatin1String("path") || chosen == QLatin1String("beside"))
            QCOMPARE(found.value_or(QString()), dir.filePath(chosen + "/quillbox-terminal-editor"));
        else
            QCOMPARE(found.value_or(QString()), chosen);
    }
};

// The guiless main sets up a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestEditorTexts)
#include "test_editor_texts.moc"
