/*
 * Hands out waiting ids round robin by address. Three containers change together: an address
 * stands in m_turns exactly once while its deque in m_waiting has ids, and m_addressOf leads from
 * an id back to its address.
 */
#include "server/fair_check_queue.h"

#include <algorithm>

namespace qb::serve {

void FairCheckQueue::push(const QByteArray &address, quint64 id)
{
    std::deque<quint64> &waiting = m_waiting[address];
    if (waiting.empty())
        m_turns.push_back(address);
    waiting.push_back(id);
    m_addressOf.insert(id, address);
}

void FairCheckQueue::remove(quint64 id)
{
    const auto found = m_addressOf.find(id);
    if (found == m_addressOf.end())
        return;
    // A copy, because the erase below destroys the value it comes from.
    const QByteArray address = found.value();
    m_addressOf.erase(found);
    const auto waiting = m_waiting.find(address);
    std::erase(*waiting, id);
    if (waiting->empty()) {
        m_waiting.erase(waiting);
        std::erase(m_turns, address);
    }
}

std::optional<quint64> FairCheckQueue::takeNext(const std::function<bool(const QByteArray &)> &mayCheck)
{
    // Held addresses are passed over without losing their place; with A held and B free, B's
    // oldest id is taken.
    const auto turn = std::find_if(m_turns.begin(), m_turns.end(), mayCheck);
    if (turn == m_turns.end())
        return std::nullopt;
    const QByteArray address = *turn;
    m_turns.erase(turn);
    const auto waiting = m_waiting.find(address);
    const quint64 id = waiting->front();
    waiting->pop_front();
    m_addressOf.remove(id);
    if (waiting->empty())
        m_waiting.erase(waiting);
    else
        m_turns.push_back(address); // its next check waits for every other address's turn
    return id;
}

} // namespace qb::serve
