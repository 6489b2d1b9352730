// Calls posted from other threads to an object that may go first: each runs on the
// receiver's thread while it lives, and never once it is gone.
#include "platform/mailbox.h"

#include <QtTest>

#include <QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class TestMailbox : public QObject {
    Q_OBJECT

private slots:
    // Calls from several threads at once run on the receiver's thread, each once.
    void callsRunOnTheReceiversThread()
    {
        QObject receiver;
        const qb::Mailbox mailbox(&receiver);
        constexpr int kThreads = 4;
        constexpr int kCallsEach = 100;
        int ran = 0;
        bool elsewhere = false;
        std::atomic<int> refused{0};
        QThread *const own = QThread::currentThread();
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, mailbox] {
                for (int call = 0; call < kCallsEach; ++call) {
                    const bool posted = mailbox.post([&] {
                        ++ran;
                        elsewhere = elsewhere || QThread::currentThread() != own;
                    });
                    refused += posted ? 0 : 1;
                }
            });
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(refused.load(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(ran, kThreads * kCallsEach, 10'000);
        QTest::qWait(20);
        QCOMPARE(ran, kThreads * kCallsEach);
        QVERIFY(!elsewhere);
    }

    // The receiver goes while a thread still posts to it: what was queued is dropped
    // unrun, and every later post is refused.
    void receiverGoneDropsTheCalls()
    {
        auto receiver = std::make_unique<QObject>();
        const qb::Mailbox mailbox(receiver.get());
        std::atomic<int> ran{0};
        std::atomic<bool> gone{false};
        std::atomic<int> acceptedAfterGone{0};
        std::thread poster([&, mailbox] {
            while (!gone.load()) // busy, while the receiver is destroyed
                mailbox.post([&] { ++ran; });
            for (int i = 0; i < 100; ++i)
                acceptedAfterGone += mailbox.post([&] { ++ran; }) ? 1 : 0;
        });
        QTest::qWait(20);
        receiver.reset();
        gone = true;
        poster.join();
        const int ranBefore = ran.load();
        QTest::qWait(20);
        QCOMPARE(ran.load(), ranBefore);
        QCOMPARE(acceptedAfterGone.load(), 0);
        QVERIFY(!mailbox.post([] {}));
    }

    // A closed mailbox refuses posts; the calls queued before still run.
    void closeRefusesLaterPosts()
    {
        QObject receiver;
        const qb::Mailbox mailbox(&receiver);
        QStringList ran;
        QVERIFY(mailbox.post([&] { ran << QStringLiteral("before"); }));
        mailbox.close();
        QVERIFY(!mailbox.post([&] { ran << QStringLiteral("after"); }));
        QTRY_COMPARE_WITH_TIMEOUT(ran, QStringList({QStringLiteral("before")}), 10'000);
        QTest::qWait(20);
        QCOMPARE(ran, QStringList({QStringLiteral("before")}));
        QCOMPARE(receiver.children().size(), 0); // nothing of it is left on the receiver
    }
};

QTEST_GUILESS_MAIN(TestMailbox)
#include "test_mailbox.moc"
