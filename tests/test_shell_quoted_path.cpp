// Paths as our lines show them: bare when a shell reads them as they stand, else in
// single quotes; either way a shell given the shown form gets the path back.
#include "base/shell_quoted_path.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Checks each path twice: the quoted form must equal the expected text, and /bin/sh, given that
// form on a printf command line, must print the path's exact bytes. The data slot supplies the
// rows, and shownAndReadBack runs once for each in a fresh folder. Neither check is enough alone:
// a=b, for one, would come back from the shell even if it were shown bare.
class TestShellQuotedPath : public QObject {
    Q_OBJECT
private slots:
    void shownAndReadBack_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("shown");
        const auto bare = [](const char *name, const QString &path) { QTest::newRow(name) << path << path; };
        bare("plain", "/tmp/quillbox-Xq3k9a/notes.txt");
        bare("every plain character", "/a_b-c.d+e,f:g@h/XYZ0123");
        bare("beyond ASCII", QStringLiteral("/home/j\u00fcrgen/\u30e1\u30e2.txt"));
        QTest::newRow("temporary name") << "/tmp/TMP1.$$$"
                                        << "'/tmp/TMP1.$$$'";
        // Bare, this would be two arguments, which printf '%s' prints as /home/ab/x.
        QTest::newRow("blank") << "/home/a b/x"
                               << "'/home/a b/x'";
        // Three pieces that the shell joins into one word: '/tmp/it', then \', then 's'.
        QTest::newRow("single quote") << "/tmp/it's"
                                      << "'/tmp/it'\\''s'";
        QTest::newRow("quotes only") << "''"
                                     << "''\\'''\\'''";
        QTest::newRow("backslash, double quote, backquote") << "/t/a\\b\"c`d"
                                                            << "'/t/a\\b\"c`d'";
        QTest::newRow("command characters") << "/t/a;b&c|d<e>f(g)"
                                            << "'/t/a;b&c|d<e>f(g)'";
        // Run in a folder that holds a and b, with a home of its own: a bare form
        // would expand there.
        QTest::newRow("pattern") << "?"
                                 << "'?'";
        // Bare, this would expand to a, b and home, printed as abhome.
        QTest::newRow("star") << "*"
                              << "'*'";
        QTest::newRow("bracket") << "[ab]"
                                 << "'[ab]'";
        QTest::newRow("tilde") << "~/notes"
                               << "'~/notes'";
        // Bare, the # would start a comment and printf would get no argument.
        QTest::newRow("hash at the start") << "#notes"
                                           << "'#notes'";
        QTest::newRow("assignment") << "a=b"
                                    << "'a=b'";
        QTest::newRow("braces, bang, percent") << "/t/{a,b}!%1"
                                               << "'/t/{a,b}!%1'";
        QTest::newRow("line end and tab") << "/t/a\nb\tc"
                                          << "'/t/a\nb\tc'";
        QTest::newRow("C1 control") << QStringLiteral("/t/a\u0085b") << QStringLiteral("'/t/a\u0085b'");
        // printf prints nothing with or without the '', so only the comparison of the shown text
        // guards this row.
        QTest::newRow("empty") << QString() << "''";
    }
    void shownAndReadBack()
    {
        QFETCH(QString, path);
        QFETCH(QString, shown);
        QCOMPARE(qb::shellQuotedPath(path), shown);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char *name : {"a", "b"}) {
            QFile file(dir.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(dir.path()).mkdir("home"));
        QProcess shell;
        shell.setWorkingDirectory(dir.path());
        // Starts out empty, so the shell is given these three variables and none of the caller's.
        QProcessEnvironment environment;
        environment.insert("HOME", dir.filePath("home"));
        environment.insert("PATH", "/usr/bin:/bin");
        environment.insert("LC_ALL", "C.UTF-8");
        shell.setProcessEnvironment(environment);
        // The shown form is appended as it is, for the shell to parse. It is printf's argument and
        // not its format, so a % in it stays plain, and no line end is added to the output.
        shell.start("/bin/sh", {"-c", "printf '%s' " + shown});
        QVERIFY(shell.waitForFinished());
        QCOMPARE(shell.exitCode(), 0);
        QCOMPARE(shell.readAllStandardOutput(), path.toUtf8());
    }
};

QTEST_GUILESS_MAIN(TestShellQuotedPath)
#include "test_shell_quoted_path.moc"
