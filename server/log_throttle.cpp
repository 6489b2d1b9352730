/*
 * Decides whether a log line is written now or only counted, with one hash of records keyed by
 * source and text. admit() opens a record for a new pair and counts repeats in it; due() turns the
 * counts of ended windows into lines and drops records that stayed at zero. admit() never looks at
 * windowEnd, so a record goes on counting its line until due() or flush() removes it.
 */
#include "server/log_throttle.h"

#include <algorithm>

namespace qb::serve {

namespace {

// The source under which the lines of sources past the bound are counted.
const QByteArray kOtherSources = "other addresses";

} // namespace

LogThrottle::LogThrottle(std::chrono::milliseconds window, int maxRecords)
    : m_window(window),
      m_maxRecords(maxRecords)
{
}

bool LogThrottle::admit(const QByteArray &source, const QByteArray &text, Clock::time_point now)
{
    Key key{source, text};
    auto record = m_records.find(key);
    // A known pair is still counted under its own source when the hash is full; only a new one
    // moves to the shared source. That record is inserted even past m_maxRecords, one for each
    // text.
    if (record == m_records.end() && m_records.size() >= m_maxRecords) {
        key.first = kOtherSources;
        record = m_records.find(key);
    }
    if (record != m_records.end()) {
        ++record->count;
        return false;
    }
    m_records.insert(key, {now + m_window, 0});
    return true;
}

QList<QByteArray> LogThrottle::due(Clock::time_point now)
{
    QList<QByteArray> lines;
    for (auto record = m_records.begin(); record != m_records.end();) {
        if (record->windowEnd > now) {
            ++record;
        } else if (record->count == 0) {
            record = m_records.erase(record);
        } else {
            lines.append(countLine(record.key(), record->count));
            record->count = 0;
            // After a late call at 200 s, a window that ended at 60 s gets the end 200 s, not 120
            // s, so the new end never lies before this call.
            record->windowEnd = std::max(record->windowEnd + m_window, now);
            ++record;
        }
    }
    return lines;
}

QList<QByteArray> LogThrottle::flush()
{
    QList<QByteArray> lines;
    for (auto record = m_records.cbegin(); record != m_records.cend(); ++record)
        if (record->count > 0)
            lines.append(countLine(record.key(), record->count));
    m_records.clear();
    return lines;
}

QByteArray LogThrottle::countLine(const Key &key, qint64 count) const
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_window).count();
    const QByteArray span = seconds == 60 ? QByteArray("minute") : QByteArray::number(seconds) + " s";
    return (key.first.isEmpty() ? QByteArray() : key.first + ": ") + key.second + " (" + QByteArray::number(count)
        + (count == 1 ? " more time" : " more times") + " in the last " + span + ")";
}

} // namespace qb::serve
