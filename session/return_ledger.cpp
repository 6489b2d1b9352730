/*
 * Pairs the server's answers with the file returns that went out. sent() adds entries at the back
 * of one deque and answer() searches it from the front, so the oldest match wins. A settled entry
 * is erased, while a HELD one stays in its place, flagged.
 */
#include "session/return_ledger.h"

#include "protocol/wire_protocol.h"

#include <QCryptographicHash>

#include <algorithm>

namespace qb {

void ReturnLedger::sent(QByteArrayView fileReturn)
{
    const qsizetype lineFeed = fileReturn.indexOf('\n');
    if (lineFeed < 0)
        return;
    const std::optional<wire::FileReturnHeader> header = wire::parseFileReturnHeader(fileReturn.first(lineFeed));
    if (!header)
        return;
    // The hash starts after the header's LF: for "PUT a 3\nxyz" the LF is at 7, so only "xyz" from
    // offset 8 is hashed.
    m_sent.push_back(
        Sent{header->name, QCryptographicHash::hash(fileReturn.sliced(lineFeed + 1), QCryptographicHash::Sha256)});
}

ReturnLedger::Match ReturnLedger::answer(const wire::ReturnStatus &status)
{
    using Kind = wire::ReturnStatus::Kind;
    const bool settles = status.kind != Kind::Held;
    auto found = m_sent.end();
    bool sameHash = false;
    if (status.kind == Kind::Stored || status.kind == Kind::Kept) {
        found = std::find_if(m_sent.begin(), m_sent.end(), [&](const Sent &sent) {
            return sent.name == status.name && sent.sha256 == status.sha256;
        });
        sameHash = found != m_sent.end();
        // No entry has these bytes: the oldest of the name, held or not, is settled anyway, with
        // sameHash left false.
        if (!sameHash)
            found =
                std::find_if(m_sent.begin(), m_sent.end(), [&](const Sent &sent) { return sent.name == status.name; });
    } else {
        // Skipping held entries lets a second HELD for one name reach the next return.
        found = std::find_if(m_sent.begin(), m_sent.end(),
                             [&](const Sent &sent) { return sent.name == status.name && !sent.held; });
    }
    if (found == m_sent.end())
        return {};
    // Copied out before the erase, which invalidates `found`.
    const Match match{true, sameHash, found->sha256};
    if (settles)
        m_sent.erase(found);
    else
        found->held = true;
    return match;
}

} // namespace qb
