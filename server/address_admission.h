#pragma once
// Who may come in, counted by the client's address, so that one address can neither
// lock others out nor keep the log-in checks busy:
//  - A connection is pending until its log-in is accepted. One address may have at
//    most maxPendingPerAddress pending connections; a further one is refused at once.
//  - At most maxConnections connections in all, of which addresses that are not
//    known (known: logged in successfully before, see Server) may take all but
//    knownShare: a flood from strangers can't take the owner's place. When there is
//    no room, a newcomer makes room by closing the oldest idle connection (pending,
//    without a complete log-in line) of the address prefix (IPv4 /24, IPv6 /64) that
//    has the most of them, strangers' first: for a stranger only when that prefix has
//    more than the newcomer's, for a known address whatever it has; otherwise the
//    newcomer is refused. Neither a logged-in connection nor one whose log-in line
//    waits for its check is ever closed to make room.
//  - Each refused log-in from an address doubles that address's penalty, from
//    firstRefusalDelay up to maxRefusalDelay: the refused connection is closed only
//    after it, and no further log-in from that address is checked before it has
//    passed. A log-in accepted from the address clears the penalty, and it is
//    forgotten refusalMemory after the address's last refusal.
// Plain bookkeeping, without sockets or timers: the time comes in as an argument.
#include <QByteArray>
#include <QHash>

#include <chrono>
#include <deque>
#include <optional>

namespace qb::serve {

struct AdmissionLimits {
    int maxConnections = 256;
    // Places only known addresses may take; below 0: an eighth of the room, at least
    // 4, at most half.
    int knownPlaces = -1;
    int knownShare() const
    {
        return knownPlaces >= 0 ? qMin(knownPlaces, maxConnections)
                                : qMin(maxConnections / 2, qMax(4, maxConnections / 8));
    }
    int maxPendingPerAddress = 4;
    // Logged-in connections one user may have; below 0: half of the room. No
    // logged-in connection is closed to make room, so without a bound one member
    // of a team could take every place, the owner's too.
    int maxPerUser = -1;
    int perUser() const { return maxPerUser >= 0 ? maxPerUser : qMax(1, maxConnections / 2); }
    std::chrono::milliseconds firstRefusalDelay{1'000};
    std::chrono::milliseconds maxRefusalDelay{30'000};
    std::chrono::milliseconds refusalMemory{15 * 60 * 1'000};
};

class AddressAdmission {
public:
    using Clock = std::chrono::steady_clock;

    struct Decision {
        bool admitted = false;
        // Admitted: a pending connection to close first to make room (already
        // forgotten here). Refused: nothing.
        std::optional<quint64> closeToMakeRoom;
        // Refused: why, for the log.
        QByteArray reason;
    };

    explicit AddressAdmission(AdmissionLimits limits = {});

    // A new connection `id` from `address` (an IP address in text), `known` when
    // that address logged in successfully before.
    Decision admit(quint64 id, const QByteArray &address, Clock::time_point now, bool known = false);
    // Its log-in line is complete and waits for its check: it is not idle any more.
    void checking(quint64 id);
    // Its log-in was accepted: it is no longer pending.
    void loggedIn(quint64 id);
    // A log-in from `address` was refused (its connection may be closed already):
    // returns how long to wait before closing the connection, and holds further
    // log-in checks of the address for as long.
    std::chrono::milliseconds refused(const QByteArray &address, Clock::time_point now);
    // The server ran out of descriptors before it could even see who is coming:
    // the connection to close to make room, as for a full server (the oldest
    // pending one of the address with the most), already forgotten here; nullopt
    // when no connection is pending.
    std::optional<quint64> makeRoom();
    // It is closed (also for ids that were never admitted or already forgotten).
    void closed(quint64 id);

    // When log-ins from `address` may be checked again.
    Clock::time_point checksAllowedFrom(const QByteArray &address) const;

    int connections() const { return int(m_connections.size()); }
    int pendingFrom(const QByteArray &address) const;

    // What room is made by: the address's /24 (IPv4) or /64 (IPv6).
    static QByteArray prefixOf(const QByteArray &address);

private:
    struct AddressRecord {
        std::deque<quint64> pending; // oldest first
        int loggedIn = 0;
        int refusals = 0;
        Clock::time_point lastRefusal{};
        Clock::time_point checksAllowedFrom{};
    };
    struct ConnectionRecord {
        QByteArray address;
        QByteArray prefix;
        bool loggedIn = false;
        bool checking = false;
        bool known = false;
    };

    // The oldest idle connection (pending, not checking) of the prefix with the most
    // of them, among strangers' or, with `knownToo`, anyone's, when that prefix has
    // more than `moreThan`; forgotten here.
    std::optional<quint64> closeOldestOfBusiest(qsizetype moreThan, bool knownToo);
    qsizetype idleFromPrefix(const QByteArray &prefix) const;
    void forgetConnection(quint64 id);
    void forgetStaleRecords(Clock::time_point now);

    AdmissionLimits m_limits;
    QHash<QByteArray, AddressRecord> m_addresses;
    QHash<quint64, ConnectionRecord> m_connections;
    int m_strangers = 0; // connections from addresses not known
};

} // namespace qb::serve
