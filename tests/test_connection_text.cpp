// The line after a connection's error box, for the failures a loopback server can't
// bring about: a network or host out of reach, no answer, a name service that fails;
// and the file of trusted servers as the refusals name it.
#include "session/connection_text.h"

#include <QtTest>

#include <cerrno>
#include <netdb.h>

using qb::SocketErrorEvent;

Q_DECLARE_METATYPE(qb::SocketErrorEvent)

class TestConnectionText : public QObject {
    Q_OBJECT
private slots:
    void errorLine_data()
    {
        QTest::addColumn<SocketErrorEvent>("event");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("line");
        QTest::newRow("timed out") << SocketErrorEvent::Connect << int(ETIMEDOUT)
                                   << "The connection to files.example port 4006 timed out: no answer came. Is the "
                                      "host right and the server up, or does a firewall drop the connection?";
        QTest::newRow("network unreachable")
            << SocketErrorEvent::Connect << int(ENETUNREACH)
            << "files.example port 4006 can't be reached: this computer has no way to that network. Is this computer "
               "on the network, is the host right?";
        QTest::newRow("host unreachable")
            << SocketErrorEvent::Connect << int(EHOSTUNREACH)
            << "files.example port 4006 can't be reached: the host does not answer on the network. Is it up, is the "
               "host right, or is a firewall in the way?";
        QTest::newRow("name not found")
            << SocketErrorEvent::Lookup << int(EAI_NONAME)
            << "No host named files.example was found, so nothing was tried on port 4006: is the host name spelt "
               "right, and is this computer on the network that knows it?";
        QTest::newRow("no name server")
            << SocketErrorEvent::Lookup << int(EAI_AGAIN)
            << "The host name files.example could not be looked up just now (no name server answered), so nothing "
               "was tried on port 4006: is this computer on the network? Then connect again.";
        QTest::newRow("TLS") << SocketErrorEvent::Connect << int(EPROTO)
                             << "No secure connection (TLS) to files.example port 4006: the handshake failed.";
        QTest::newRow("nothing to add") << SocketErrorEvent::General << int(EIO) << QString();
    }
    void errorLine()
    {
        QFETCH(SocketErrorEvent, event);
        QFETCH(int, code);
        QFETCH(QString, line);
        QCOMPARE(qb::connection_text::errorLine(event, code, QStringLiteral("files.example"), 4006,
                                                QStringLiteral("the handshake failed")),
                 line);
    }

    // The refusals name the file of trusted servers as a shell reads it, so that the
    // line of a server can be taken out of it with the path as shown.
    void trustedServersFileInTheRefusals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("naming");
        const QString file = QStringLiteral("/home/Bob's files/known_servers");
        const QString shown = QStringLiteral("'/home/Bob'\\''s files/known_servers'");
        const QByteArray remembered = QByteArray("AA:").repeated(31) + "AA";
        const QByteArray presented = QByteArray("BB:").repeated(31) + "BB";
        using namespace qb::tls_text;
        QTest::newRow("changed, in a box") << changed("files.example", 4006, remembered, presented, file)
                                           << " remove the line of files.example from " + shown + " and connect again";
        QTest::newRow("changed, in the log")
            << changed("files.example", 4006, remembered, presented, file, Shown::InTheLog)
            << " remove the line of files.example from " + shown + " and connect again.";
        QTest::newRow("unreadable") << unreadable("files.example", 4006, file)
                                    << "The file of trusted servers " + shown + " can't be read ";
        // The numbers filled in after the path never land in it.
        QTest::newRow("unreadable, a path holding %4")
            << unreadable("files.example", 4006, "/srv/a%4b/known_servers")
            << "The file of trusted servers '/srv/a%4b/known_servers' can't be read ";
    }
    void trustedServersFileInTheRefusals()
    {
        QFETCH(QString, text);
        QFETCH(QString, naming);
        QVERIFY2(text.contains(naming), qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestConnectionText)
#include "test_connection_text.moc"
