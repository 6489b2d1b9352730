// A server's file name or a host that holds "%1"-like text shows in our lines as it is:
// no text put into a line is ever filled in again with the values that follow it.
#include "base/error_text.h"
#include "protocol/file_receiver.h"
#include "session/connection_text.h"
#include "session/edit_log_text.h"

#include <QtTest>

#include <cerrno>

// Pairs finished lines from the program's text functions with the exact text expected, and one
// test body compares the two. The names and hosts put in carry marks such as %1 themselves. A
// function that filled in its values one after another would replace such a mark inside a name
// already placed.
class TestLogTexts : public QObject {
    Q_OBJECT
private slots:
    void placeholdersInNamesStayAsTheyAre_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        QTest::newRow("an incomplete file")
            << qb::receiver_log::incompleteFile("a%2b%4.txt", 1, 3, "/t/TMP1")
            << "The file a%2b%4.txt is incomplete (1 of 3 lines arrived); it is kept in /t/TMP1";
        QTest::newRow("a file too long to go back")
            << qb::edit_log::tooLongToGoBack(QStringLiteral("x%1%2.txt"))
            << "The file x%1%2.txt is too long to be sent back (more than 65535 bytes); an edit of it is sent only "
               "if it is at most 65535 bytes, its final LF included";
        QTest::newRow("a file refused when too many are held")
            << qb::edit_log::tooManyFilesHeld(QStringLiteral("f%1%2.txt"), 1000)
            << "The file f%1%2.txt was not taken: 1000 files from servers are open in an editor or waiting for one, "
               "the most Quillbox holds, so the connection is closed.";
        // With the host filled in first and the port in a second pass, the %2 inside h%2 would
        // take the port too, and the line would begin "The connection to h4006 port 4006".
        QTest::newRow("a refused connection")
            << qb::connection_text::errorLine(qb::SocketErrorEvent::Connect, ECONNREFUSED, QStringLiteral("h%2"), 4006)
            << "The connection to h%2 port 4006 was refused: nothing listens there. Is the server running, is the "
               "port right?";
        // The reason comes from errorString for the same code, so this row does not fix its
        // wording, only its place in the line.
        QTest::newRow("a failed receive")
            << qb::connection_text::errorLine(qb::SocketErrorEvent::Receive, ECONNRESET, QStringLiteral("h%3%4"), 1)
            << "The connection to h%3%4 port 1 failed while receiving (" + qb::errorString(ECONNRESET)
                + ") and is closed: connect again when the server is back.";
    }
    void placeholdersInNamesStayAsTheyAre()
    {
        QFETCH(QString, line);
        QTEST(line, "expected");
    }
};

QTEST_GUILESS_MAIN(TestLogTexts)
#include "test_log_texts.moc"
