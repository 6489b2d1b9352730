// The client socket against a real server on 127.0.0.1: notifications and their
// order, the active flag, the error texts, and delivery of every byte.
#include "platform/client_socket.h"
#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "support/socket_test_helpers.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using qb::ClientSocket;
using qb::SocketErrorEvent;

namespace {

// Upper bound for each wait that uses it, not a delay: the QTRY macros return as soon as their
// condition holds, so a generous value costs time only when a test fails.
constexpr int kTimeoutMs = 20000;

} // namespace

class TestClientSocket : public QObject {
    Q_OBJECT

    QTcpServer m_server;
    // The sink that init() replaced. It must be put back, because the one installed there captures
    // this object.
    qb::ErrorSink m_previousSink;
    // Everything the socket reports, errors of the error box included, in order.
    QStringList m_events;
    // Filled by the handler from makeSocket(). Its size is written into the "disconnected" entry,
    // so that entry also proves how much data had been handed over before the close was reported.
    QByteArray m_received;

    // A socket aimed at the test server whose notifications are written to m_events;
    // data is taken as it arrives.
    std::unique_ptr<ClientSocket> makeSocket(const QString &host = "127.0.0.1")
    {
        auto socket = std::make_unique<ClientSocket>();
        ClientSocket *s = socket.get();
        s->setHost(host);
        s->setPort(m_server.serverPort());
        connect(s, &ClientSocket::connected, this,
                [this, s] { m_events << QString("connected active=%1").arg(s->active()); });
        connect(s, &ClientSocket::disconnected, this, [this, s] {
            m_events << QString("disconnected active=%1 bytes=%2").arg(s->active()).arg(m_received.size());
        });
        connect(s, &ClientSocket::errorOccurred, this, [this](SocketErrorEvent event, int &code) {
            m_events << QString("%1 %2").arg(eventName(event)).arg(code);
        });
        connect(s, &ClientSocket::dataArrived, this, [this, s] { m_received += s->receiveText().toByteArray(); });
        return socket;
    }

    QStringList eventsStartingWith(const QString &prefix) const
    {
        // The prefix is escaped so that it matches literally, and anchored so that it must stand
        // at the start of the entry.
        return m_events.filter(QRegularExpression("^" + QRegularExpression::escape(prefix)));
    }

    // Looks for a pending connection first: the event loop may have accepted it during an earlier
    // wait, and waitForNewConnection() would then wait for another one until the timeout. The
    // returned socket is a child of m_server, so callers don't delete it; null means that nobody
    // connected in time.
    QTcpSocket *acceptOne()
    {
        if (!m_server.hasPendingConnections() && !m_server.waitForNewConnection(kTimeoutMs))
            return nullptr;
        return m_server.nextPendingConnection();
    }

    // Port 0 lets the system pick a free port, and the probe stops listening when it goes out of
    // scope. The number returned had a listener a moment ago and has none now, so a connection to
    // it is refused.
    static quint16 closedPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

private slots:
    void init()
    {
        m_events.clear();
        m_received.clear();
        // Errors go into the same list as the notifications, which lets a test check that an error
        // was raised after it was offered.
        m_previousSink = qb::setErrorSink([this](const QString &text) { m_events << "error: " + text; });
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
    }

    // Also runs after a failed test, so the next one finds the server closed and can listen again
    // on a new port.
    void cleanup()
    {
        m_server.close();
        qb::setErrorSink(m_previousSink);
    }

    void connectSendAndClose()
    {
        auto socket = makeSocket();
        socket->sendText("not connected\n"); // nothing to send on, nothing reported
        socket->open();
        QVERIFY(!socket->active());
        QVERIFY(m_events.isEmpty()); // the outcome comes later, from the event loop

        QTRY_COMPARE_WITH_TIMEOUT(m_events, QStringList({"connected active=1"}), kTimeoutMs);
        QVERIFY(socket->active());
        QTcpSocket *peer = acceptOne();
        QVERIFY(peer);

        socket->sendText("someone replacemenowok\n");
        socket->sendText("PUSH\n");
        QByteArray atServer;
        // TCP may deliver the two texts in any number of pieces, so they are gathered until 23 + 5
        // = 28 bytes are there. The test is >= and not ==, so surplus bytes end the wait and fail
        // the comparison below.
        QTRY_VERIFY_WITH_TIMEOUT((atServer += peer->readAll()).size() >= 28, kTimeoutMs);
        QCOMPARE(atServer, QByteArray("someone replacemenowok\nPUSH\n"));

        socket->open(); // already active: nothing happens
        socket->close();
        // Compared without returning to the event loop: disconnected() has to come from inside
        // close(), with active() already false.
        QCOMPARE(m_events, QStringList({"connected active=1", "disconnected active=0 bytes=0"}));
        socket->close();
        socket->sendText("after close\n");
        // Once the peer has seen the end of the connection, no more bytes can arrive, so the empty
        // read below proves that the text sent after close() went nowhere.
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, kTimeoutMs);
        QCOMPARE(peer->readAll(), QByteArray());
        QCOMPARE(m_events.size(), 2);
    }

    // Every connection notices a dead link within about a minute: keep-alive probes
    // after 30 s of silence, every 10 s, 3 of them, and at most 60 s for sent data to
    // be acknowledged, as the socket reads them back.
    void connectionHasKeepAlive()
    {
        auto socket = makeSocket();
        QVERIFY(!socket->keepAlive());
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(socket->active(), kTimeoutMs);
        const std::optional<qb::KeepAlive> keepAlive = socket->keepAlive();
        QVERIFY(keepAlive);
        QCOMPARE(*keepAlive, (qb::KeepAlive{30, 10, 3, 60000}));
        socket->close();
    }

    // Output still queued when the user closes is delivered before the connection ends.
    void closeDeliversQueuedOutput()
    {
        auto socket = makeSocket();
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(socket->active(), kTimeoutMs);
        QTcpSocket *peer = acceptOne();
        QVERIFY(peer);

        // 16 MiB, and the peer's side doesn't read until the event loop runs again. That makes it
        // likely that much of the data is still queued in the client when close() is called.
        QByteArray big(16 << 20, '\0');
        for (qsizetype i = 0; i < big.size(); ++i)
            big[i] = patternByte(i);
        socket->sendText(big);
        socket->close();

        QByteArray atServer;
        connect(peer, &QTcpSocket::readyRead, this, [&] { atServer += peer->readAll(); });
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, kTimeoutMs);
        // Takes whatever is left in the peer's buffer, including data that arrived before the
        // readyRead handler was connected.
        atServer += peer->readAll();
        QCOMPARE(atServer.size(), big.size());
        QVERIFY(atServer == big);
    }

    void portUsesLow16Bits_data()
    {
        // With a server on port 40000, the rows set 105536 and -25536. The low 16 bits of both are
        // 40000, so both must reach the server.
        QTest::addColumn<int>("offset");
        QTest::newRow("port + 65536") << 65536;
        QTest::newRow("port - 65536 (negative)") << -65536;
    }
    void portUsesLow16Bits()
    {
        QFETCH(int, offset);
        auto socket = makeSocket();
        socket->setPort(int(m_server.serverPort()) + offset);
        socket->open();
        QTRY_COMPARE_WITH_TIMEOUT(m_events, QStringList({"connected active=1"}), kTimeoutMs);
        QVERIFY(acceptOne());
    }

    // Refused or unreachable: the error is offered, then raised; the socket stays
    // inactive and no disconnected() comes. Unreachable is known to connect() at once
    // (a broadcast address) and is still reported from the event loop.
    void attemptFails_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("code");
        QTest::newRow("refused") << "127.0.0.1" << ECONNREFUSED;
        QTest::newRow("unreachable") << "255.255.255.255" << ENETUNREACH;
    }
    void attemptFails()
    {
        QFETCH(QString, host);
        QFETCH(int, code);
        auto socket = makeSocket(host);
        socket->setPort(closedPort());
        socket->open();
        QVERIFY(m_events.isEmpty());
        const QString message = QString("error: Asynchronous socket error %1.").arg(code);
        // Waits for the raised error because it is the last of the two entries; the exact
        // comparison then shows that the offer came before it and that no disconnected() was
        // recorded.
        QTRY_VERIFY_WITH_TIMEOUT(m_events.contains(message), kTimeoutMs);
        QCOMPARE(m_events, QStringList({QString("connect %1").arg(code), message}));
        QVERIFY(!socket->active());

        // Nothing is left pending: a new attempt to a live server goes through.
        socket->setHost("127.0.0.1");
        socket->setPort(m_server.serverPort());
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("connected active=1"), kTimeoutMs);
    }

    // An empty host fails inside open(): offered, closed, raised.
    void emptyHost_data()
    {
        QTest::addColumn<bool>("handlerClearsCode");
        QTest::newRow("code left") << false;
        QTest::newRow("code cleared by the handler") << true;
    }
    void emptyHost()
    {
        QFETCH(bool, handlerClearsCode);
        auto socket = makeSocket("");
        // Runs after the recording handler, so m_events still shows EDESTADDRREQ while open() gets
        // 0 back and raises nothing.
        if (handlerClearsCode)
            connect(socket.get(), &ClientSocket::errorOccurred, this, [](SocketErrorEvent, int &code) { code = 0; });
        QString raised;
        try {
            socket->open();
        } catch (const qb::SocketError &error) {
            raised = QString::fromUtf8(error.what());
        }
        QCOMPARE(raised, handlerClearsCode ? QString() : QString("No address specified"));
        // Checked right after open() with no event loop in between. disconnected() is expected in
        // both rows, so clearing the code suppresses the exception but not the closing.
        QCOMPARE(m_events, QStringList({QString("lookup %1").arg(EDESTADDRREQ), "disconnected active=0 bytes=0"}));
        QVERIFY(!socket->active());
    }

    void lookupFails()
    {
        // The top-level domain "invalid" is reserved and has no hosts, so the lookup fails with or
        // without a network. Which code it fails with depends on the system, hence the pattern
        // below instead of a fixed text.
        auto socket = makeSocket("no-such-host.invalid");
        socket->open();
        QVERIFY(m_events.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(m_events.size(), 3, kTimeoutMs);

        // The optional minus sign is needed because the resolver codes of glibc are negative, for
        // instance -2 for an unknown name, while errno values are positive.
        const QRegularExpression shape(R"(^error: Windows socket error: (.+) \((-?\d+)\), on API 'ASync Lookup'$)");
        const QRegularExpressionMatch match = shape.match(m_events[2]);
        QVERIFY2(match.hasMatch(), qPrintable(m_events[2]));
        const int code = match.captured(2).toInt();
        QVERIFY(code != 0);
        // The system's text for the code: a resolver code, or an errno value.
        const QString text = match.captured(1);
        QVERIFY2(text == QString::fromLocal8Bit(gai_strerror(code)) || text == QString::fromLocal8Bit(strerror(code)),
                 qPrintable(text));
        QCOMPARE(m_events.mid(0, 2), QStringList({QString("lookup %1").arg(code), "disconnected active=0 bytes=0"}));
        QVERIFY(!socket->active());
    }

    // The peer sends and closes: disconnected() once, after every byte. In the second
    // row the handler runs a nested event loop (as a modal box does) while the rest of
    // the data and the close come in.
    void peerCloses_data()
    {
        QTest::addColumn<bool>("handlerBusy");
        QTest::newRow("handler takes the data at once") << false;
        QTest::newRow("handler busy in a nested loop") << true;
    }
    void peerCloses()
    {
        QFETCH(bool, handlerBusy);
        auto socket = makeSocket();
        QTcpSocket *peer = nullptr;
        // Cleared before the nested loop starts, so if the handler were entered again from inside
        // that loop it would count the depth but not write the tail a second time.
        bool busyOnce = handlerBusy;
        int depth = 0;
        int deepest = 0;
        connect(socket.get(), &ClientSocket::dataArrived, this, [&] {
            // Records the deepest nesting seen. A second dataArrived() delivered while the first
            // handler is still in its nested loop would raise it to 2.
            deepest = std::max(deepest, ++depth);
            if (busyOnce) {
                busyOnce = false;
                peer->write("tail of the file\n");
                peer->disconnectFromHost();
                QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, kTimeoutMs);
                // The peer is finished, and the client now has 100 ms in the nested loop to report
                // the tail or the close too early. Both must wait until this handler has returned.
                QTest::qWait(100);
            }
            --depth;
        });
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(socket->active(), kTimeoutMs);
        peer = acceptOne();
        QVERIFY(peer);

        const QByteArray head = "SENDING notes.txt 2 x\nfirst line\n";
        peer->write(head);
        if (!handlerBusy)
            peer->disconnectFromHost();
        const QByteArray expected = handlerBusy ? head + "tail of the file\n" : head;
        QTRY_COMPARE_WITH_TIMEOUT(eventsStartingWith("disconnected").size(), 1, kTimeoutMs);
        QCOMPARE(m_received, expected);
        // The head is 22 + 11 = 33 bytes and the tail 17, so the entry reads bytes=33 in the first
        // row and bytes=50 in the second. A close reported before the tail would show the smaller
        // number.
        QCOMPARE(m_events,
                 QStringList({"connected active=1", QString("disconnected active=0 bytes=%1").arg(expected.size())}));
        QVERIFY(!socket->active());
        QCOMPARE(deepest, 1); // the handler is never entered twice at once
        QTest::qWait(50);
        QCOMPARE(m_events.size(), 2);
    }

    // While a data handler runs a nested event loop (an error box), another event in
    // that loop ends the connection: by the user's close, or by a send that fails.
    void connectionEndsInsideNestedLoop_data()
    {
        QTest::addColumn<bool>("byFailedSend");
        QTest::newRow("user closes") << false;
        QTest::newRow("send fails") << true;
    }
    void connectionEndsInsideNestedLoop()
    {
        QFETCH(bool, byFailedSend);
        auto socket = makeSocket();
        QTcpSocket *peer = nullptr;
        QString raised;
        bool nestedDone = false;
        bool busyOnce = true;
        connect(socket.get(), &ClientSocket::dataArrived, this, [&] {
            // Blocks after the first return at once, so just one timer is started.
            if (!busyOnce)
                return;
            busyOnce = false;
            // A timer of 0 ms fires when an event loop next runs, which is the wait further down
            // in this handler. The connection therefore ends while dataArrived() is still on the
            // stack.
            QTimer::singleShot(0, this, [&] {
                if (!byFailedSend) {
                    socket->close();
                } else {
                    // Lingering switched on with a time of 0 makes the kernel end the connection
                    // with a reset instead of an orderly close. An orderly close would still let
                    // the client's next send succeed.
                    const linger resetOnClose{1, 0};
                    setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &resetOnClose,
                               sizeof resetOnClose);
                    peer->abort();
                    // Caught here because the lambda is called from Qt's event loop, and an
                    // exception must not travel through it.
                    try {
                        socket->sendText("PUT notes.txt 1\nline\n");
                    } catch (const qb::SocketError &error) {
                        raised = QString::fromUtf8(error.what());
                    }
                }
                nestedDone = true;
            });
            QTRY_VERIFY_WITH_TIMEOUT(nestedDone, kTimeoutMs);
            // Keeps the nested loop going a little after the connection is gone, so that leftover
            // socket events can turn up before the handler returns into the socket's code.
            QTest::qWait(20);
        });
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(socket->active(), kTimeoutMs);
        peer = acceptOne();
        QVERIFY(peer);
        peer->write("first block\n");
        QTRY_VERIFY_WITH_TIMEOUT(nestedDone, kTimeoutMs);
        QTest::qWait(50);

        QVERIFY(!socket->active());
        QCOMPARE(m_received, QByteArray("first block\n"));
        // The close happened inside the handler, and the code that resumes after the handler must
        // not report it a second time.
        QCOMPARE(eventsStartingWith("disconnected").size(), 1);
        QCOMPARE(raised.isEmpty(), !byFailedSend);
        socket->sendText("after\n"); // nothing left to send on
    }

    // Disconnect while connecting doesn't cancel the attempt.
    void closeWhilePendingKeepsTheAttempt()
    {
        auto socket = makeSocket();
        socket->open();
        // No event has been processed since open(), so the attempt is still undecided here and the
        // socket isn't active yet.
        socket->close();
        QVERIFY(m_events.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(m_events, QStringList({"connected active=1"}), kTimeoutMs);
        QVERIFY(socket->active());
    }

    // A second open() while an attempt is pending drops the first without a word.
    void secondOpenDropsPendingAttempt_data()
    {
        QTest::addColumn<QString>("firstHost");
        QTest::newRow("pending connect (refused)") << "127.0.0.1";
        QTest::newRow("pending lookup (fails)") << "no-such-host.invalid";
    }
    void secondOpenDropsPendingAttempt()
    {
        QFETCH(QString, firstHost);
        auto socket = makeSocket(firstHost);
        // The first attempt is aimed at a target that must fail. If it survived the second open(),
        // its error would appear in m_events beside the one expected entry.
        socket->setPort(closedPort());
        socket->open();
        socket->setHost("127.0.0.1");
        socket->setPort(m_server.serverPort());
        socket->open();
        QTRY_COMPARE_WITH_TIMEOUT(m_events, QStringList({"connected active=1"}), kTimeoutMs);
        QTest::qWait(300); // room for a stale answer to show up
        QCOMPARE(m_events, QStringList({"connected active=1"}));
    }

    // A peer reset seen by a send: offered, closed with the notification, raised
    // from sendText() itself.
    void sendFailure()
    {
        auto socket = makeSocket();
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(socket->active(), kTimeoutMs);
        QTcpSocket *peer = acceptOne();
        QVERIFY(peer);
        const linger resetOnClose{1, 0};
        QCOMPARE(setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose),
                 0);
        peer->abort(); // the reset reaches the client's kernel before we return

        QString raised;
        try {
            // Either send may be the one that meets the reset, so both are inside the try. An
            // exception from the first skips the second.
            socket->sendText("PUT notes.txt 1\n");
            socket->sendText("line\n");
        } catch (const qb::SocketError &error) {
            raised = QString::fromUtf8(error.what());
        }
        QCOMPARE(raised,
                 QString("Windows socket error: %1 (%2), on API 'send'")
                     .arg(QString::fromLocal8Bit(strerror(ECONNRESET)))
                     .arg(ECONNRESET));
        QCOMPARE(
            m_events,
            QStringList({"connected active=1", QString("send %1").arg(ECONNRESET), "disconnected active=0 bytes=0"}));
        QVERIFY(!socket->active());
        // The socket is closed by now, so this send must neither throw nor add a fourth entry.
        socket->sendText("more\n");
        QTest::qWait(50);
        QCOMPARE(m_events.size(), 3);
    }

    // An error raised by a handler of the socket's signals reaches the error sink and
    // the loop goes on.
    void handlerErrorsReachTheSink()
    {
        auto socket = makeSocket();
        // Added after the handlers of makeSocket(), which have done their recording by the time
        // this one throws. That is why the received data can still be checked below.
        connect(socket.get(), &ClientSocket::connected, this, [] { throw qb::SocketError("from connected"); });
        connect(socket.get(), &ClientSocket::dataArrived, this, [] { throw qb::SocketError("from dataArrived"); });
        socket->open();
        // The thrown text has no full stop, while the text that reaches the sink ends with one.
        QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("error: from connected."), kTimeoutMs);
        QTcpSocket *peer = acceptOne();
        QVERIFY(peer);
        peer->write("data\n");
        QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("error: from dataArrived."), kTimeoutMs);
        QCOMPARE(m_received, QByteArray("data\n"));
        QVERIFY(socket->active());
    }

    void destructionIsSilent()
    {
        auto socket = makeSocket();
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(socket->active(), kTimeoutMs);
        QTcpSocket *peer = acceptOne();
        QVERIFY(peer);
        // Destroys a socket that is still active. The peer must see the connection end, but no
        // disconnected() may be recorded, unlike after close().
        socket.reset();
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, kTimeoutMs);
        QCOMPARE(m_events, QStringList({"connected active=1"}));

        // Destroyed while its lookup is still running: the late answer goes nowhere.
        auto looking = makeSocket("no-such-host.invalid");
        looking->open();
        looking.reset();
        QTest::qWait(300);
        QCOMPARE(m_events, QStringList({"connected active=1"}));
    }

    void cannotCreateSocket()
    {
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        // Created before the descriptors run out, so that the failure comes from open() and not
        // from setting up the test.
        auto socket = makeSocket();
        rlimit low = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, which lets the process
        // raise the soft one again without special rights.
        low.rlim_cur = 64;
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> filler;
        int fd = ::open("/dev/null", O_RDONLY);
        // Duplicates the descriptor until the system refuses, and keeps each one so that it can be
        // closed again. The last call returns -1, which ends the loop and isn't stored.
        for (; fd >= 0; fd = dup(fd))
            filler.push_back(fd);
        // Saved at once, because later calls may overwrite errno.
        const int stoppedBy = errno;
        QString raised;
        try {
            socket->open();
        } catch (const qb::SocketError &error) {
            raised = QString::fromUtf8(error.what());
        }
        // The descriptors and the limit are restored before the results are compared: a failed
        // comparison returns from the test and would leave the following tests unable to open
        // anything.
        for (int fd : filler)
            ::close(fd);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);

        QCOMPARE(stoppedBy, EMFILE);
        QCOMPARE(raised, QString("Can't create new socket"));
        QVERIFY(m_events.isEmpty());
        QVERIFY(!socket->active());
        QTest::qWait(50);
        QVERIFY(m_events.isEmpty());
    }

    // 64 MiB from a fast server while the handler is busy for a while: the client
    // buffers a bounded amount, then gets every byte in order, and the close last.
    void largeTransferIsBoundedAndComplete()
    {
        constexpr qint64 total = qint64(64) << 20;
        constexpr qint64 chunk = 256 << 10;
        auto socket = std::make_unique<ClientSocket>();
        socket->setHost("127.0.0.1");
        socket->setPort(m_server.serverPort());

        qint64 received = 0;
        bool inOrder = true;
        bool busyOnce = true;
        std::optional<qint64> growthKiB;
        qint64 receivedAtClose = -1;
        qint64 baselineKiB = 0;
        connect(socket.get(), &ClientSocket::dataArrived, this, [&] {
            const QByteArrayView block = socket->receiveText();
            for (qsizetype i = 0; i < block.size() && inOrder; ++i)
                inOrder = block[i] == patternByte(received + i);
            received += block.size();
            if (busyOnce) {
                busyOnce = false;
                QTest::qWait(500); // the server goes on sending meanwhile
                growthKiB = residentKiB() - baselineKiB;
            }
        });
        connect(socket.get(), &ClientSocket::disconnected, this, [&] { receivedAtClose = received; });

        baselineKiB = residentKiB();
        socket->open();
        QTcpSocket *peer = acceptOne();
        QVERIFY(peer);
        qint64 sent = 0;
        auto feed = [&] {
            while (sent < total && peer->bytesToWrite() < chunk) {
                QByteArray piece(chunk, '\0');
                for (qsizetype i = 0; i < piece.size(); ++i)
                    piece[i] = patternByte(sent + i);
                peer->write(piece);
                sent += chunk;
            }
            if (sent == total)
                peer->disconnectFromHost();
        };
        connect(peer, &QTcpSocket::bytesWritten, this, feed);
        feed();

        QTRY_VERIFY_WITH_TIMEOUT(receivedAtClose >= 0, 120000);
        QVERIFY(inOrder);
        QCOMPARE(received, total);
        QCOMPARE(receivedAtClose, total);
        QVERIFY(growthKiB.has_value());
        QVERIFY2(*growthKiB < 16 * 1024, qPrintable(QString::number(*growthKiB) + " KiB"));
    }
};

// Runs the tests with a QCoreApplication, which gives them the event loop they depend on without
// needing a display.
QTEST_GUILESS_MAIN(TestClientSocket)
#include "test_client_socket.moc"
