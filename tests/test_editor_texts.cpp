// What the log says of an editor in its own words: the first line of its error
// output, and how to make a known editor wait.
#include "session/editor_process.h"
#include "session/editor_wait_option.h"

#include <QtTest>

class TestEditorTexts : public QObject {
    Q_OBJECT
private slots:
    void firstErrorLine_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<QString>("line");
        QTest::newRow("nothing") << QByteArray("\n \n") << false << QString();
        QTest::newRow("one line") << QByteArray("\n  why  \n\n") << false << "why";
        QTest::newRow("more lines") << QByteArray("why\nhow to go on\n") << false << QStringLiteral("why\u2026");
        QTest::newRow("more than was kept") << QByteArray("why\n\n") << true << QStringLiteral("why\u2026");
        QTest::newRow("control characters")
            << QByteArray("a\tb\x1b[0m\r\n") << false << QStringLiteral("a\ufffdb\ufffd[0m");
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
};

QTEST_GUILESS_MAIN(TestEditorTexts)
#include "test_editor_texts.moc"
