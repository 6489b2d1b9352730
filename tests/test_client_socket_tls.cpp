// The client socket's TLS connection against a TLS server on 127.0.0.1: what the
// server sends before it is trusted, every byte of a fast server in order within a
// bounded buffer, the server's close and reset, a send into a reset connection, and
// the output still queued at the user's close.
#include "platform/client_socket.h"
#include "platform/error_guard.h"
#include "platform/platform_error.h"
#include "support/socket_test_helpers.h"
#include "support/loopback_server.h"
#include "support/test_certificates.h"

#include <QFile>
#include <QSslSocket>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>

using qb::ClientSocket;
using qb::SocketErrorEvent;

namespace {

constexpr int kTimeoutMs = 20000;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QB_UNDER_ADDRESS_SANITIZER)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

} // namespace

class TestClientSocketTls : public QObject {
    Q_OBJECT

    std::unique_ptr<LoopbackServer> m_server;
    qb::ErrorSink m_previousSink;
    // Everything the socket reports, errors of the error box included, in order.
    QStringList m_events;
    QByteArray m_received;
    // Trusts the server as soon as it is presented.
    bool m_trustAtOnce = true;

    std::unique_ptr<ClientSocket> makeSocket()
    {
        auto socket = std::make_unique<ClientSocket>();
        ClientSocket *s = socket.get();
        s->setHost("127.0.0.1");
        s->setPort(m_server->port());
        s->setTls(true);
        connect(s, &ClientSocket::serverPresented, this, [this, s] {
            m_events << "presented";
            if (m_trustAtOnce)
                s->trustServer();
        });
        connect(s, &ClientSocket::connected, this, [this] { m_events << "connected"; });
        connect(s, &ClientSocket::disconnected, this,
                [this] { m_events << QString("disconnected bytes=%1").arg(m_received.size()); });
        connect(s, &ClientSocket::connectionLost, this,
                [this] { m_events << QString("lost bytes=%1").arg(m_received.size()); });
        connect(s, &ClientSocket::errorOccurred, this, [this](SocketErrorEvent event, int &code) {
            m_events << QString("%1 %2").arg(eventName(event)).arg(code);
        });
        return socket;
    }

    // Received bytes are kept in m_received as they come.
    void keepReceived(ClientSocket &socket)
    {
        connect(&socket, &ClientSocket::dataArrived, this, [this, &socket] { m_received += socket.receiveText(); });
    }

    // The connection is up at both ends.
    bool connectedBothWays(const ClientSocket &socket) const { return socket.active() && m_server->connections() == 1; }

private slots:
    void init()
    {
        m_events.clear();
        m_received.clear();
        m_trustAtOnce = true;
        m_server = std::make_unique<LoopbackServer>(serverConfiguration(selfSignedPair("files.example")));
        QVERIFY(m_server->listening());
        m_previousSink = qb::setErrorSink([this](const QString &text) { m_events << "error: " + text; });
    }

    void cleanup()
    {
        m_server.reset();
        qb::setErrorSink(m_previousSink);
    }

    // What the server sends right after the handshake waits until it is trusted,
    // then comes whole, even when it is more than the read buffer holds (the rest
    // then waits in OpenSSL, and the socket has nothing more to announce); a server
    // that closed meanwhile fails the attempt when the owner trusts it, and nothing
    // is sent to it.
    void serverSpeaksBeforeTrust_data()
    {
        QTest::addColumn<QByteArray>("push");
        QTest::addColumn<bool>("thenCloses");
        const QByteArray small = "SENDING notes.txt 1 x\nfirst line\n";
        QTest::newRow("and waits") << small << false;
        QTest::newRow("more than the read buffer, and waits") << pattern(0, (1 << 20) + (100 << 10)) << false;
        QTest::newRow("and closes") << small << true;
    }
    void serverSpeaksBeforeTrust()
    {
        QFETCH(QByteArray, push);
        QFETCH(bool, thenCloses);
        m_server->onConnection = [&](QTcpSocket &peer) {
            peer.write(push);
            if (thenCloses)
                peer.disconnectFromHost();
        };
        m_trustAtOnce = false;
        auto socket = makeSocket();
        keepReceived(*socket);
        socket->open();
        QTRY_COMPARE_WITH_TIMEOUT(m_events, QStringList{"presented"}, kTimeoutMs);
        QTest::qWait(200); // the push (and the close) arrive meanwhile
        QCOMPARE(m_events, QStringList{"presented"});

        QString raised;
        try {
            socket->trustServer();
        } catch (const qb::SocketError &error) {
            raised = QString::fromUtf8(error.what());
        }
        if (thenCloses) {
            QCOMPARE(raised,
                     QString("No secure connection (TLS) to 127.0.0.1 port %1: the server closed the "
                             "connection before it was trusted. Connect again")
                         .arg(m_server->port()));
            QCOMPARE(m_events, (QStringList{"presented", QString("connect %1").arg(EPROTO)}));
            QVERIFY(!socket->active());
            QCOMPARE(m_received, QByteArray());
        } else {
            QVERIFY(raised.isEmpty());
            QTRY_COMPARE_WITH_TIMEOUT(m_received.size(), push.size(), kTimeoutMs);
            QVERIFY(m_received == push);
            QCOMPARE(m_events, (QStringList{"presented", "connected"}));
            socket->sendText("someone replacemenowok\nPUSH\n");
            QVERIFY(m_server->waitForLogin(kTimeoutMs));
        }
    }

    // 64 MiB from a fast server while the handler is busy for a while: the client
    // buffers a bounded amount, then gets every byte in order, and the close last.
    void largeTransferIsBoundedAndComplete()
    {
        constexpr qint64 total = qint64(64) << 20;
        constexpr qint64 chunk = 256 << 10;
        qint64 sent = 0;
        m_server->onConnection = [&](QTcpSocket &peer) {
            auto *tls = qobject_cast<QSslSocket *>(&peer);
            auto feed = [&sent, tls] {
                while (sent < total && tls->encryptedBytesToWrite() + tls->bytesToWrite() < chunk) {
                    tls->write(pattern(sent, chunk));
                    sent += chunk;
                }
                if (sent == total)
                    tls->disconnectFromHost();
            };
            connect(tls, &QSslSocket::encryptedBytesWritten, this, feed);
            feed();
        };
        auto socket = makeSocket();
        qint64 received = 0;
        bool inOrder = true;
        bool busyOnce = true;
        int depth = 0;
        int deepest = 0;
        std::optional<qint64> growthKiB;
        qint64 receivedAtClose = -1;
        const qint64 baselineKiB = residentKiB();
        connect(socket.get(), &ClientSocket::dataArrived, this, [&] {
            deepest = std::max(deepest, ++depth);
            const QByteArrayView block = socket->receiveText();
            for (qsizetype i = 0; i < block.size() && inOrder; ++i)
                inOrder = block[i] == patternByte(received + i);
            received += block.size();
            if (busyOnce && received > 0) {
                busyOnce = false;
                QTest::qWait(500); // the server goes on sending meanwhile
                growthKiB = residentKiB() - baselineKiB;
            }
            --depth;
        });
        connect(socket.get(), &ClientSocket::disconnected, this, [&] { receivedAtClose = received; });
        socket->open();

        QTRY_VERIFY_WITH_TIMEOUT(receivedAtClose >= 0, 120000);
        QVERIFY(inOrder);
        QCOMPARE(received, total);
        QCOMPARE(receivedAtClose, total);
        QCOMPARE(deepest, 1); // the handler is never entered twice at once
        QVERIFY(growthKiB.has_value());
        // AddressSanitizer keeps freed memory in quarantine, so under it the figure
        // holds every buffer the in-process server freed meanwhile.
        if (!kUnderAddressSanitizer)
            QVERIFY2(*growthKiB < 16 * 1024, qPrintable(QString::number(*growthKiB) + " KiB"));
        QCOMPARE(m_events, (QStringList{"presented", "connected", QString("disconnected bytes=0")}));
    }

    // The server's close (close_notify and TCP's FIN) or its reset, after a block of
    // data: the block first, then the close, or the loss and its error. In the busy
    // row the handler runs a nested event loop (as a modal box does) while the rest
    // of the data and the close come in.
    void serverEnds_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::addColumn<bool>("handlerBusy");
        QTest::addColumn<QStringList>("ending");
        const QByteArray all = "SENDING notes.txt 2 x\nfirst line\nsecond line\n";
        const QString bytes = QString::number(all.size());
        QTest::newRow("closes") << false << false << QStringList{"disconnected bytes=" + bytes};
        QTest::newRow("closes while the handler is busy")
            << false << true << QStringList{"disconnected bytes=" + bytes};
        QTest::newRow("resets") << true << false
                                << QStringList{"lost bytes=" + bytes, QString("disconnect %1").arg(ECONNRESET),
                                               QString("error: Asynchronous socket error %1.").arg(ECONNRESET)};
    }
    void serverEnds()
    {
        QFETCH(bool, reset);
        QFETCH(bool, handlerBusy);
        QFETCH(QStringList, ending);
        const QByteArray all = "SENDING notes.txt 2 x\nfirst line\nsecond line\n";
        auto socket = makeSocket();
        bool busyOnce = handlerBusy;
        int depth = 0;
        int deepest = 0;
        connect(socket.get(), &ClientSocket::dataArrived, this, [&] {
            deepest = std::max(deepest, ++depth);
            m_received += socket->receiveText();
            if (busyOnce) {
                busyOnce = false;
                m_server->send("second line\n");
                m_server->closeConnection();
                QTRY_VERIFY_WITH_TIMEOUT(m_server->peerClosed(), kTimeoutMs);
                QTest::qWait(100);
            }
            --depth;
        });
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(connectedBothWays(*socket), kTimeoutMs);

        m_server->send(handlerBusy ? all.left(all.indexOf("second")) : all);
        if (!handlerBusy) {
            QTRY_COMPARE_WITH_TIMEOUT(m_received, all, kTimeoutMs);
            if (reset)
                m_server->reset();
            else
                m_server->closeConnection();
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_events.size(), 2 + ending.size(), kTimeoutMs);
        QTest::qWait(50);
        QCOMPARE(m_received, all);
        QCOMPARE(m_events, QStringList({"presented", "connected"}) + ending);
        QCOMPARE(deepest, 1);
        QCOMPARE(socket->active(), reset); // a lost connection stays active until closed
        QCOMPARE(socket->usable(), false);
        if (reset) {
            socket->close();
            QCOMPARE(m_events.last(), QString("disconnected bytes=%1").arg(m_received.size()));
        }
    }

    // A send into a connection the server reset: offered, closed with the
    // notification, and raised from sendText() itself. A process that does not
    // ignore SIGPIPE lives on.
    void sendIntoAResetConnection()
    {
        auto socket = makeSocket();
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(connectedBothWays(*socket), kTimeoutMs);
        const auto previous = std::signal(SIGPIPE, SIG_DFL);
        m_server->reset(); // the reset reaches the client's kernel before we return
        QString raised;
        try {
            socket->sendText("PUT notes.txt 1\n");
            socket->sendText("line\n");
        } catch (const qb::SocketError &error) {
            raised = QString::fromUtf8(error.what());
        }
        std::signal(SIGPIPE, previous);
        QCOMPARE(raised,
                 QString("Windows socket error: %1 (%2), on API 'send'")
                     .arg(QString::fromLocal8Bit(strerror(ECONNRESET)))
                     .arg(ECONNRESET));
        QCOMPARE(m_events,
                 (QStringList{"presented", "connected", QString("send %1").arg(ECONNRESET), "disconnected bytes=0"}));
        QVERIFY(!socket->active());
        socket->sendText("more\n");
        QTest::qWait(50);
        QCOMPARE(m_events.size(), 4);
    }

    // Output still queued when the user closes is delivered, then the connection
    // ends at the server too.
    void closeDeliversQueuedOutput()
    {
        auto socket = makeSocket();
        socket->open();
        QTRY_VERIFY_WITH_TIMEOUT(connectedBothWays(*socket), kTimeoutMs);
        const QByteArray big = pattern(0, 16 << 20);
        socket->sendText(big);
        QVERIFY(!socket->allSentAcknowledged());
        socket->close();
        QCOMPARE(m_events.last(), QString("disconnected bytes=0"));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->peerClosed(), kTimeoutMs);
        QCOMPARE(m_server->received().size(), big.size());
        QVERIFY(m_server->received() == big);
    }
};

QTEST_GUILESS_MAIN(TestClientSocketTls)
#include "test_client_socket_tls.moc"
