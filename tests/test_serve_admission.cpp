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

    // When the strangers' places are taken, a stranger closes the oldest idle
    // connection of the address prefix (/24) with the most idle ones, if that is
    // more than its own prefix has; a logged-in connection, or one whose log-in line
    // waits for its check, is never closed.
    void fullServerMakesRoomFromTheBusiestPrefix()
    {
        AdmissionLimits limits;
        limits.maxConnections = 12; // 8 for strangers, 4 only for known addresses
        AddressAdmission door(limits);
        for (quint64 id = 1; id <= 6; ++id) // two addresses of one /24
            QVERIFY(door.admit(id, id <= 3 ? "10.0.2.1" : "10.0.2.2", kStart).admitted);
        door.checking(1); // its log-in line is in
        QVERIFY(door.admit(7, "10.0.3.3", kStart).admitted);
        QVERIFY(door.admit(8, "10.0.4.4", kStart).admitted);
        QVERIFY(door.admit(9, "10.0.0.1", kStart, true).admitted);
        door.loggedIn(9);

        const AddressAdmission::Decision newcomer = door.admit(10, "10.0.5.5", kStart);
        QVERIFY(newcomer.admitted);
        QCOMPARE(newcomer.closeToMakeRoom, std::optional<quint64>(2)); // not 1, which is being checked
        door.closed(2);
        QCOMPARE(door.admit(11, "10.0.6.6", kStart).closeToMakeRoom, std::optional<quint64>(3));
        door.closed(3);
        // Its /24 is now the busiest itself (4 idle): one more from there is refused.
        const AddressAdmission::Decision again = door.admit(12, "10.0.2.9", kStart);
        QVERIFY(!again.admitted);
        QCOMPARE(again.reason, "Too many connections; closed at once");
        QCOMPARE(door.connections(), 9);
    }

    // Known addresses (logged in before) have places strangers can't take: with the
    // strangers' places full they come in without closing anything, and when every
    // place is taken they close a stranger's idle connection.
    void knownAddressesHaveAShareOfTheirOwn()
    {
        AdmissionLimits limits;
        limits.maxConnections = 8; // 4 for strangers
        AddressAdmission door(limits);
        for (quint64 id = 1; id <= 4; ++id)
            QVERIFY(door.admit(id, "10.0.2." + QByteArray::number(id), kStart).admitted);
        const AddressAdmission::Decision stranger = door.admit(5, "10.0.3.1", kStart);
        QCOMPARE(stranger.closeToMakeRoom, std::optional<quint64>(1)); // strangers make room among themselves
        door.closed(1);
        for (quint64 id = 6; id <= 9; ++id) {
            const AddressAdmission::Decision known = door.admit(id, "10.0.0.1", kStart, true);
            QVERIFY(known.admitted);
            QVERIFY(!known.closeToMakeRoom);
            door.loggedIn(id);
        }
        QCOMPARE(door.connections(), 8);
        const AddressAdmission::Decision more = door.admit(10, "10.0.0.2", kStart, true);
        QVERIFY(more.admitted);
        QCOMPARE(more.closeToMakeRoom, std::optional<quint64>(2)); // the oldest of the busiest /24
        door.closed(2);
        // A stranger still only displaces a stranger.
        QCOMPARE(door.admit(11, "10.0.4.1", kStart).closeToMakeRoom, std::optional<quint64>(3));
    }

    void loggedInConnectionsAreNeverClosedToMakeRoom()
    {
        AdmissionLimits limits;
        limits.maxConnections = 3;
        AddressAdmission door(limits);
        for (quint64 id = 1; id <= 3; ++id) {
            QVERIFY(door.admit(id, kOwner, kStart, true).admitted);
            door.loggedIn(id);
        }
        for (const bool known : {false, true}) {
            const AddressAdmission::Decision newcomer = door.admit(4, kFlooder, kStart, known);
            QVERIFY(!newcomer.admitted);
            QVERIFY(!newcomer.closeToMakeRoom);
        }
        QCOMPARE(door.connections(), 3);
    }

    // Out of descriptors, the server can't see who comes: it closes the oldest idle
    // connection of the busiest /24, strangers' first, of equals the oldest of all,
    // and never a logged-in one.
    void outOfDescriptorsClosesTheOldestOfTheBusiest()
    {
        AddressAdmission door;
        QVERIFY(door.admit(1, kOwner, kStart, true).admitted);
        door.loggedIn(1);
        QVERIFY(door.admit(2, "10.0.3.3", kStart).admitted);
        QVERIFY(door.admit(3, "10.0.0.7", kStart, true).admitted);
        QVERIFY(door.admit(4, "10.0.4.4", kStart).admitted);
        QVERIFY(door.admit(5, "10.0.2.1", kStart).admitted);
        QVERIFY(door.admit(6, "10.0.2.2", kStart).admitted);
        QCOMPARE(door.makeRoom(), std::optional<quint64>(5));
        QCOMPARE(door.makeRoom(), std::optional<quint64>(2)); // all have one: the oldest
        QCOMPARE(door.makeRoom(), std::optional<quint64>(4));
        QCOMPARE(door.makeRoom(), std::optional<quint64>(6));
        QCOMPARE(door.makeRoom(), std::optional<quint64>(3)); // the known one last
        QCOMPARE(door.makeRoom(), std::nullopt);
        QCOMPARE(door.connections(), 1);
    }

    void prefixes_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QByteArray>("prefix");
        QTest::newRow("IPv4") << QByteArray("192.0.2.77") << QByteArray("192.0.2");
        QTest::newRow("IPv6") << QByteArray("2001:db8:1:2:3::4") << QByteArray("20010db800010002");
        QTest::newRow("IPv6 short") << QByteArray("2001:db8::1") << QByteArray("20010db800000000");
    }
    void prefixes()
    {
        QFETCH(QByteArray, address);
        QFETCH(QByteArray, prefix);
        QCOMPARE(AddressAdmission::prefixOf(address), prefix);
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
