/*
 * Turns file bytes into a return body by copying the runs between CRs, in one call or piece by
 * piece. Both ways share the copying and finishing steps. The builder also keeps a count and the
 * last byte, from which take() judges the size before it finishes the text.
 */
#include "protocol/push_back_text.h"

#include <algorithm>
#include <cstring>

namespace qb {
namespace {

void appendWithoutCR(QByteArray &text, QByteArrayView bytes)
{
    const char *p = bytes.data();
    const char *const end = p + bytes.size();
    while (p < end) {
        const auto *cr = static_cast<const char *>(std::memchr(p, '\r', size_t(end - p)));
        const char *runEnd = cr ? cr : end;
        text.append(p, runEnd - p);
        p = cr ? cr + 1 : end;
    }
}

// Ends the text with an LF (an empty text becomes one empty line) and counts lines.
PushBackText finish(QByteArray text)
{
    if (text.isEmpty() || text.back() != '\n')
        text.append('\n');
    const auto lines = qint32(text.count('\n'));
    return {std::move(text), lines};
}

} // namespace

PushBackText normalisePushBack(QByteArrayView fileBytes)
{
    QByteArray text;
    text.reserve(fileBytes.size() + 1);
    appendWithoutCR(text, fileBytes);
    return finish(std::move(text));
}

PushBackBuilder::PushBackBuilder()
{
    m_text.reserve(wire::kMaxReturnBodyBytes + 1);
}

void PushBackBuilder::add(QByteArrayView bytes)
{
    // The piece that crosses the limit is still kept whole; after it m_withoutCR is over the limit
    // too, so take() can't hand out the incomplete text.
    if (m_text.size() <= wire::kMaxReturnBodyBytes) {
        const qsizetype before = m_text.size();
        appendWithoutCR(m_text, bytes);
        m_withoutCR += m_text.size() - before;
        // A piece of CRs alone must leave the last byte as it was.
        if (m_text.size() > before)
            m_lastByte = m_text.back();
        return;
    }
    m_withoutCR += bytes.size() - std::count(bytes.begin(), bytes.end(), '\r');
    const auto last = std::find_if(bytes.rbegin(), bytes.rend(), [](char c) { return c != '\r'; });
    if (last != bytes.rend())
        m_lastByte = *last;
}

qint64 PushBackBuilder::bodyBytes() const
{
    // 65,535 bytes fit with a final LF, but without one they make 65,536 and don't.
    return wire::returnBodyBytes(m_withoutCR, m_lastByte == '\n');
}

std::optional<PushBackText> PushBackBuilder::take()
{
    if (!fits())
        return std::nullopt;
    return finish(std::move(m_text));
}

} // namespace qb
