/*
 * Decides which connections may stay and how long refused log-ins wait, from two tables: one by
 * connection id, one by address. admit() fills both, checking() and loggedIn() take a connection
 * out of the idle ones, and a connection is removed only through forgetConnection(), so that the
 * tables and the stranger count stay in step. No connection is closed here: an id returned to make
 * room is already forgotten, and the caller has to close it. Ids must grow with time, since the
 * smallest one counts as the oldest.
 */
#include "server/address_admission.h"

#include <QHostAddress>

#include <algorithm>

namespace qb::serve {

namespace {

// Records of addresses without connections are kept only for their refusals; past
// this many, the stale ones are swept out on the next admission.
constexpr qsizetype kSweepAbove = 1024;

} // namespace

AddressAdmission::AddressAdmission(AdmissionLimits limits)
    : m_limits(limits)
{
}

AddressAdmission::Decision AddressAdmission::admit(quint64 id, const QByteArray &address, Clock::time_point now,
                                                   bool known)
{
    if (m_addresses.size() > kSweepAbove)
        forgetStaleRecords(now);

    Decision decision;
    // Tested before any room is made, so a newcomer refused here costs nobody a place. Connections
    // waiting for their check count as pending too.
    if (pendingFrom(address) >= m_limits.maxPendingPerAddress) {
        decision.reason = "Too many connections from this address are waiting for their log-in ("
            + QByteArray::number(m_limits.maxPendingPerAddress) + "); closed at once";
        return decision;
    }
    const QByteArray prefix = prefixOf(address);
    // With the default 256 places knownShare() is 32, so for strangers the server is full at 224
    // of them, while known addresses may go on to 256 in all.
    const bool full = connections() >= m_limits.maxConnections
        || (!known && m_strangers >= m_limits.maxConnections - m_limits.knownShare());
    if (full) {
        // A stranger only displaces a busier prefix's idle connection; a known
        // address any stranger's idle one, then any idle one.
        decision.closeToMakeRoom =
            known ? closeOldestOfBusiest(0, false) : closeOldestOfBusiest(idleFromPrefix(prefix), false);
        if (!decision.closeToMakeRoom && known)
            decision.closeToMakeRoom = closeOldestOfBusiest(0, true);
        if (!decision.closeToMakeRoom) {
            decision.reason = "Too many connections; closed at once";
            return decision;
        }
    }
    // Looked up only now, because making room may have erased this address's record.
    m_addresses[address].pending.push_back(id);
    m_connections.insert(id, {address, prefix, false, false, known});
    if (!known)
        ++m_strangers;
    decision.admitted = true;
    return decision;
}

void AddressAdmission::checking(quint64 id)
{
    const auto connection = m_connections.find(id);
    if (connection != m_connections.end())
        connection->checking = true;
}

QByteArray AddressAdmission::prefixOf(const QByteArray &address)
{
    if (!address.contains(':')) { // IPv4: its first three numbers
        const qsizetype dot = address.lastIndexOf('.');
        return dot < 0 ? address : address.left(dot);
    }
    // IPv6: its first four groups, written out whole, whatever "::" stood for.
    Q_IPV6ADDR bytes{};
    const QHostAddress parsed(QString::fromLatin1(address));
    bytes = parsed.toIPv6Address();
    // Eight bytes are the 64-bit prefix, so different spellings of it give the same 16 hex digits.
    return QByteArray(reinterpret_cast<const char *>(bytes.c), 8).toHex();
}

void AddressAdmission::loggedIn(quint64 id)
{
    const auto connection = m_connections.find(id);
    // A second call for the same id would count it twice.
    if (connection == m_connections.end() || connection->loggedIn)
        return;
    connection->loggedIn = true;
    AddressRecord &record = m_addresses[connection->address];
    std::erase(record.pending, id);
    ++record.loggedIn;
    record.refusals = 0;
    record.checksAllowedFrom = {};
}

std::chrono::milliseconds AddressAdmission::refused(const QByteArray &address, Clock::time_point now)
{
    // Creates a record when the address has none left, so the penalty holds even after the
    // connection is gone.
    AddressRecord &record = m_addresses[address];
    if (record.refusals > 0 && now - record.lastRefusal > m_limits.refusalMemory)
        record.refusals = 0;
    ++record.refusals;
    record.lastRefusal = now;

    // By default the first refusal waits 1,000 ms and the fifth 16,000; the sixth would wait
    // 32,000 but is cut to 30,000. The cap of 30 keeps the shift in range however many refusals
    // come.
    const int doublings = std::min(record.refusals - 1, 30);
    const auto delay =
        std::min(m_limits.maxRefusalDelay, std::chrono::milliseconds(m_limits.firstRefusalDelay.count() << doublings));
    // An earlier hold that ends later is never shortened.
    record.checksAllowedFrom = std::max(record.checksAllowedFrom, now + delay);
    return delay;
}

void AddressAdmission::closed(quint64 id)
{
    forgetConnection(id);
}

AddressAdmission::Clock::time_point AddressAdmission::checksAllowedFrom(const QByteArray &address) const
{
    const auto record = m_addresses.constFind(address);
    return record == m_addresses.cend() ? Clock::time_point{} : record->checksAllowedFrom;
}

int AddressAdmission::pendingFrom(const QByteArray &address) const
{
    const auto record = m_addresses.constFind(address);
    return record == m_addresses.cend() ? 0 : int(record->pending.size());
}

std::optional<quint64> AddressAdmission::makeRoom()
{
    if (const std::optional<quint64> stranger = closeOldestOfBusiest(0, false))
        return stranger;
    return closeOldestOfBusiest(0, true);
}

qsizetype AddressAdmission::idleFromPrefix(const QByteArray &prefix) const
{
    qsizetype count = 0;
    for (const ConnectionRecord &connection : m_connections)
        count += !connection.loggedIn && !connection.checking && connection.prefix == prefix;
    return count;
}

// Groups the idle connections by prefix in one pass, then picks the largest group. The test
// against moreThan is strict: a stranger whose prefix has 3 idle ones displaces nobody when the
// busiest also has 3, but does when it has 4. With moreThan 0 the result is empty only when no
// connection qualifies.
std::optional<quint64> AddressAdmission::closeOldestOfBusiest(qsizetype moreThan, bool knownToo)
{
    struct Prefix {
        qsizetype idle = 0;
        quint64 oldest = ~quint64(0);
    };
    QHash<QByteArray, Prefix> prefixes;
    for (auto connection = m_connections.cbegin(); connection != m_connections.cend(); ++connection) {
        if (connection->loggedIn || connection->checking || (connection->known && !knownToo))
            continue;
        Prefix &prefix = prefixes[connection->prefix];
        ++prefix.idle;
        prefix.oldest = std::min(prefix.oldest, connection.key()); // ids grow with time
    }
    const Prefix *busiest = nullptr;
    for (const Prefix &prefix : std::as_const(prefixes))
        if (!busiest || prefix.idle > busiest->idle
            || (prefix.idle == busiest->idle && prefix.oldest < busiest->oldest)) // of equals, the oldest
            busiest = &prefix;
    if (!busiest || busiest->idle <= moreThan)
        return std::nullopt;
    const quint64 oldest = busiest->oldest;
    forgetConnection(oldest);
    return oldest;
}

void AddressAdmission::forgetConnection(quint64 id)
{
    const auto connection = m_connections.find(id);
    if (connection == m_connections.end())
        return;
    const QByteArray address = connection->address;
    if (!connection->known)
        --m_strangers;
    const auto record = m_addresses.find(address);
    if (record != m_addresses.end()) {
        if (connection->loggedIn)
            --record->loggedIn;
        else
            std::erase(record->pending, id);
        // A record with refusals stays, since it still carries the penalty; forgetStaleRecords()
        // can drop it later.
        if (record->pending.empty() && record->loggedIn == 0 && record->refusals == 0)
            m_addresses.erase(record);
    }
    // Erased last, because the steps above still read its flags through this iterator.
    m_connections.erase(connection);
}

void AddressAdmission::forgetStaleRecords(Clock::time_point now)
{
    for (auto record = m_addresses.begin(); record != m_addresses.end();) {
        // Penalties still remembered survive the sweep, so the table can stay above kSweepAbove,
        // and then each admission sweeps again.
        if (record->pending.empty() && record->loggedIn == 0 && now - record->lastRefusal > m_limits.refusalMemory)
            record = m_addresses.erase(record);
        else
            ++record;
    }
}

} // namespace qb::serve
