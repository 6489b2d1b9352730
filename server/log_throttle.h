#pragma once
// Keeps a flood of connections from flooding the log: a line of one kind from one
// source (a client's address) is written the first time; the same line from there
// within the next minute is only counted, and at the end of each minute in which
// it came again one line gives the count. A minute without it forgets it, and its
// next one is written again.
//
// The server throttles what it logs about connections that have not logged in (the
// door's refusals, "Connection accepted", "Disconnected", refused log-ins, ...):
// those lines carry no bytes of the client's, so the line is its own kind. The
// records are bounded: past maxRecords, the lines of further sources are counted
// under one record per kind for all of them.
#include <QByteArray>
#include <QHash>
#include <QList>

#include <chrono>
#include <utility>

namespace qb::serve {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(std::chrono::milliseconds window = std::chrono::minutes(1), int maxRecords = 4096);

    // A line `text` about `source`: true when it is to be written now, false when
    // it is only counted.
    bool admit(const QByteArray &source, const QByteArray &text, Clock::time_point now);
    // The count lines due at `now`, each "<source>: <text> (N more times in the
    // last minute)".
    QList<QByteArray> due(Clock::time_point now);
    // Every count still open, due or not (at the stop).
    QList<QByteArray> flush();
    bool isEmpty() const { return m_records.isEmpty(); }

private:
    struct Record {
        Clock::time_point windowEnd;
        qint64 count = 0;
    };
    using Key = std::pair<QByteArray, QByteArray>; // source, text
    QByteArray countLine(const Key &key, qint64 count) const;

    std::chrono::milliseconds m_window;
    int m_maxRecords;
    QHash<Key, Record> m_records;
};

} // namespace qb::serve
