#include "protocol/file_receiver.h"

#include "protocol/shown_name.h"
#include "protocol/wire_protocol.h"

#include <QFile>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qb {
namespace {

// Converting body bytes into file bytes
//
// The rule, byte by byte: an LF counts one line off; a CR is dropped; every other
// byte is stored, and an LF is stored as CR LF, as long as lines are left after it.
// So the LF that ends the last line is not stored and conversion stops right after
// it; what follows is no longer this file's (see FileReceiver::take()).

// Where a conversion stands. Passed and returned by value, so that the loops keep it
// in registers.
struct Conversion {
    const char *in; // next body byte
    char *out;      // next file byte
    qint32 linesLeft;
};

// Each converter below goes on from `c` towards `end` and returns where it stopped.
// The output has room for two bytes per input byte.

// The rule as it stands, up to `end` or to just after the LF that ends the last line.
// It takes the bytes that the faster loop leaves over.
Conversion convertBytes(Conversion c, const char *end)
{
    for (; c.in < end && c.linesLeft > 0; ++c.in) {
        const char byte = *c.in;
        if (byte == '\r')
            continue;
        if (byte == '\n') {
            if (--c.linesLeft == 0) {
                ++c.in;
                break;
            }
            *c.out++ = '\r';
        }
        *c.out++ = byte;
    }
    return c;
}

#if defined(__SSE2__)

// Reads and writes 16 bytes; the pointers need no alignment.
inline __m128i load16(const char *from)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
}
inline void store16(char *to, __m128i bytes)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), bytes);
}
inline void copy32(char *to, const char *from)
{
    const __m128i low = load16(from);
    const __m128i high = load16(from + 16);
    store16(to, low);
    store16(to + 16, high);
}

// Takes the body 32 bytes at a time with SSE2 (part of every x86-64) while a window
// holds no CR and more than 32 lines are left, so that none of its LFs can be the
// last line's. Stops at a window with a CR, near the last lines, or 64 bytes before
// the end (a window reads up to 63 bytes ahead); convertBytes() goes on from there.
//
// A window gets a CR before each of its LFs. It is stored as it is, then for each LF,
// the 32 bytes from that LF on are stored again one byte further on, with the CR in
// the gap:
//
//   window:         a b \n c d e \n f ...         (LFs at 2 and 6)
//   store as is:    a b \n c d e \n f ...
//   from LF 1:      a b \r \n c d e \n f ...      32 bytes from in+2 at out+3
//   from LF 2:      a b \r \n c d e \r \n f ...   32 bytes from in+6 at out+8
//
// Text lines are mostly longer than 32 bytes, so a window holds one LF or none; that
// case goes without a branch on where the LF is, which would be mispredicted about
// once a line: with no LF, `at` is 32 and the CR and the store land beyond the
// window's output. Only further LFs loop.
//
// Each store may run past the window's output into bytes that a later store
// overwrites. None reaches more than 95 bytes past `out`, which stays inside the
// room of two bytes per input byte while 64 input bytes are still ahead.
Conversion convertWindows(Conversion c, const char *end)
{
    const __m128i lfBytes = _mm_set1_epi8('\n');
    const __m128i crBytes = _mm_set1_epi8('\r');
    // Plain locals, so that the compiler keeps them in registers.
    const char *in = c.in;
    char *out = c.out;
    qint32 linesLeft = c.linesLeft;
    while (end - in >= 64 && linesLeft > 32) {
        const __m128i low = load16(in);
        const __m128i high = load16(in + 16);
        const __m128i crs = _mm_or_si128(_mm_cmpeq_epi8(low, crBytes), _mm_cmpeq_epi8(high, crBytes));
        if (_mm_movemask_epi8(crs) != 0)
            break;
        // Bit i is set where byte i of the window is an LF.
        const quint64 lfMask = quint64(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(low, lfBytes))))
            | quint64(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(high, lfBytes)))) << 16;

        store16(out, low);
        store16(out + 16, high);
        const size_t at = size_t(std::countr_zero(lfMask | quint64(1) << 32)); // 32: no LF
        copy32(out + at + 1, in + at);
        out[at] = '\r';
        size_t added = lfMask != 0 ? 1 : 0; // CRs put in so far
        for (quint64 more = lfMask & (lfMask - 1); more != 0; more &= more - 1) {
            const size_t lf = size_t(std::countr_zero(more));
            ++added;
            copy32(out + lf + added, in + lf);
            out[lf + added - 1] = '\r';
        }
        out += 32 + added;
        linesLeft -= qint32(added);
        in += 32;
    }
    return {in, out, linesLeft};
}

#else

// Portable: one memchr per line and one copy of it.
Conversion convertLines(Conversion c, const char *end)
{
    // Most bodies hold no CR at all: one look at the whole body spares a search in
    // every line.
    const bool hasCR = std::memchr(c.in, '\r', size_t(end - c.in)) != nullptr;
    while (c.in < end && c.linesLeft > 0) {
        const auto *lf = static_cast<const char *>(std::memchr(c.in, '\n', size_t(end - c.in)));
        const char *lineEnd = lf ? lf : end;
        c.out = hasCR ? std::remove_copy(c.in, lineEnd, c.out, '\r') : std::copy(c.in, lineEnd, c.out);
        c.in = lineEnd;
        if (!lf)
            break;
        ++c.in;
        if (--c.linesLeft == 0)
            break;
        *c.out++ = '\r';
        *c.out++ = '\n';
    }
    return c;
}

#endif

} // namespace

QString receiver_log::incompleteFile(QByteArrayView remoteName, qint64 linesArrived, qint32 linesAnnounced,
                                     const QByteArray &tempPath)
{
    return QStringLiteral("The file %1 is incomplete (%2 of %3 lines arrived); it is kept in %4")
        .arg(shownFileName(remoteName))
        .arg(linesArrived)
        .arg(linesAnnounced)
        .arg(QFile::decodeName(tempPath));
}

ReceiverStep FileReceiver::feed(QByteArrayView read)
{
    ReceiverStep step;
    if (read.isEmpty())
        return step;
    prepareOutput(read.size());
    Place place = nextReadPlace();
    if (std::exchange(m_skipLineEnd, false)) {
        // The last read ended with a header: a line end that begins this read is the
        // header's own (an LF, or the CR of a CR LF, whose LF then ends an empty first
        // line, as in one read). Any other byte is the next header or the body's
        // first byte, and is kept.
        if (read.front() == '\n' || read.front() == '\r')
            read = read.sliced(1);
        if (m_receiving)
            place = Place::Body;
    }
    if (!read.isEmpty())
        take(read, place, false, step);
    return step;
}

ReceiverStep FileReceiver::endOfStream()
{
    ReceiverStep step;
    prepareOutput(0);
    m_skipLineEnd = false;
    if (!m_held.isEmpty())
        take({}, Place::HeaderTest, true, step);
    if (m_receiving)
        abandonFile(step);
    m_held.clear();
    m_heldIsWholeHeader = false;
    m_skipLineEnd = false;
    m_atLineStart = true;
    return step;
}

ReceiverStep FileReceiver::quietTimeElapsed()
{
    ReceiverStep step;
    if (!m_heldIsWholeHeader)
        return step;
    prepareOutput(0);
    take({}, Place::HeaderTest, true, step);
    // Its line end may still come.
    m_skipLineEnd = true;
    return step;
}

void FileReceiver::fileNotStored()
{
    m_receiving = false;
}

void FileReceiver::bytesNotStored(const ReceiverEvent &event)
{
    m_fileLinesArrived = event.linesArrived;
}

void FileReceiver::prepareOutput(qsizetype readSize)
{
    // Each byte gives at most two (LF becomes CR LF); held bytes may join the read.
    const size_t room = size_t(m_held.size() + readSize) * 2;
    if (m_out.size() < room)
        m_out.resize(room);
    m_outUsed = 0;
}

FileReceiver::Place FileReceiver::nextReadPlace() const
{
    return m_receiving && !m_atLineStart ? Place::Body : Place::HeaderTest;
}

bool FileReceiver::worthHolding(QByteArrayView bytes, const wire::HeaderScan &scan, bool streamEnded)
{
    return !streamEnded && !bytes.isEmpty() && bytes.size() < wire::kLongestHeldHeader
        && wire::mayBecomeFilePushHeader(bytes, scan);
}

void FileReceiver::hold(QByteArrayView bytes, const wire::HeaderScan &scan)
{
    m_held = bytes.toByteArray();
    m_heldIsWholeHeader = wire::isFilePushHeader(bytes, scan);
}

void FileReceiver::take(QByteArrayView bytes, Place place, bool streamEnded, ReceiverStep &step)
{
    // The held bytes and this read joined, made only when something is held: a body
    // read with nothing held is never copied.
    QByteArray joined;
    for (;;) {
        if (place == Place::HeaderTest) {
            if (!m_held.isEmpty()) {
                QByteArray held = std::exchange(m_held, QByteArray());
                m_heldIsWholeHeader = false;
                joined = held;
                joined.append(bytes);
                const wire::HeaderScan joinedScan = wire::scanHeader(joined);
                if (!wire::isFilePushHeader(joined, joinedScan) && !worthHolding(joined, joinedScan, streamEnded)) {
                    // The held bytes start no header after all: they are a read of
                    // their own that ended, and this read is tested on its own.
                    take(held, Place::HeaderTest, true, step);
                    if (bytes.isEmpty())
                        return;
                    place = nextReadPlace();
                    continue;
                }
                bytes = joined;
            }
            // A body read costs the scan a look at its first bytes.
            const wire::HeaderScan scan = wire::scanHeader(bytes);
            if (worthHolding(bytes, scan, streamEnded)) {
                hold(bytes, scan);
                return;
            }

            const bool header = wire::isFilePushHeader(bytes, scan);
            if (header && m_receiving)
                abandonFile(step); // before the scan replaces what names the old file

            // Whatever the scan reads goes into the state, also when the bytes then
            // turn out not to be a header.
            if (scan.fieldsFilled >= 1)
                m_remoteFileName = scan.name;
            if (scan.fieldsFilled >= 2)
                m_linesLeft = scan.count;
            if (scan.fieldsFilled >= 3)
                m_thirdField = scan.thirdField;

            if (header) {
                startFile(step);
                if (scan.endByteMissing)
                    m_skipLineEnd = true;
                if (m_linesLeft <= 0) {
                    // An empty file; what follows the header is tested for the next one.
                    complete(step);
                    bytes = bytes.sliced(scan.bodyStart);
                    if (bytes.isEmpty())
                        return;
                    continue;
                }
            } else if (!m_receiving) {
                return; // neither a header nor part of a file
            }
            bytes = bytes.sliced(scan.bodyStart);
            place = Place::Body;
        }

        const qsizetype used = takeBody(bytes, step);
        if (m_linesLeft > 0)
            return;
        // The file is complete; what follows its last line is tested for a header.
        complete(step);
        bytes = bytes.sliced(used);
        if (bytes.isEmpty())
            return;
        place = Place::HeaderTest;
    }
}

void FileReceiver::startFile(ReceiverStep &step)
{
    step.push_back(ReceiverEvent::log(receiver_log::kReadyToReceive));
    step.push_back(ReceiverEvent::startFile(m_remoteFileName));
    m_receiving = true;
    m_fileName = m_remoteFileName;
    m_fileLinesAnnounced = m_linesLeft;
    m_fileLinesArrived = 0;
    m_atLineStart = true;
}

void FileReceiver::abandonFile(ReceiverStep &step)
{
    m_receiving = false;
    step.push_back(ReceiverEvent::fileCutOff(m_fileName, m_fileLinesArrived, m_fileLinesAnnounced));
}

qsizetype FileReceiver::buildOutput(QByteArrayView body, char *out, qsizetype &used, qint32 &linesLeft) const
{
    used = 0;
    linesLeft = m_linesLeft;
    if (body.isEmpty())
        return 0;

    const char *const end = body.data() + body.size();
    Conversion c{body.data(), out, m_linesLeft};
#if defined(__SSE2__)
    // The windows stop at a window that holds a CR; that window goes byte by byte.
    for (;;) {
        c = convertWindows(c, end);
        if (end - c.in < 64 || c.linesLeft <= 32)
            break;
        c = convertBytes(c, c.in + 32);
    }
#else
    c = convertLines(c, end);
#endif
    c = convertBytes(c, end);

    used = c.in - body.data();
    linesLeft = c.linesLeft;
    return c.out - out;
}

qsizetype FileReceiver::takeBody(QByteArrayView body, ReceiverStep &step)
{
    qsizetype used = 0;
    qint32 linesLeftAfter = 0;
    char *const out = m_out.data() + m_outUsed;
    const qsizetype size = buildOutput(body, out, used, linesLeftAfter);
    if (size > 0) {
        step.push_back(ReceiverEvent::storeBytes(QByteArrayView(out, size), m_fileLinesArrived));
        m_outUsed += size;
    }
    m_fileLinesArrived += qint64(m_linesLeft) - linesLeftAfter;
    m_linesLeft = linesLeftAfter;
    if (used > 0)
        m_atLineStart = body[used - 1] == '\n';
    return used;
}

void FileReceiver::complete(ReceiverStep &step)
{
    m_receiving = false;
    step.push_back(ReceiverEvent::log(receiver_log::kFileReceived));
    step.push_back(ReceiverEvent::fileDone(m_remoteFileName, m_fileLinesArrived));
}

} // namespace qb
