// One quillbox-serve and 100 clients at once, each from an address of its own on the
// loopback network (127.0.1.1 to 127.0.1.100). They log in together and each waits
// for its first push, the shared file; then every client returns the files pushed to
// it one at a time: its own file with an edit, the others as they came. Twenty of
// them edit the shared file, all on the bytes first pushed. Afterwards every edit is
// on disk, byte for byte: in its file, or, for a return whose file had changed since
// it was pushed, in a conflict file beside it; and the returns that did replace a
// file were each made on the one before.
//
// The password file uses the cheapest Argon2id parameters (crypto_pwhash_str keeps
// them in the hash), so that 100 log-ins cost milliseconds, not the passwd
// command's tenths of a second each; bench_serve_door measures those.
// The time to the first push is printed, not asserted: the deadlines only catch a
// hang.
#include "support/file_helpers.h"
#include "support/serve_process.h"
#include "support/wait_until.h"

#include <QtTest>

#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <vector>

#include <sodium.h>

namespace {

constexpr int kClients = 100;
constexpr int kSharingClients = 20;
constexpr int kRunDeadlineMs = 90'000;
const QByteArray kSharedName = "common.txt"; // pushed first: it sorts before "own-"
const QByteArray kSharedOriginal = "shared notes\n";

QByteArray ownName(int index)
{
    return "own-" + QByteArray::number(index).rightJustified(3, '0');
}

QByteArray ownOriginal(int index)
{
    return "the file of client " + QByteArray::number(index) + "\nsecond line\n";
}

// One client: plays the protocol by hand, one push at a time (the server sends the
// next file only once the previous one is back).
class LoadClient {
public:
    LoadClient(int index, quint16 port, const QElapsedTimer &clock)
        : m_index(index),
          m_clock(clock)
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { onReadyRead(); });
        m_socket.bind(QHostAddress(QStringLiteral("127.0.1.%1").arg(index + 1)));
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.write("alice load-test\nPUSH\n");
    }

    // Answers the first push, and from then on every push as it comes.
    void go()
    {
        m_going = true;
        if (!m_firstPush.isEmpty())
            answer(kSharedName, m_firstPush);
    }

    bool sharesTheFile() const { return m_index < kSharingClients; }
    // Its own edit, and for a sharing client the shared one, are sent.
    bool finished() const { return m_ownReturned && (!sharesTheFile() || !m_sharedReturn.isEmpty()); }
    qint64 firstPushMs() const { return m_firstPushMs; }
    int roundTrips() const { return m_roundTrips; }
    const QByteArray &sharedPushed() const { return m_sharedPushed; }
    const QByteArray &sharedReturn() const { return m_sharedReturn; }
    bool failed() const { return !m_failure.isEmpty(); }
    const QByteArray &failure() const { return m_failure; }

private:
    void onReadyRead()
    {
        m_buffer += m_socket.readAll();
        for (;;) {
            const qsizetype headerEnd = m_buffer.indexOf('\n');
            if (headerEnd < 0)
                return;
            const QByteArrayList header = m_buffer.first(headerEnd).split(' ');
            if (header.size() != 4 || header[0] != "SENDING") {
                m_failure = "not a push header: " + m_buffer.first(headerEnd);
                return;
            }
            const int count = header[2].toInt();
            qsizetype end = headerEnd + 1;
            for (int line = 0; line < count; ++line) {
                end = m_buffer.indexOf('\n', end);
                if (end < 0)
                    return; // the rest of the body is still to come
                ++end;
            }
            const QByteArray body = m_buffer.sliced(headerEnd + 1, end - headerEnd - 1);
            m_buffer.remove(0, end);
            if (m_firstPushMs < 0) {
                m_firstPushMs = m_clock.elapsed();
                if (header[1] != kSharedName)
                    m_failure = "the first push is not " + kSharedName;
                m_firstPush = body;
                if (!m_going)
                    continue;
            }
            answer(header[1], body);
        }
    }

    void answer(const QByteArray &name, const QByteArray &pushed)
    {
        QByteArray returned = pushed;
        if (name == ownName(m_index)) {
            returned += "edit by client " + QByteArray::number(m_index) + '\n';
            m_ownReturned = true;
        } else if (name == kSharedName && sharesTheFile()) {
            returned += "shared edit by client " + QByteArray::number(m_index) + '\n';
            m_sharedPushed = pushed;
            m_sharedReturn = returned;
        } else if (m_ownReturned) {
            return; // done: the rest of the files stay with this client
        }
        m_socket.write("PUT " + name + ' ' + QByteArray::number(returned.count('\n')) + '\n' + returned);
        ++m_roundTrips;
    }

    int m_index;
    const QElapsedTimer &m_clock;
    QTcpSocket m_socket;
    QByteArray m_buffer;
    qint64 m_firstPushMs = -1;
    QByteArray m_firstPush;
    bool m_going = false;
    int m_roundTrips = 0;
    bool m_ownReturned = false;
    QByteArray m_sharedPushed;
    QByteArray m_sharedReturn;
    QByteArray m_failure;
};

} // namespace

class TestServeLoad : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    ServeProcess m_server;

    const QByteArray &log() const { return m_server.log(); }
    QString served(const QByteArray &name) const { return m_dir.filePath("served/" + QString::fromLatin1(name)); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(sodium_init() >= 0);
        char hash[crypto_pwhash_STRBYTES];
        QCOMPARE(crypto_pwhash_str(hash, "load-test", 9, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN), 0);
        writeFile(m_dir.filePath("passwd"), "alice:" + QByteArray(hash) + '\n');
        QVERIFY(QFile::setPermissions(m_dir.filePath("passwd"), QFile::ReadOwner | QFile::WriteOwner));

        QVERIFY(QDir(m_dir.path()).mkdir("served"));
        for (int index = 0; index < kClients; ++index)
            writeFile(served(ownName(index)), ownOriginal(index));
        writeFile(served(kSharedName), kSharedOriginal);

        QVERIFY2(m_server.start({"serve", "--password-file", m_dir.filePath("passwd"), "--listen", "127.0.0.1",
                                 "--port", "0", "--folder", m_dir.filePath("served")}),
                 log().constData());
    }

    void cleanupTestCase() { QVERIFY(m_server.stop()); }

    void hundredClientsLoseNoEdit()
    {
        const quint16 port = m_server.port();

        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<LoadClient>> clients;
        for (int index = 0; index < kClients; ++index)
            clients.push_back(std::make_unique<LoadClient>(index, port, clock));

        const auto all = [&](auto predicate) { return std::all_of(clients.begin(), clients.end(), predicate); };
        QVERIFY2(waitUntil([&] { return all([](const auto &c) { return c->firstPushMs() >= 0 || c->failed(); }); },
                           kRunDeadlineMs),
                 log().right(2000).constData());
        const qint64 allLoggedInMs = clock.elapsed();
        for (const auto &client : clients)
            client->go();
        QVERIFY2(
            waitUntil([&] { return all([](const auto &c) { return c->finished() || c->failed(); }); }, kRunDeadlineMs),
            log().right(2000).constData());
        for (const auto &client : clients)
            QVERIFY2(!client->failed(), client->failure().constData());
        const qint64 sentAllMs = clock.elapsed() - allLoggedInMs;

        // The server has dealt with every edit once it has logged each of them.
        QElapsedTimer lastRead;
        lastRead.start();
        QByteArray text;
        const auto dealtWith = [&] {
            if (lastRead.elapsed() < 100 && !text.isEmpty())
                return false;
            lastRead.restart();
            text = log();
            int ownEdits = 0;
            int sharedEdits = 0;
            for (const QByteArray &line : text.split('\n')) {
                const bool written = !line.endsWith(", unchanged; nothing to write");
                ownEdits += written && line.contains(": Received own-");
                sharedEdits +=
                    (written && line.contains(": Received common.txt")) || line.contains(": Conflict: common.txt");
            }
            return ownEdits == kClients && sharedEdits == kSharingClients;
        };
        QVERIFY2(waitUntil(dealtWith, kRunDeadlineMs), text.right(2000).constData());

        std::vector<qint64> firstPush;
        int roundTrips = 0;
        for (const auto &client : clients) {
            firstPush.push_back(client->firstPushMs());
            roundTrips += client->roundTrips();
        }
        std::sort(firstPush.begin(), firstPush.end());
        qDebug("%d concurrent log-ins: first push after %lld ms (median), %lld ms (slowest); "
               "then %d round trips in %lld ms",
               kClients, firstPush[kClients / 2], firstPush.back(), roundTrips, sentAllMs);

        // Each own file holds its client's edit; only the shared file has conflicts.
        for (int index = 0; index < kClients; ++index)
            QCOMPARE(readFile(served(ownName(index))),
                     ownOriginal(index) + "edit by client " + QByteArray::number(index) + '\n');
        const QStringList entries =
            QDir(m_dir.filePath("served")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const QStringList conflictFiles = entries.filter(
            QRegularExpression("^common\\.txt\\.conflict-\\d{8}T\\d{6}Z-127\\.0\\.1\\.\\d+-\\d+(-\\d+)?$"));
        QCOMPARE(entries.size(), kClients + 1 + conflictFiles.size());

        // Every shared return is either a conflict file, byte for byte, or replaced
        // the file; a replacing return was made on the bytes it replaced, so no two
        // of them share a base, and the file now holds the last of them.
        QHash<QByteArray, QByteArray> baseOf; // return -> what was pushed to its client
        for (const auto &client : clients)
            if (client->sharesTheFile())
                baseOf.insert(client->sharedReturn(), client->sharedPushed());
        QCOMPARE(baseOf.size(), kSharingClients);
        QSet<QByteArray> keptBeside;
        for (const QString &name : conflictFiles) {
            const QByteArray contents = readFile(m_dir.filePath("served/" + name));
            QVERIFY2(baseOf.contains(contents), contents.constData());
            keptBeside.insert(contents);
        }
        QCOMPARE(keptBeside.size(), conflictFiles.size());
        QSet<QByteArray> replaced, bases;
        for (auto it = baseOf.cbegin(); it != baseOf.cend(); ++it)
            if (!keptBeside.contains(it.key()))
                replaced.insert(it.key());
        for (const QByteArray &edit : std::as_const(replaced)) {
            const QByteArray base = baseOf.value(edit);
            QVERIFY2(base == kSharedOriginal || replaced.contains(base), edit.constData());
            QVERIFY2(!bases.contains(base), ("two returns replaced the same bytes: " + base).constData());
            bases.insert(base);
        }
        const QByteArray finalShared = readFile(served(kSharedName));
        QVERIFY(replaced.contains(finalShared));
        QVERIFY(!bases.contains(finalShared));
        qDebug("shared file: %lld returns replaced it in turn, %lld kept beside it", qint64(replaced.size()),
               qint64(keptBeside.size()));
    }
};

QTEST_GUILESS_MAIN(TestServeLoad)
#include "test_serve_load.moc"
