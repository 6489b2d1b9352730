#pragma once
// The log-in checks waiting for a thread, taken in turns by address: one check of
// each address that has some, round and round, in the order the addresses came.
// A client that floods from one address thus delays a check from another address by
// at most one of its own, however many it has waiting. An address may also be held
// (its penalty after a refused log-in); its checks keep their place meanwhile.
#include <QByteArray>
#include <QHash>

#include <deque>
#include <functional>
#include <optional>

namespace qb::serve {

class FairCheckQueue {
public:
    void push(const QByteArray &address, quint64 id);
    // Drops the check of `id`, if it is waiting.
    void remove(quint64 id);
    // The next check in turn among the addresses for which `mayCheck` holds.
    std::optional<quint64> takeNext(const std::function<bool(const QByteArray &address)> &mayCheck);

    bool isEmpty() const { return m_turns.empty(); }
    // The addresses with checks waiting, in turn order.
    const std::deque<QByteArray> &addresses() const { return m_turns; }

private:
    std::deque<QByteArray> m_turns;
    QHash<QByteArray, std::deque<quint64>> m_waiting;
    QHash<quint64, QByteArray> m_addressOf;
};

} // namespace qb::serve
