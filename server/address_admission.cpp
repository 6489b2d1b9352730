/*
 * Keeps two tables in step: connections by id, and a record per address with its pending ids,
 * logged-in count and penalty. admit() enters an id in both, loggedIn() moves it from the pending
 * queue to the count, and closed() or making room takes it out again. Refusals are booked by
 * address alone, so they outlast the connection that caused them. The caller does the closing and
 * waiting, from the ids and delays returned here.
 */
#include "server/address_admission.h"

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

AddressAdmission::Decision AddressAdmission::admit(quint64 id, const QByteArray &address, Clock::time_point now)
{
    if (m_addresses.size() > kSweepAbove)
        forgetStaleRecords(now);

    Decision decision;
    // Tested before the total, so an address at its own limit can't cost another address a
    // connection.
    if (pendingFrom(address) >= m_limits.maxPendingPerAddress) {
        decision.reason = "Too many connections from this address are waiting for their log-in ("
            + QByteArray::number(m_limits.maxPendingPerAddress) + "); closed at once";
        return decision;
    }
    if (connections() >= m_limits.maxConnections) {
        // The chosen connection leaves both tables here, so the newcomer takes its place without
        // passing maxConnections.
        decision.closeToMakeRoom = makeRoomFor(address);
        if (!decision.closeToMakeRoom) {
            decision.reason = "Too many connections; closed at once";
            return decision;
        }
    }
    m_addresses[address].pending.push_back(id);
    m_connections.insert(id, {address, false});
    decision.admitted = true;
    return decision;
}

void AddressAdmission::loggedIn(quint64 id)
{
    // An unknown id or a repeated call changes nothing; otherwise the logged-in count would rise
    // twice for one connection.
    const auto connection = m_connections.find(id);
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
    AddressRecord &record = m_addresses[address];
    if (record.refusals > 0 && now - record.lastRefusal > m_limits.refusalMemory)
        record.refusals = 0;
    ++record.refusals;
    record.lastRefusal = now;

    // With the default limits, refusals 1 to 5 give 1, 2, 4, 8 and 16 s; the sixth would give 32 s
    // and is cut to 30. The bound of 30 keeps the shift within range however many refusals add up.
    const int doublings = std::min(record.refusals - 1, 30);
    const auto delay =
        std::min(m_limits.maxRefusalDelay, std::chrono::milliseconds(m_limits.firstRefusalDelay.count() << doublings));
    // An earlier hold that ends later stays in force; a new refusal never shortens it.
    record.checksAllowedFrom = std::max(record.checksAllowedFrom, now + delay);
    return delay;
}

void AddressAdmission::closed(quint64 id)
{
    forgetConnection(id);
}

AddressAdmission::Clock::time_point AddressAdmission::checksAllowedFrom(const QByteArray &address) const
{
    // A plain lookup, since operator[] would add a record for every address asked about.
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
    return closeOldestOfBusiest(0);
}

std::optional<quint64> AddressAdmission::makeRoomFor(const QByteArray &address)
{
    return closeOldestOfBusiest(pendingFrom(address));
}

std::optional<quint64> AddressAdmission::closeOldestOfBusiest(qsizetype moreThan)
{
    const AddressRecord *busiest = nullptr;
    // The hash has no useful order, so ties go to the lowest front id. That is the oldest only if
    // the caller hands out rising ids.
    for (const AddressRecord &record : std::as_const(m_addresses))
        if (!busiest || record.pending.size() > busiest->pending.size()
            || (record.pending.size() == busiest->pending.size() && !record.pending.empty()
                && record.pending.front() < busiest->pending.front())) // of equals, the oldest
            busiest = &record;
    // `moreThan` is never negative, so passing this test also means the queue has a front. A
    // newcomer with 2 pending needs an address with at least 3.
    if (!busiest || qsizetype(busiest->pending.size()) <= moreThan)
        return std::nullopt;
    const quint64 oldest = busiest->pending.front();
    forgetConnection(oldest);
    return oldest;
}

void AddressAdmission::forgetConnection(quint64 id)
{
    const auto connection = m_connections.find(id);
    if (connection == m_connections.end())
        return;
    const QByteArray address = connection->address;
    const auto record = m_addresses.find(address);
    if (record != m_addresses.end()) {
        if (connection->loggedIn)
            --record->loggedIn;
        else
            std::erase(record->pending, id);
        // A record with refusals stays, or reconnecting would wipe the penalty.
        if (record->pending.empty() && record->loggedIn == 0 && record->refusals == 0)
            m_addresses.erase(record);
    }
    m_connections.erase(connection);
}

void AddressAdmission::forgetStaleRecords(Clock::time_point now)
{
    for (auto record = m_addresses.begin(); record != m_addresses.end();) {
        // Records with connections must stay whatever their age, because forgetConnection() still
        // has to adjust their counts.
        if (record->pending.empty() && record->loggedIn == 0 && now - record->lastRefusal > m_limits.refusalMemory)
            record = m_addresses.erase(record);
        else
            ++record;
    }
}

} // namespace qb::serve
