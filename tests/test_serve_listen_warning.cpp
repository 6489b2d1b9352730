// quillbox-serve warns once, in its log, when it listens off the loopback interface:
// nothing it sends or receives is encrypted.
#include "support/serve_process.h"

#include <QtTest>

#include <QTemporaryDir>

namespace {

const QByteArray kWarning = "passwords and files travel unencrypted";

} // namespace

class TestServeListenWarning : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir(m_dir.path()).mkpath("served"));
        QVERIFY(makePasswordFile(m_dir.filePath("passwd"), "tester", "secret"));
    }

    void warnsOffLoopback_data()
    {
        QTest::addColumn<QStringList>("listen");
        QTest::addColumn<bool>("warns");
        QTest::newRow("default 127.0.0.1") << QStringList() << false;
        QTest::newRow("127.0.0.1 named") << QStringList{"--listen", "127.0.0.1"} << false;
        QTest::newRow("other loopback address") << QStringList{"--listen=127.0.0.2"} << false;
        QTest::newRow("IPv6 loopback") << QStringList{"--listen", "::1"} << false;
        // Addresses of no interface here: the warning comes before the listening fails,
        // and no test ever opens a port to the network.
        QTest::newRow("IPv4 network address") << QStringList{"--listen", "192.0.2.1"} << true;
        QTest::newRow("IPv6 network address") << QStringList{"--listen", "2001:db8::1"} << true;
        // Encrypted: nothing to warn about.
        QTest::newRow("network address with TLS") << QStringList{"--tls", "--listen", "192.0.2.1"} << false;
    }
    void warnsOffLoopback()
    {
        QFETCH(QStringList, listen);
        QFETCH(bool, warns);
        ServeProcess server;
        // Listening, or given up on it.
        const bool listening = server.start(QStringList{"serve", "--password-file", m_dir.filePath("passwd"), "--port",
                                                        "0", "--folder", m_dir.filePath("served")}
                                            + listen);
        if (listening)
            QVERIFY(server.stop());
        const QByteArray log = server.log();

        QCOMPARE(log.count(kWarning), warns ? 1 : 0);
        if (warns) {
            // One whole line that names the address and points to the way round it.
            const QByteArray line = log.mid(log.indexOf("Warning: "));
            QVERIFY2(line.startsWith("Warning: " + listen.last().toUtf8() + " is not a loopback address"), log);
            QVERIFY2(line.left(line.indexOf('\n')).contains("SSH"), log);
        }
    }
};

QTEST_GUILESS_MAIN(TestServeListenWarning)
#include "test_serve_listen_warning.moc"
