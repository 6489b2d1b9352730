#include "protocol/wire_protocol.h"

#include <limits>

namespace qb::wire {
namespace {

constexpr QByteArrayView kSendingWord = "SENDING";

constexpr bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a block the way the header pattern does. The input ends at the first NUL
// byte: reading stops there, so nothing after it is ever looked at, and a long body
// block is never searched beyond the few bytes a header would take.
class PatternReader {
public:
    explicit PatternReader(QByteArrayView block)
        : m_data(block.data()),
          m_end(block.size())
    {
    }

    qsizetype position() const { return m_pos; }
    // A step failed, or a field stopped short of its width, at the end of the block
    // rather than at a NUL or at a byte that ends it: more bytes could go on.
    bool ranOutOfBytes() const { return m_ranOut; }
    bool atEnd() const { return m_pos == m_end; }

    bool literal(QByteArrayView word)
    {
        // The word holds no NUL, so a NUL in the block fails the comparison as the end would.
        if (m_end - m_pos < word.size() || QByteArrayView(m_data + m_pos, word.size()) != word) {
            m_ranOut = word.startsWith(QByteArrayView(m_data + m_pos, m_end - m_pos));
            return false;
        }
        m_pos += word.size();
        return true;
    }

    void skipBlanks()
    {
        while (readable(m_pos) && isAsciiSpace(m_data[m_pos]))
            ++m_pos;
    }

    bool stringField(QByteArray &out)
    {
        skipBlanks();
        const qsizetype start = m_pos;
        while (readable(m_pos) && m_pos - start < kFieldWidth && !isAsciiSpace(m_data[m_pos]))
            ++m_pos;
        m_ranOut = atEnd() && m_pos - start < kFieldWidth;
        if (m_pos == start)
            return false;
        out = QByteArray(m_data + start, m_pos - start);
        return true;
    }

    bool integerField(qint32 &out)
    {
        skipBlanks();
        qsizetype p = m_pos;
        bool negative = false;
        if (readable(p) && (m_data[p] == '+' || m_data[p] == '-'))
            negative = m_data[p++] == '-';
        if (!readable(p) || !isDigit(m_data[p])) {
            m_ranOut = p == m_end;
            return false;
        }
        // Accumulate as a magnitude that stops growing just past the 32-bit range, so
        // that any number of digits saturates instead of overflowing.
        constexpr qint64 kCap = qint64(std::numeric_limits<qint32>::max()) + 1;
        qint64 magnitude = 0;
        for (; readable(p) && isDigit(m_data[p]); ++p)
            magnitude = qMin(magnitude * 10 + (m_data[p] - '0'), kCap);
        m_pos = p;
        m_ranOut = atEnd(); // more digits may follow
        if (negative)
            out = qint32(-magnitude); // -kCap is exactly the lowest qint32
        else
            out = qint32(qMin(magnitude, kCap - 1));
        return true;
    }

private:
    bool readable(qsizetype p) const { return p < m_end && m_data[p] != '\0'; }

    const char *m_data;
    qsizetype m_end;
    qsizetype m_pos = 0;
    bool m_ranOut = false; // said of the last step taken
};

} // namespace

QByteArray loginLine(QByteArrayView user, QByteArrayView password)
{
    QByteArray line;
    line.reserve(user.size() + password.size() + 2);
    line.append(user).append(' ').append(password).append('\n');
    return line;
}

QByteArray pushRequest()
{
    return QByteArrayLiteral("PUSH\n");
}

QByteArray fileReturnHeader(QByteArrayView name, qint32 count)
{
    QByteArray line("PUT ");
    line.append(name).append(' ').append(QByteArray::number(count)).append('\n');
    return line;
}

HeaderScan scanHeader(QByteArrayView block)
{
    HeaderScan scan;
    PatternReader reader(block);
    // Each step that fails says whether it ran out of bytes; a step that succeeds
    // leaves the question to the next one, except the last.
    const auto stop = [&] {
        scan.ranOutOfBytes = reader.ranOutOfBytes();
        return scan;
    };
    if (!reader.literal(kSendingWord))
        return stop();
    if (!reader.stringField(scan.name))
        return stop();
    scan.fieldsFilled = 1;
    if (!reader.integerField(scan.count))
        return stop();
    scan.fieldsFilled = 2;
    if (!reader.stringField(scan.thirdField))
        return stop();
    scan.fieldsFilled = 3;
    // The byte after the third field ends the header and is skipped unseen.
    scan.bodyStart = qMin(reader.position() + 1, block.size());
    scan.ranOutOfBytes = reader.ranOutOfBytes();
    scan.endByteMissing = reader.atEnd() && !scan.ranOutOfBytes;
    return scan;
}

bool isFilePushHeader(QByteArrayView block, const HeaderScan &scan)
{
    return block.startsWith(QByteArrayView("SENDING ")) && scan.fieldsFilled == 3;
}

bool mayBecomeFilePushHeader(QByteArrayView block, const HeaderScan &scan)
{
    const QByteArrayView word("SENDING ");
    return scan.ranOutOfBytes && word.startsWith(block.first(qMin(block.size(), word.size())));
}

QByteArray filePushHeader(QByteArrayView name, qint32 count, QByteArrayView thirdField)
{
    QByteArray line("SENDING ");
    line.append(name).append(' ').append(QByteArray::number(count)).append(' ');
    line.append(thirdField).append('\n');
    return line;
}

std::optional<FileReturnHeader> parseFileReturnHeader(QByteArrayView line)
{
    constexpr QByteArrayView kPut = "PUT ";
    if (!line.startsWith(kPut))
        return std::nullopt;
    const QByteArrayView rest = line.sliced(kPut.size());

    qsizetype nameEnd = 0;
    while (nameEnd < rest.size() && !isAsciiSpace(rest[nameEnd]))
        ++nameEnd;
    if (nameEnd == 0 || nameEnd == rest.size() || rest[nameEnd] != ' ')
        return std::nullopt;

    const QByteArrayView digits = rest.sliced(nameEnd + 1);
    if (digits.isEmpty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    qint64 value = 0;
    for (char c : digits) {
        if (!isDigit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return FileReturnHeader{rest.first(nameEnd).toByteArray(), qint32(value)};
}

} // namespace qb::wire
