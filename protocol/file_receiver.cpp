#include "protocol/file_receiver.h"

#include "base/shell_quoted_path.h"
#include "protocol/shown_name.h"
#include "protocol/wire_protocol.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <utility>

namespace qb {
namespace {

// Turning body bytes into file bytes
//
// The rule, byte by byte: an LF counts one line off; a CR is dropped; every other
// byte, the LF included, is stored as long as the last line has not ended. So the
// file ends with the LF that ends the last line, and the body stops right after it;
// what follows is no longer this file's (see FileReceiver::take()). Most bodies hold
// no CR: their bytes go to the file as they came, straight from the read.

// The LFs in a block of kCountBlock bytes. Loops of fixed length that the compiler
// turns into vector compares, where a memchr per line stops at every line: 16
// byte-wide counters, each taking every 16th byte of a 2 KiB run (at most 128, so a
// byte holds it), added up after each run. Counting straight into an int takes three
// times as long (the compiler widens every compare to four ints).
constexpr size_t kCountBlock = 4096;
constexpr size_t kLanes = 16;
constexpr size_t kLaneRun = 2048;
static_assert(kCountBlock % kLaneRun == 0 && kLaneRun / kLanes <= 255);
qint32 lineFeedsInBlock(const char *block)
{
    qint32 count = 0;
    for (size_t run = 0; run < kCountBlock; run += kLaneRun) {
        unsigned char lanes[kLanes] = {};
        for (size_t i = 0; i < kLaneRun; i += kLanes) {
            for (size_t lane = 0; lane < kLanes; ++lane)
                lanes[lane] += block[run + i + lane] == '\n' ? 1 : 0;
        }
        for (const unsigned char lane : lanes)
            count += lane;
    }
    return count;
}

// The end of the bytes that belong to the file: just after the LF that ends the
// last of `linesLeft` lines, or `end`. `linesLeft` gets the count after them.
const char *endOfLines(const char *from, const char *end, qint32 &linesLeft)
{
    // Whole blocks that the last line does not end in are only counted.
    while (linesLeft > 0 && size_t(end - from) >= kCountBlock) {
        const qint32 lineFeeds = lineFeedsInBlock(from);
        if (lineFeeds >= linesLeft)
            break;
        linesLeft -= lineFeeds;
        from += kCountBlock;
    }
    while (from < end && linesLeft > 0) {
        const auto *lf = static_cast<const char *>(std::memchr(from, '\n', size_t(end - from)));
        if (!lf)
            return end;
        from = lf + 1;
        --linesLeft;
    }
    return from;
}

const char *findCR(const char *from, const char *end)
{
    return static_cast<const char *>(std::memchr(from, '\r', size_t(end - from)));
}

// Copies the bytes to `out` without their CRs; returns the end of what it wrote.
char *copyWithoutCRs(const char *from, const char *end, char *out)
{
    while (from < end) {
        const char *cr = findCR(from, end);
        const char *runEnd = cr ? cr : end;
        out = std::copy(from, runEnd, out);
        from = cr ? cr + 1 : end;
    }
    return out;
}

// Runs without CR this long or longer, before a body's first CR or after its last,
// go to the file as they came; shorter ones are copied with the rest, so that a
// body of CR LF lines is one write, not three.
constexpr qsizetype kLongestCopiedRun = 4096;

} // namespace

QString receiver_log::incompleteFile(QByteArrayView remoteName, qint64 linesArrived, qint32 linesAnnounced,
                                     const QByteArray &tempPath)
{
    return QStringLiteral("The file %1 is incomplete (%2 of %3 lines arrived); it is kept in %4")
        .arg(shownFileName(remoteName), QString::number(linesArrived), QString::number(linesAnnounced),
             shellQuotedPath(QFile::decodeName(tempPath)));
}

ReceiverStep FileReceiver::feed(QByteArrayView read)
{
    ReceiverStep step;
    if (read.isEmpty())
        return step;
    prepareOutput(read.size());
    if (m_framing == Framing::Lines) {
        takeLines(read, step);
        return step;
    }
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
    if (!m_held.isEmpty() && m_framing == Framing::Blocks)
        take({}, Place::HeaderTest, true, step);
    if (m_receiving)
        abandonFile(step);
    m_held.clear();
    m_heldIsWholeHeader = false;
    m_heldLineCut = false;
    m_skipLineEnd = false;
    m_atLineStart = true;
    m_framing = Framing::Blocks;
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
    // Each byte gives at most one; held bytes may join the read.
    const size_t room = size_t(m_held.size() + readSize);
    // Views into the joined bytes of the last call are no longer needed.
    m_joined.clear();
    m_heldGivenUp.clear();
    m_headerLines.clear();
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
    // The held bytes and this read are joined (in m_joined, which the StoreBytes
    // events may point into) only when something is held: a body read with nothing
    // held is never copied.
    for (;;) {
        if (place == Place::HeaderTest) {
            if (!m_held.isEmpty()) {
                m_heldGivenUp = std::exchange(m_held, QByteArray());
                m_heldIsWholeHeader = false;
                m_joined = m_heldGivenUp;
                m_joined.append(bytes);
                const wire::HeaderScan joinedScan = wire::scanHeader(m_joined);
                if (!wire::isFilePushHeader(m_joined, joinedScan) && !worthHolding(m_joined, joinedScan, streamEnded)) {
                    // The held bytes start no header after all: they are a read of
                    // their own that ended, and this read is tested on its own.
                    take(m_heldGivenUp, Place::HeaderTest, true, step);
                    if (bytes.isEmpty())
                        return;
                    place = nextReadPlace();
                    continue;
                }
                bytes = m_joined;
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

void FileReceiver::takeLines(QByteArrayView bytes, ReceiverStep &step)
{
    while (!bytes.isEmpty()) {
        if (m_receiving) {
            const qsizetype used = takeBody(bytes, step);
            if (m_linesLeft > 0)
                return;
            complete(step);
            bytes = bytes.sliced(used);
            continue;
        }
        const qsizetype lineFeed = bytes.indexOf('\n');
        const QByteArrayView part = lineFeed < 0 ? bytes : bytes.first(lineFeed);
        if (m_held.isEmpty() && !m_heldLineCut && lineFeed >= 0) {
            takeLine(part.first(std::min(part.size(), kLongestLine)), part.size() > kLongestLine, step);
        } else {
            // The line began in an earlier read, or ends in a later one: kept up to
            // the bound, the rest dropped.
            const qsizetype room = kLongestLine - m_held.size();
            if (part.size() > room)
                m_heldLineCut = true;
            m_held.append(part.first(std::min(part.size(), room)));
            if (lineFeed < 0)
                return;
            const QByteArray line = std::exchange(m_held, QByteArray());
            takeLine(line, std::exchange(m_heldLineCut, false), step);
        }
        bytes = bytes.sliced(lineFeed + 1);
    }
}

void FileReceiver::takeLine(QByteArrayView line, bool cut, ReceiverStep &step)
{
    if (!cut && line.startsWith("SENDING ")) {
        // The header is this line: scanned with its LF, so that no field runs on into
        // the next line, and its fields taken as a read that began with it would.
        m_headerLines.append(line.toByteArray() + '\n');
        const QByteArray &header = m_headerLines.last();
        const wire::HeaderScan scan = wire::scanHeader(header);
        if (wire::isFilePushHeader(header, scan)) {
            m_remoteFileName = scan.name;
            m_linesLeft = scan.count;
            m_thirdField = scan.thirdField;
            startFile(step);
            if (m_linesLeft <= 0) {
                complete(step);
                return;
            }
            // What follows the header's end byte on its line (a third field cut at
            // its width) is the body's first line.
            takeBody(QByteArrayView(header).sliced(scan.bodyStart), step);
            if (m_linesLeft <= 0)
                complete(step);
            return;
        }
    }
    step.push_back(ReceiverEvent::otherLine(line.toByteArray(), cut));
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

qsizetype FileReceiver::takeBody(QByteArrayView body, ReceiverStep &step)
{
    qint32 linesLeftAfter = m_linesLeft;
    const char *const begin = body.data();
    const char *const taken = endOfLines(begin, begin + body.size(), linesLeftAfter);
    const qsizetype used = taken - begin;
    storeWithoutCRs(body.first(used), step);
    m_fileLinesArrived += qint64(m_linesLeft) - linesLeftAfter;
    m_linesLeft = linesLeftAfter;
    if (used > 0)
        m_atLineStart = body[used - 1] == '\n';
    return used;
}

void FileReceiver::storeWithoutCRs(QByteArrayView bytes, ReceiverStep &step)
{
    const char *const begin = bytes.data();
    const char *const end = begin + bytes.size();
    const auto store = [&](QByteArrayView piece) {
        if (!piece.isEmpty())
            step.push_back(ReceiverEvent::storeBytes(piece, m_fileLinesArrived));
    };
    const char *firstCR = bytes.isEmpty() ? nullptr : findCR(begin, end);
    if (!firstCR) {
        store(bytes);
        return;
    }
    // The CRs lie between the first and the last: that stretch is copied without
    // them, a long run without CR on either side of it goes as it came.
    const auto *lastCR = static_cast<const char *>(::memrchr(firstCR, '\r', size_t(end - firstCR)));
    const char *copyFrom = firstCR - begin < kLongestCopiedRun ? begin : firstCR;
    const char *copyTo = end - (lastCR + 1) < kLongestCopiedRun ? end : lastCR + 1;
    store(QByteArrayView(begin, copyFrom));
    char *const out = m_out.data() + m_outUsed;
    const qsizetype copied = copyWithoutCRs(copyFrom, copyTo, out) - out;
    m_outUsed += copied;
    store(QByteArrayView(out, copied));
    store(QByteArrayView(copyTo, end));
}

void FileReceiver::complete(ReceiverStep &step)
{
    m_receiving = false;
    step.push_back(ReceiverEvent::log(receiver_log::kFileReceived));
    step.push_back(ReceiverEvent::fileDone(m_remoteFileName, m_fileLinesArrived));
}

} // namespace qb
