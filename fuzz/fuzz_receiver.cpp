// The file receiver fed one stream cut into reads at fuzzer-chosen places.
//
// Two kinds of input, by the first byte:
//  - even: pushes written back to back, built from the fuzzer's bytes so that they
//    are well formed (each header at the start of the stream or right after the
//    last line of the file before, no body line that begins with "SENDING"). However
//    the stream is cut, it must give the same files, the same events (log lines,
//    hand-overs, disconnects) as the same pushes given one read each. ("SENDING" may
//    stand anywhere else in a line: a read that starts in the middle of a line is
//    body. At a line start, "SENDING name" would still replace the file's name, as
//    a read that begins with it does, so no line begins with it.) Some headers have
//    no end byte: the server pauses after them, so a read always ends there (after
//    a short third field the quiet time passes too), and what comes next, a body or
//    the next header, must lose no byte;
//  - odd: any bytes, cut anywhere, with the quiet time passing after some reads.
//    Only safety is checked: no crash, and events in an order a caller can follow.
// With the first byte's top bit set, the receiver reads the stream as lines (the
// framing of quillbox/2): the well-formed pushes then have headers of one line and
// no pauses, with lines of other kinds between them (answers, and lines of any
// printable bytes), which must come out as lines, in their order, however the
// stream is cut.
// In the first, each file must also hold its lines as they came, each ended by LF
// alone, the last one too, with no CR. In both, the receiver touches no disk: its
// events are carried out in memory, and bytes to store, a complete file and a file
// cut off each come only while a file is started; the lines each event counts are the
// LFs the file holds.
//
// When the first byte has its high bit set, storing fails at one of the files or
// bytes to store (which one: bits 3 to 6), as on a full disk: the caller tells the
// receiver (fileNotStored(), bytesNotStored()), carries out nothing more of that
// read, and ends the connection as the session does; the rest of the stream is the
// next connection's. Then only the properties above are checked: a file given up
// is never ended or added to, a file cut short counts only the lines it holds, and
// the next connection starts idle.
#include "fuzz_support.h"
#include "protocol/file_receiver.h"
#include "protocol/wire_protocol.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

namespace {

using qb::FileReceiver;
using qb::ReceiverEvent;
using qb::ReceiverStep;
using qb::fuzz::ByteSource;
using qb::fuzz::fail;
using qb::fuzz::shown;

constexpr char blanks[] = {' ', '\t', '\n', '\v', '\f', '\r'};

bool isBlankOrNul(char c)
{
    return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r');
}

// 1 to `longest` bytes that are neither blank nor NUL: a header field.
QByteArray field(ByteSource &source, qsizetype longest)
{
    QByteArray bytes = source.takeBytes(1 + qsizetype(source.takeBelow(quint32(longest)))).toByteArray();
    if (bytes.isEmpty())
        bytes = "f";
    for (char &c : bytes) {
        if (isBlankOrNul(c))
            c = '_';
    }
    return bytes;
}

// Read as lines, a header is one line: its blanks are no LF.
QByteArray blankRun(ByteSource &source, int shortest, bool asLines)
{
    QByteArray run;
    const int length = shortest + int(source.takeBelow(3));
    for (int i = 0; i < length; ++i) {
        const char blank = blanks[source.takeBelow(sizeof blanks)];
        run.append(asLines && blank == '\n' ? ' ' : blank);
    }
    return run;
}

// A line between pushes when read as lines: an answer's word or none, then printable
// bytes; never a header.
QByteArray otherLine(ByteSource &source)
{
    static constexpr const char *kWords[] = {"STORED ", "KEPT ", "HELD ", "REFUSED ", "", "SENDING"};
    QByteArray line = kWords[source.takeBelow(std::size(kWords))];
    QByteArray rest = source.takeShortBytes().toByteArray();
    for (char &c : rest)
        c = char(0x20 + quint8(c) % 0x5f);
    line += rest;
    if (line.startsWith("SENDING "))
        line[7] = '_';
    return line;
}

// Where the server paused after a header written without its end byte.
enum class Pause {
    None,
    FullWidth, // the third field is at full width: the header is whole at once
    QuietTime, // a shorter third field: the header waits for the quiet time
};

struct Push {
    QByteArray bytes;
    QByteArray file; // what the file must hold: the lines without their CRs
    Pause pause = Pause::None;
    qsizetype pauseAt = 0; // the header's length, when it pauses
};

// One well-formed push: "SENDING " and a header with varied blanks, signs and widths,
// then exactly as many lines as it announces (none for a count of 0 or below).
Push push(ByteSource &source, bool asLines)
{
    const quint8 shape = source.takeByte();
    const quint8 ending = source.takeByte();
    const Pause pause = asLines ? Pause::None
        : ending % 4 == 1       ? Pause::FullWidth
        : ending % 4 == 2       ? Pause::QuietTime
                                : Pause::None;
    const int lines = shape % 6;
    QByteArray count = QByteArray::number(lines);
    if (lines == 0 && (shape & 0x40))
        count = "-" + QByteArray::number(1 + source.takeBelow(100));
    else if (shape & 0x80)
        count.prepend(shape & 0x40 ? "+" : "00");

    // One choice after the other: the operands of a + have no order of their own, and
    // the same input must make the same push with any compiler.
    QByteArray bytes = "SENDING ";
    bytes += blankRun(source, 0, asLines);
    bytes += field(source, qb::wire::kFieldWidth);
    bytes += blankRun(source, 1, asLines);
    bytes += count;
    bytes += blankRun(source, 1, asLines);
    QByteArray third = field(source, qb::wire::kFieldWidth);
    if (pause == Pause::FullWidth)
        third = third.repeated(qb::wire::kFieldWidth).first(qb::wire::kFieldWidth);
    else if (pause == Pause::QuietTime && third.size() == qb::wire::kFieldWidth)
        third.chop(1);
    bytes += third;
    const qsizetype headerEnd = bytes.size();
    QByteArray file;
    // The byte that ends the header: a blank, so that it can't lengthen the third field.
    // After a full-width third field a line end (LF, or the CR of a CR LF): a read that
    // begins right after such a field has only a line end skipped.
    // Read as lines, a header with no body ends its line with it.
    if (pause == Pause::None) {
        const quint32 choice = source.takeBelow(sizeof blanks);
        const bool fullWidth = third.size() == qb::wire::kFieldWidth;
        bytes.append(asLines && lines == 0 ? '\n' : fullWidth ? (choice % 2 ? '\r' : '\n') : blanks[choice]);
    }

    for (int line = 0; line < lines; ++line) {
        // No line begins with "SENDING": the network may start a read at a line start,
        // and such a read is tested for a header, in the middle of a file too.
        QByteArray text = source.takeShortBytes().toByteArray().replace('\n', '.');
        if (text.startsWith("SENDING"))
            text[0] = 's';
        // After a pause, a line end that begins the next read is taken for the
        // header's own, late: the server then sends the first line with a byte.
        if (pause != Pause::None && line == 0 && (text.isEmpty() || text.front() == '\r'))
            text.prepend('.');
        bytes.append(text).append('\n');
        file.append(text.replace('\r', QByteArray())).append('\n');
    }
    return {bytes, file, pause, headerEnd};
}

struct Outcome {
    QList<QByteArray> events;
    QList<QByteArray> files; // the contents of each file started, in order
    QList<QByteArray> lines; // the lines handed over
};

// Feeds the reads, then the end of the stream, to a receiver of its own, and carries
// out its events in memory. After read i the quiet time passes when `quietAfter`
// says so; `asLines` reads the stream as lines between pushes. With `failAt`, storing
// fails at that file or bytes to store (counted together, from 0), and the connection
// then ends as the session ends it.
Outcome receive(const QList<QByteArrayView> &reads, const std::function<bool(qsizetype)> &quietAfter, bool asLines,
                std::optional<int> failAt = std::nullopt)
{
    Outcome outcome;
    FileReceiver receiver;
    // As the receiver tells it, all of its events followed; and as the caller has it.
    bool receiverFileOpen = false;
    bool callerFileOpen = false;
    qint64 callerLines = 0; // the LFs of the caller's file
    int storeEvents = 0;
    const auto checkLines = [&](qint64 counted, const char *what) {
        if (callerFileOpen && counted != callerLines)
            fail(what, QByteArray::number(counted) + " counted, the file holds " + QByteArray::number(callerLines));
    };
    // Carries out a step; false when storing failed in it (the rest is dropped).
    const auto record = [&](const ReceiverStep &step) {
        for (auto next = step.begin(); next != step.end(); ++next) {
            const ReceiverEvent &event = *next;
            const bool fails = failAt
                && (event.kind == ReceiverEvent::Kind::StartFile || event.kind == ReceiverEvent::Kind::StoreBytes)
                && storeEvents++ == *failAt;
            switch (event.kind) {
            case ReceiverEvent::Kind::Log:
                outcome.events << "log " + event.text.toUtf8();
                break;
            case ReceiverEvent::Kind::StartFile:
                receiverFileOpen = true;
                if (fails) {
                    receiver.fileNotStored();
                    if (receiver.receiving())
                        fail("the receiver goes on with a file that could not be stored", shown(event.remoteName));
                    outcome.events << "not stored " + shown(event.remoteName);
                    callerFileOpen = false;
                    receiverFileOpen = false;
                    return false;
                }
                outcome.files << QByteArray();
                callerFileOpen = true;
                callerLines = 0;
                outcome.events << "start " + shown(event.remoteName);
                break;
            case ReceiverEvent::Kind::StoreBytes:
                if (!receiverFileOpen)
                    fail("bytes to store with no file started", shown(event.bytes.toByteArray()));
                checkLines(event.linesArrived, "bytes to store count other lines before them than the file holds");
                if (fails) {
                    receiver.bytesNotStored(event);
                    outcome.events << "bytes not stored";
                    // The rest of this read is not carried out. A file that ends in it
                    // ends here for the caller (the session names it then); one still
                    // coming in ends with the connection, counting what it holds.
                    const bool endsInThisRead = std::any_of(next + 1, step.end(), [](const ReceiverEvent &later) {
                        return later.kind == ReceiverEvent::Kind::FileDone
                            || later.kind == ReceiverEvent::Kind::FileCutOff;
                    });
                    if (endsInThisRead)
                        callerFileOpen = false;
                    receiverFileOpen = receiver.receiving();
                    return false;
                }
                outcome.files.last() += event.bytes;
                callerLines += event.bytes.count('\n');
                break;
            case ReceiverEvent::Kind::FileDone:
            case ReceiverEvent::Kind::FileCutOff:
                if (!receiverFileOpen)
                    fail("a file ends that was never started", shown(event.remoteName));
                checkLines(event.linesArrived, "a file ends with another count of lines than it holds");
                receiverFileOpen = false;
                callerFileOpen = false;
                outcome.events << (event.kind == ReceiverEvent::Kind::FileDone ? "done " : "cut off ")
                        + shown(event.remoteName) + ' ' + QByteArray::number(event.linesArrived);
                break;
            case ReceiverEvent::Kind::Line:
                if (!asLines)
                    fail("a line handed over from a stream read as blocks", shown(event.line));
                if (receiverFileOpen)
                    fail("a line handed over inside a file", shown(event.line));
                if (event.line.size() > qb::kLongestLine || event.line.contains('\n'))
                    fail("a line handed over longer than the bound, or with an LF", shown(event.line));
                outcome.events << (event.lineCut ? "cut line " : "line ") + shown(event.line);
                outcome.lines << event.line;
                break;
            }
        }
        return true;
    };
    // The end of a connection: the receiver is idle after it.
    const auto endConnection = [&] {
        record(receiver.endOfStream());
        if (receiverFileOpen || receiver.receiving())
            fail("a file is still open after the end of the stream", {});
        callerFileOpen = false;
    };
    if (asLines)
        receiver.setFraming(FileReceiver::Framing::Lines);
    for (qsizetype i = 0; i < reads.size(); ++i) {
        if (!record(receiver.feed(reads[i]))) {
            endConnection(); // and what follows is the next connection's
            continue;
        }
        if (quietAfter(i) && !record(receiver.quietTimeElapsed()))
            endConnection();
    }
    endConnection();
    return outcome;
}

QList<QByteArrayView> cutAt(QByteArrayView stream, const std::set<qsizetype> &cuts)
{
    QList<QByteArrayView> reads;
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        reads << stream.sliced(from, cut - from);
        from = cut;
    }
    reads << stream.sliced(from);
    return reads;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSource source(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    const quint8 mode = source.takeByte();
    const quint8 cutByte = source.takeByte(); // the cuts, and whether storing fails
    const quint8 cutCount = cutByte % 16;
    std::vector<quint32> cutChoices;
    for (int i = 0; i < cutCount; ++i)
        cutChoices.push_back(source.takeBelow(1 << 16));

    QByteArray stream;
    const bool wellFormed = mode % 2 == 0;
    const bool asLines = (mode & 0x80) != 0;
    QList<QByteArray> lines; // well formed, as lines: the lines between pushes
    // Well formed: where each push ends, and where the server paused (a read always
    // ends there), with the places where the quiet time passed.
    std::set<qsizetype> pushEnds;
    std::set<qsizetype> pauses;
    std::set<qsizetype> quietPauses;
    QList<QByteArray> files;
    const quint8 quietMask = wellFormed ? 0 : source.takeByte();
    if (wellFormed) {
        const int pushes = 1 + (mode >> 1) % 4;
        for (int i = 0; i <= pushes; ++i) {
            for (int count = asLines ? int(source.takeBelow(3)) : 0; count > 0; --count) {
                lines << otherLine(source);
                stream += lines.last() + '\n';
                pushEnds.insert(stream.size());
            }
            if (i == pushes)
                break;
            const Push made = push(source, asLines);
            if (made.pause != Pause::None) {
                pauses.insert(stream.size() + made.pauseAt);
                if (made.pause == Pause::QuietTime)
                    quietPauses.insert(stream.size() + made.pauseAt);
            }
            stream += made.bytes;
            files << made.file;
            pushEnds.insert(stream.size());
        }
        pushEnds.erase(stream.size());
    } else {
        stream = source.takeRest().toByteArray();
    }

    std::set<qsizetype> cuts = pauses;
    for (quint32 choice : cutChoices) {
        const qsizetype cut = qsizetype(choice % quint32(stream.size() + 1));
        if (cut > 0 && cut < stream.size())
            cuts.insert(cut);
    }
    const QList<QByteArrayView> cutReads = cutAt(stream, cuts);
    // The stream offset at which each read ends.
    const auto readEnds = [](const QList<QByteArrayView> &reads) {
        QList<qsizetype> ends;
        qsizetype at = 0;
        for (QByteArrayView read : reads)
            ends << (at += read.size());
        return ends;
    };
    const QList<qsizetype> cutEnds = readEnds(cutReads);
    const auto quietAfterCut = [&](qsizetype read) {
        return wellFormed ? quietPauses.count(cutEnds[read]) > 0 : (quietMask & (1 << (read % 8))) != 0;
    };
    const bool storingFails = (cutByte & 0x80) != 0;
    const Outcome cut =
        receive(cutReads, quietAfterCut, asLines, storingFails ? std::optional<int>((mode >> 3) & 0x0F) : std::nullopt);
    if (!wellFormed || storingFails)
        return 0;

    std::set<qsizetype> pushBounds = pushEnds;
    pushBounds.insert(pauses.begin(), pauses.end());
    const QList<QByteArrayView> onePushPerRead = cutAt(stream, pushBounds);
    const QList<qsizetype> pushReadEnds = readEnds(onePushPerRead);
    const Outcome expected = receive(
        onePushPerRead, [&](qsizetype read) { return quietPauses.count(pushReadEnds[read]) > 0; }, asLines);
    if (cut.events != expected.events || cut.files != expected.files) {
        QByteArray detail = "stream: " + shown(stream) + "\ncuts:";
        for (qsizetype at : cuts)
            detail += ' ' + QByteArray::number(at);
        detail += "\none push per read:\n  " + expected.events.join("\n  ") + "\n  " + shown(expected.files.join('|'))
            + "\ncut:\n  " + cut.events.join("\n  ") + "\n  " + shown(cut.files.join('|'));
        fail("the stream cut into reads gives other files or events than one push per read", detail);
    }
    if (expected.files != files)
        fail("a file does not hold its lines, each ended by LF, without CRs",
             shown(expected.files.join('|')) + "\nexpected:\n" + shown(files.join('|')));
    if (expected.lines != lines)
        fail("the lines between pushes do not come out as they went in",
             shown(expected.lines.join('|')) + "\nexpected:\n" + shown(lines.join('|')));
    return 0;
}
