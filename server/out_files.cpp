/*
 * Keeps a table, by user and then by file name, of the files that are out. An entry starts in
 * pushed() with the number of an open connection and is marked by pushSent(); it leaves through
 * takeForReturn(), or connectionClosed() sets its connection to 0 and stamps the time. Time alone
 * removes nothing: lookups test the age of such entries themselves, and forgetLeftOver() clears
 * out old or surplus ones for one user after a close or a restore. Changes of the table end in
 * changed(), which also tidies the waiting notes. records() and restore() carry the entries over a
 * restart.
 */
#include "server/out_files.h"

#include "server/log_text.h"

#include <QSet>

#include <algorithm>
#include <vector>

namespace qb::serve {

OutFiles::OutFiles(OutLimits limits)
    : m_limits(limits)
{
}

void OutFiles::pushed(const QByteArray &user, const QByteArray &name, const QByteArray &path, quint64 connection,
                      std::optional<FileSnapshot> snapshot)
{
    // Adds an entry beside those of the same name instead of replacing them: a file pushed on
    // connections 3 and 5 is in the table twice, told apart only by the connection.
    m_out[user].insert(name, {path, std::move(snapshot), false, connection, {}});
    changed();
}

void OutFiles::pushSent(const QByteArray &user, const QByteArray &name, quint64 connection,
                        const FileSnapshot &snapshot)
{
    const auto files = m_out.find(user);
    if (files == m_out.end())
        return;
    // A QMultiHash keeps the entries of one key next to each other, so the walk from find() ends
    // at the first other key.
    for (auto out = files->find(name); out != files->end() && out.key() == name; ++out)
        if (out->connection == connection) {
            out->snapshot = snapshot;
            // From here on a close leaves the entry out instead of dropping it, and records()
            // includes it.
            out->sentWhole = true;
        }
    changed();
}

OutFiles::Files::const_iterator OutFiles::find(const Files &files, const QByteArray &name, quint64 connection,
                                               Clock::time_point now) const
{
    auto found = files.cend();
    for (auto out = files.constFind(name); out != files.cend() && out.key() == name; ++out) {
        // Entries of closed connections have 0 here, so without the test for 0 a caller passing 0
        // would get the first of them, whatever its age.
        if (out->connection == connection && connection != 0)
            return out;
        // An entry open on another connection is passed over. The limit is inclusive: with 24
        // hours, one left exactly 24 hours ago still counts.
        const bool left = out->connection == 0 && now - out->leftAt <= m_limits.maxLeftAge;
        // Keeps the newest: of entries left at 10:00 and 11:00, the one of 11:00 is found in
        // whichever order they come.
        if (left && (found == files.cend() || out->leftAt > found->leftAt))
            found = out;
    }
    return found;
}

const OutFiles::Out *OutFiles::forReturn(const QByteArray &user, const QByteArray &name, quint64 connection,
                                         Clock::time_point now) const
{
    const auto files = m_out.constFind(user);
    if (files == m_out.cend())
        return nullptr;
    const auto out = find(*files, name, connection, now);
    // Points into the table, so it holds only until the table next changes.
    return out == files->cend() ? nullptr : &*out;
}

std::optional<OutFiles::Out> OutFiles::takeForReturn(const QByteArray &user, const QByteArray &name, quint64 connection,
                                                     Clock::time_point now)
{
    const auto files = m_out.find(user);
    if (files == m_out.end())
        return std::nullopt;
    const auto out = find(*files, name, connection, now);
    if (out == files->cend())
        return std::nullopt;
    // Copied first, as erase() destroys the entry.
    Out taken = *out;
    files->erase(out);
    // A user without files has no entry in m_out; the other removals keep to this too.
    if (files->isEmpty())
        m_out.erase(files);
    changed();
    return taken;
}

bool OutFiles::isLeftOut(const QByteArray &user, const QByteArray &name, Clock::time_point now) const
{
    // Connection 0 matches no open push, so only what closed connections left within the age limit
    // is found.
    return forReturn(user, name, 0, now) != nullptr;
}

std::optional<OutFiles::Clock::time_point> OutFiles::leftOutSince(const QByteArray &user, const QByteArray &name,
                                                                  Clock::time_point now) const
{
    const Out *out = forReturn(user, name, 0, now);
    return out ? std::optional<Clock::time_point>(out->leftAt) : std::nullopt;
}

QList<QByteArray> OutFiles::leftOutNames(const QByteArray &user, Clock::time_point now) const
{
    QList<QByteArray> names;
    const auto files = m_out.constFind(user);
    if (files == m_out.cend())
        return names;
    // The hash has no useful order and may hold a name several times, hence the contains() test
    // here and the sort after it.
    for (auto out = files->cbegin(); out != files->cend(); ++out)
        if (out->connection == 0 && now - out->leftAt <= m_limits.maxLeftAge && !names.contains(out.key()))
            names.append(out.key());
    std::sort(names.begin(), names.end());
    return names;
}

void OutFiles::dropLeftOut(const QByteArray &user, const QByteArray &name)
{
    const auto files = m_out.find(user);
    if (files == m_out.end())
        return;
    // Takes every closed entry of the name, whatever its age; a push on a connection still open
    // stays out.
    files->removeIf([&](Files::iterator out) { return out.key() == name && out->connection == 0; });
    if (files->isEmpty())
        m_out.erase(files);
    changed();
}

QList<QByteArray> OutFiles::connectionClosed(const QByteArray &user, const QByteArray &name, quint64 connection,
                                             Clock::time_point now)
{
    const auto files = m_out.find(user);
    if (files == m_out.end())
        return {};
    for (auto out = files->find(name); out != files->end() && out.key() == name; ++out) {
        if (out->connection != connection)
            continue;
        // Decided by sentWhole alone: a push that pushSent() never confirmed is dropped, even if
        // its snapshot was known from the start.
        if (!out->sentWhole) {
            files->erase(out);
            if (files->isEmpty())
                m_out.erase(files);
            changed();
            return {};
        }
        out->connection = 0;
        out->leftAt = now;
        // May remove entries, even the user's whole table, so neither `out` nor `files` may be
        // used after it.
        QList<QByteArray> lines = forgetLeftOver(user, now);
        changed();
        return lines;
    }
    return {};
}

void OutFiles::forget(const QByteArray &user, const QByteArray &name, quint64 connection)
{
    const auto files = m_out.find(user);
    if (files == m_out.end())
        return;
    // Unlike connectionClosed(), drops the entry even when it was sent whole. It has to come
    // before that call, which sets the connection to 0 so that this no longer matches; called
    // afterwards, connectionClosed() finds nothing to leave out.
    files->removeIf([&](Files::iterator out) { return out.key() == name && out->connection == connection; });
    if (files->isEmpty())
        m_out.erase(files);
    changed();
}

QList<QByteArray> OutFiles::forgetLeftOver(const QByteArray &user, Clock::time_point now)
{
    QList<QByteArray> lines;
    Files &files = m_out[user];
    const auto line = [&](const QByteArray &name, const QByteArray &why) {
        lines.append("No longer waiting for " + printable(name) + " to come back to \"" + printable(user)
                     + "\": " + why);
    };
    // Whole hours, rounded down, for the text only; the test below uses the exact limit.
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(m_limits.maxLeftAge).count();
    files.removeIf([&](Files::iterator out) {
        if (out->connection != 0 || now - out->leftAt <= m_limits.maxLeftAge)
            return false;
        line(out.key(), "its connection closed more than " + QByteArray::number(hours) + " hours ago");
        return true;
    });

    // Age goes first, so expired entries don't use up places in the count. Open pushes are not
    // counted.
    std::vector<Files::iterator> left;
    for (auto out = files.begin(); out != files.end(); ++out)
        if (out->connection == 0)
            left.push_back(out);
    if (qsizetype(left.size()) > m_limits.maxLeftPerUser) {
        std::sort(left.begin(), left.end(), [](const auto &a, const auto &b) { return a->leftAt < b->leftAt; });
        // Sorted oldest first, so what remains in the list is the surplus to forget: with 258 left
        // and a limit of 256, the two oldest.
        left.resize(left.size() - size_t(m_limits.maxLeftPerUser));
        // Marked first and then removed together: erasing one entry may move others.
        constexpr quint64 kForgotten = ~quint64(0);
        for (const Files::iterator &out : left) {
            line(out.key(),
                 "more than " + QByteArray::number(m_limits.maxLeftPerUser)
                     + " files are out with closed connections of this user");
            out->connection = kForgotten;
        }
        files.removeIf([](Files::iterator out) { return out->connection == kForgotten; });
    }
    // Also undoes the empty entry that m_out[user] creates for a user without files.
    if (files.isEmpty())
        m_out.remove(user);
    return lines;
}

QList<OutRecord> OutFiles::records() const
{
    QList<OutRecord> records;
    for (auto files = m_out.cbegin(); files != m_out.cend(); ++files)
        for (auto out = files->cbegin(); out != files->cend(); ++out)
            if (out->sentWhole && out->snapshot)
                records.append({files.key(), out.key(), *out->snapshot,
                                out->connection == 0 ? std::optional<Clock::time_point>(out->leftAt) : std::nullopt});
    return records;
}

QList<QByteArray> OutFiles::restore(const QList<OutRecord> &records,
                                    const std::function<std::optional<QByteArray>(const QByteArray &name)> &pathOf,
                                    Clock::time_point now)
{
    QSet<QByteArray> users;
    for (const OutRecord &record : records) {
        const std::optional<QByteArray> path = pathOf(record.name);
        if (!path)
            continue;
        // Connection 0 and sentWhole set make it an entry like those connectionClosed() leaves. It
        // is added to what the table already holds.
        m_out[record.user].insert(record.name, {*path, record.snapshot, true, 0, record.leftAt.value_or(now)});
        users.insert(record.user);
    }
    QList<QByteArray> lines;
    // Once for each user, after all records are in, so that the newest are kept whatever the order
    // of the records.
    for (const QByteArray &user : users)
        lines += forgetLeftOver(user, now);
    changed();
    return lines;
}

bool OutFiles::isOutWithOthers(const QByteArray &user, const QByteArray &name, Clock::time_point now) const
{
    for (auto files = m_out.cbegin(); files != m_out.cend(); ++files) {
        if (files.key() == user)
            continue;
        // A push on an open connection counts even before it is sent whole; one left by a closed
        // connection counts only within the age limit.
        for (auto out = files->constFind(name); out != files->cend() && out.key() == name; ++out)
            if (out->connection != 0 || now - out->leftAt <= m_limits.maxLeftAge)
                return true;
    }
    return false;
}

bool OutFiles::noteWaiting(const QByteArray &user, const QByteArray &name)
{
    // Doesn't call changed(), as the table of files stays the same. The note lasts until a change
    // finds the name out with nobody.
    QSet<QByteArray> &users = m_waiting[name];
    if (users.contains(user))
        return false;
    users.insert(user);
    return true;
}

void OutFiles::changed()
{
    ++m_generation;
    // A name out with nobody any more: whoever waited for it is told again next time.
    m_waiting.removeIf([this](QHash<QByteArray, QSet<QByteArray>>::iterator waiting) {
        // Entries of any user keep the note, the waiting user's own included.
        for (const Files &files : std::as_const(m_out))
            if (files.contains(waiting.key()))
                return false;
        return true;
    });
    // Last, so that the callback sees the finished table and the new generation.
    if (onChange)
        onChange();
}

int OutFiles::count() const
{
    int count = 0;
    for (const Files &files : m_out)
        count += int(files.size());
    return count;
}

} // namespace qb::serve
