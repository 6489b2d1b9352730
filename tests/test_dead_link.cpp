// A real dead link: the client and a server on the loopback interface of a network
// namespace of the test's own, the interface taken down under an open connection
// and brought up again. The connection ends within 90 s (keep-alive and the user
// time-out), and the edit written into the dead connection reaches the server once
// the link is back and Quillbox has connected again by itself. Needs the right to
// make a network namespace (root, or a user namespace); skipped with the reason
// where it can't be made.
#include "support/editor_scripts.h"
#include "support/loopback_server.h"
#include "support/session_fixture.h"
#include "support/wait_until.h"

#include "session/editor_run.h"
#include "session/waiting_edits.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Why the namespace could not be made; empty when the test runs in one.
QString g_noNamespace;

// Takes the loopback interface of this namespace up or down; the reason when it can't.
QString setLoopback(bool up)
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    QString failure;
    if (::ioctl(probe, SIOCGIFFLAGS, &request) != 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
    } else {
        request.ifr_flags = up ? short(request.ifr_flags | IFF_UP) : short(request.ifr_flags & ~IFF_UP);
        if (::ioctl(probe, SIOCSIFFLAGS, &request) != 0)
            failure = QString::fromLocal8Bit(std::strerror(errno));
    }
    ::close(probe);
    return failure;
}

} // namespace

class TestDeadLink : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!g_noNamespace.isEmpty())
            QSKIP(qPrintable("no network namespace of its own: " + g_noNamespace));
        qputenv("PATH", "/usr/bin:/bin");
        qputenv("LC_ALL", "C");
    }

    void deadLinkEndsAndTheEditGoesOutWhenBack()
    {
        LoopbackServer server;
        QVERIFY(server.listening());
        SessionFixture fixture;
        EditorScripts editors(fixture.dir.path());
        fixture.session->useOutbox(QFile::encodeName(fixture.dir.filePath("outbox")));
        qb::Account account{"127.0.0.1", server.portText().toUtf8(), "u", "p", QFile::encodeName(editors.waits())};
        account.reconnect = true;
        fixture.selected = account;
        fixture.connectSelected();
        QVERIFY(server.waitForLogin());
        server.send("SENDING cut.txt 1 x\nbefore\n");
        QVERIFY(waitUntil([&] { return editors.process(1) != 0; }));

        // The link dies without a word; then the edit is written into it.
        QCOMPARE(setLoopback(false), QString());
        QElapsedTimer sinceCut;
        sinceCut.start();
        editors.release(1);
        QVERIFY(editorsEnded());
        QCOMPARE(fixture.session->edits().waitingEdits()->edits().size(), size_t(1));
        const QString dead =
            QStringLiteral("The connection to 127.0.0.1 port %1 gave no sign of life for about a minute, "
                           "so it was ended (the network or the server is gone).")
                .arg(server.port());
        const bool ended = waitUntil([&] { return fixture.log.contains("Connection closed."); }, 90'000);
        const qint64 took = sinceCut.elapsed();
        QVERIFY2(ended, qPrintable(fixture.log.join('\n')));
        QVERIFY2(took < 90'000, qPrintable(QString::number(took)));
        QVERIFY2(fixture.log.contains(dead), qPrintable(fixture.log.join('\n')));
        QCOMPARE(fixture.errors.size(), 1); // the timed-out connection's own box, once

        // The server side lets go of it too, and the link comes back.
        server.reset();
        QCOMPARE(setLoopback(true), QString());
        QVERIFY(waitUntil([&] { return server.connections() == 2; }, 90'000));
        QVERIFY(server.waitForReturned("PUT cut.txt 2\nbefore\nadded\n", 30'000));
        QVERIFY(waitUntil([&] { return fixture.session->edits().waitingEdits()->edits().empty(); }, 30'000));
        QCOMPARE(fixture.errors.size(), 1); // no box for the tries
        fixture.disconnect();
    }
};

// The namespace is made before anything else runs, so that every thread of the test
// lives in it; the rest of the machine's network is never touched.
int main(int argc, char **argv)
{
    if (::unshare(CLONE_NEWNET) != 0)
        g_noNamespace = QStringLiteral("unshare(CLONE_NEWNET): ") + QString::fromLocal8Bit(std::strerror(errno));
    else if (const QString failure = setLoopback(true); !failure.isEmpty())
        g_noNamespace = QStringLiteral("the loopback interface can't be brought up: ") + failure;
    QCoreApplication app(argc, argv);
    TestDeadLink test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_dead_link.moc"
