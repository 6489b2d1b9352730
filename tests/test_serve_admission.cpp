// The server's door, as plain bookkeeping with a time given by the test: how many
// connections one address may have waiting for their log-in, who makes room when
// the server is full, how refusals slow their own address down, and the order in
// which waiting log-in checks are taken.
#include "server/address_admission.h"
#include "server/fair_check_queue.h"

#include <QtTest>

using namespace std::chrono_literals;
using qb::serve::AddressAdmission;
using qb::serve::AdmissionLimits;
using qb::serve::FairCheckQueue;

namespace {

const QByteArray kFlooder = "127.0.0.2";
const QByteArray kOwner = "127.0.0.1";
const AddressAdmission::Clock::time_point kStart{1h};

} // namespace

class TestServeAdmission : public QObject {
    Q_OBJECT

private slots:
    // One address may have four connections waiting for their log-in; a fifth is
    // refused at once, while other addresses and, after a log-in, the same address
    // come in again.
    void pendingConnectionsAreCappedPerAddress()
    {
        AddressAdmission door;
        for (quint64 id = 1; id <= 4; ++id)
            QVERIFY(door.admit(id, kFlooder, kStart).admitted);
        const AddressAdmission::Decision fifth = door.admit(5, kFlooder, kStart);
        QVERIFY(!fifth.admitted);
        QVERIFY(!fifth.closeToMakeRoom);
        QCOMPARE(fifth.reason,
                 "Too many connections from this address are waiting for their log-in (4); "
                 "closed at once");
        QVERIFY(door.admit(6, kOwner, kStart).admitted);

        door.loggedIn(1); // logged in: no longer waiting
        QVERIFY(door.admit(7, kFlooder, kStart).admitted);
        QVERIFY(!door.admit(8, kFlooder, kStart).admitted);
        door.closed(2);
        QVERIFY(door.admit(9, kFlooder, kStart).admitted);
        QCOMPARE(door.pendingFrom(kFlooder), 4);
        QCOMPARE(door.connections(), 6);
    }

    // When every place is taken, a newcomer closes the oldest waiting connection of
    // the address with the most waiting ones, if that is more than its own address
    // has; a logged-in connection is never closed.
    void fullServerMakesRoomFromTheBusiestAddress()
    {
        AdmissionLimits limits;
        limits.maxConnections = 6;
        AddressAdmission door(limits);
        for (quint64 id = 1; id <= 4; ++id)
            QVERIFY(door.admit(id, kFlooder, kStart).admitted);
        QVERIFY(door.admit(5, kOwner, kStart).admitted);
        door.loggedIn(5);
        QVERIFY(door.admit(6, "127.0.0.3", kStart).admitted);

        const AddressAdmission::Decision newcomer = door.admit(7, "127.0.0.4", kStart);
        QVERIFY(newcomer.admitted);
        QCOMPARE(newcomer.closeToMakeRoom, std::optional<quint64>(1)); // the flooder's oldest
        QCOMPARE(door.pendingFrom(kFlooder), 3);
        QCOMPARE(door.connections(), 6);
        door.closed(1); // the server closes it; already forgotten here

        QCOMPARE(door.admit(8, kOwner, kStart).closeToMakeRoom, std::optional<quint64>(2));
        // Now the flooder is the busiest address itself: it can only be refused.
        const AddressAdmission::Decision again = door.admit(9, kFlooder, kStart);
        QVERIFY(!again.admitted);
        QCOMPARE(again.reason, "Too many connections; closed at once");
        QCOMPARE(door.pendingFrom(kFlooder), 2);
    }

    void loggedInConnectionsAreNeverClosedToMakeRoom()
    {
        AdmissionLimits limits;
        limits.maxConnections = 3;
        AddressAdmission door(limits);
        for (quint64 id = 1; id <= 3; ++id) {
            QVERIFY(door.admit(id, kOwner, kStart).admitted);
            door.loggedIn(id);
        }
        const AddressAdmission::Decision newcomer = door.admit(4, kFlooder, kStart);
        QVERIFY(!newcomer.admitted);
        QVERIFY(!newcomer.closeToMakeRoom);
        QCOMPARE(door.connections(), 3);
    }

    // Out of descriptors, the server can't see who comes: it closes the oldest
    // waiting connection of the busiest address, of equals the oldest of all, and
    // never a logged-in one.
    void outOfDescriptorsClosesTheOldestOfTheBusiest()
    {
        AddressAdmission door;
        QVERIFY(door.admit(1, kOwner, kStart).admitted);
        door.loggedIn(1);
        QVERIFY(door.admit(2, "127.0.0.3", kStart).admitted);
        QVERIFY(door.admit(3, "127.0.0.4", kStart).admitted);
        QVERIFY(door.admit(4, kFlooder, kStart).admitted);
        QVERIFY(door.admit(5, kFlooder, kStart).admitted);
        QCOMPARE(door.makeRoom(), std::optional<quint64>(4));
        QCOMPARE(door.makeRoom(), std::optional<quint64>(2)); // all have one: the oldest
        QCOMPARE(door.makeRoom(), std::optional<quint64>(3));
        QCOMPARE(door.makeRoom(), std::optional<quint64>(5));
        QCOMPARE(door.makeRoom(), std::nullopt);
        QCOMPARE(door.connections(), 1);
    }

    // Each refusal doubles its address's delay, from one second up to 30, and holds
    // that address's further log-in checks as long; other addresses are not held.
    // A log-in accepted from the address clears it, and so does a long quiet time.
    void refusalsSlowTheirOwnAddressDown()
    {
        AddressAdmission door;
        QVERIFY(door.admit(1, kFlooder, kStart).admitted);
        QVERIFY(door.admit(2, kOwner, kStart).admitted);
        QCOMPARE(door.checksAllowedFrom(kFlooder), AddressAdmission::Clock::time_point{});

        const QList<std::chrono::milliseconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s};
        auto now = kStart;
        for (const std::chrono::milliseconds delay : expected) {
            QCOMPARE(door.refused(kFlooder, now), delay);
            QCOMPARE(door.checksAllowedFrom(kFlooder), now + delay);
            now += 1s;
        }
        QCOMPARE(door.checksAllowedFrom(kOwner), AddressAdmission::Clock::time_point{});

        // Refusals are remembered after their connections are gone...
        door.closed(1);
        now += 10min;
        QCOMPARE(door.refused(kFlooder, now), 30s);
        // ...until the address has been quiet for a quarter of an hour.
        now += 16min;
        QCOMPARE(door.refused(kFlooder, now), 1s);
        QCOMPARE(door.refused(kFlooder, now), 2s);

        QVERIFY(door.admit(3, kFlooder, now).admitted);
        door.loggedIn(3);
        QCOMPARE(door.checksAllowedFrom(kFlooder), AddressAdmission::Clock::time_point{});
        QCOMPARE(door.refused(kFlooder, now), 1s);
    }

    // Checks are taken one per address in turn, so another address's check waits
    // behind at most one of the flooder's; a held address keeps its place.
    void checksAreTakenInTurnsByAddress()
    {
        FairCheckQueue queue;
        for (quint64 id = 1; id <= 4; ++id)
            queue.push(kFlooder, id);
        queue.push(kOwner, 10);
        queue.push("127.0.0.3", 20);
        queue.push(kOwner, 11);
        const auto any = [](const QByteArray &) { return true; };

        QList<quint64> order;
        while (const std::optional<quint64> next = queue.takeNext(any))
            order << *next;
        QCOMPARE(order, (QList<quint64>{1, 10, 20, 2, 11, 3, 4}));
        QVERIFY(queue.isEmpty());

        for (quint64 id = 1; id <= 3; ++id)
            queue.push(kFlooder, id);
        queue.push(kOwner, 10);
        queue.remove(2);
        const auto flooderHeld = [](const QByteArray &address) { return address != kFlooder; };
        QCOMPARE(queue.takeNext(flooderHeld), std::optional<quint64>(10));
        QCOMPARE(queue.takeNext(flooderHeld), std::nullopt);
        QCOMPARE(queue.addresses(), std::deque<QByteArray>{kFlooder});
        QCOMPARE(queue.takeNext(any), std::optional<quint64>(1));
        QCOMPARE(queue.takeNext(any), std::optional<quint64>(3));
        QVERIFY(queue.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestServeAdmission)
#include "test_serve_admission.moc"
