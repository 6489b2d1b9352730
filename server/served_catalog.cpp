/*
 * Turns repeated listings of the served files into one table in which a name keeps its id from one
 * refresh() to the next. refresh() rebuilds the entries and both name lookups from
 * ServedFiles::list() and raises the generation when the set of names changed. The reasons noted
 * by noteNotPushed() hang on those ids, so refresh() also drops the ones whose id is gone.
 */
#include "server/served_catalog.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

namespace qb::serve {

namespace {

// When the file at `path` was last written, or nullopt when it can't be told.
std::optional<ServedCatalog::Clock::time_point> lastWritten(const QByteArray &path)
{
    struct stat info {};
    if (lstat(path.constData(), &info) != 0)
        return std::nullopt;
    return ServedCatalog::Clock::time_point(std::chrono::duration_cast<ServedCatalog::Clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

} // namespace

ServedCatalog::ServedCatalog(ServedFiles files)
    : m_files(std::move(files))
{
}

ServedCatalog::Update ServedCatalog::refresh(Clock::time_point now)
{
    Update update;
    const ServedFiles::Listing listing = m_files.list();

    QSet<QByteArray> skipLines;
    for (const QByteArray &line : listing.skipped) {
        skipLines.insert(line);
        if (!m_skipLines.contains(line))
            update.logLines.append(line);
    }
    // Only the latest listing's lines are remembered, so a problem that goes away and comes back
    // is logged again.
    m_skipLines = std::move(skipLines);

    std::vector<CatalogEntry> entries;
    entries.reserve(size_t(listing.files.size()));
    QHash<QByteArray, quint32> idOfName;
    idOfName.reserve(listing.files.size());
    for (const ServedFile &file : listing.files) {
        // A name not in the table gets m_nextId, which no entry has yet, so equality below means
        // "new". A name that vanished and returns is new too.
        quint32 id = m_idOfName.value(file.name, m_nextId);
        if (id == m_nextId) {
            if (m_listed) {
                const std::optional<Clock::time_point> written = lastWritten(file.path);
                if (written && *written > now - kSettleTime) {
                    // Written 300 ms ago gives a wait of 700 ms. Rounding up keeps the next
                    // refresh from coming just before the file has settled.
                    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*written + kSettleTime - now);
                    update.refreshIn = std::min(update.refreshIn.value_or(wait), wait);
                    continue;
                }
            }
            ++m_nextId;
            update.added = true;
        }
        idOfName.insert(file.name, id);
        entries.push_back({file.name, file.path, id});
    }

    // Names are unique, so with nothing added an equal count means the same set.
    const bool changed = update.added || entries.size() != m_entries.size();
    if (!m_notPushed.isEmpty()) {
        const QList<quint32> live = idOfName.values();
        const QSet<quint32> liveIds(live.begin(), live.end());
        m_notPushed.removeIf(
            [&](QHash<quint32, QByteArray>::iterator noted) { return !liveIds.contains(noted.key()); });
    }
    m_entries = std::move(entries);
    m_idOfName = std::move(idOfName);
    m_indexOfName.clear();
    m_indexOfName.reserve(qsizetype(m_entries.size()));
    for (size_t i = 0; i < m_entries.size(); ++i)
        m_indexOfName.insert(m_entries[i].name, i);
    m_listed = true;
    if (changed)
        ++m_generation;
    return update;
}

const CatalogEntry *ServedCatalog::find(const QByteArray &name) const
{
    // The pointer leads into m_entries and is good only until the next refresh().
    const auto index = m_indexOfName.constFind(name);
    return index == m_indexOfName.cend() ? nullptr : &m_entries[*index];
}

bool ServedCatalog::noteNotPushed(quint32 id, const QByteArray &reason)
{
    const auto noted = m_notPushed.find(id);
    if (noted != m_notPushed.end() && *noted == reason)
        return false;
    m_notPushed.insert(id, reason);
    return true;
}

void ServedCatalog::notePushed(quint32 id)
{
    m_notPushed.remove(id);
}

} // namespace qb::serve
