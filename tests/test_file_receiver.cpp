// The file receiver on its own: the events and the files they make, whatever the
// stream and however it is cut into reads. The files are kept in memory here, as the
// session keeps them on disk.
#include "protocol/file_receiver.h"

#include "support/file_helpers.h"

#include <QtTest>

#include <algorithm>
#include <random>

using qb::FileReceiver;
using qb::ReceiverEvent;
using qb::ReceiverStep;

namespace {

// Stand among the reads for the end of a stream (the connection closed there) and for
// the quiet time passing with no read.
const QByteArray endOfStream = "<end of stream>";
const QByteArray quietTime = "<quiet time>";

QString fileName(qsizetype number)
{
    return QString("TMP%1.$$$").arg(number);
}

// The line of a file that ended incomplete, kept as TMP<number>.$$$.
QString incomplete(const QByteArray &name, qint64 arrived, qint32 announced, qsizetype number)
{
    return qb::receiver_log::incompleteFile(name, arrived, announced, fileName(number).toLatin1());
}

// Keeps the files the receiver reports in memory, named as the session names them
// (TMP1.$$$, TMP2.$$$, ...), and shows the events as short texts: log lines as they
// are, "<hand over TMP1.$$$ name>" for a complete file, and the line of an incomplete
// one.
struct Files {
    QByteArrayList contents;

    QStringList take(const ReceiverStep &step)
    {
        QStringList out;
        for (const ReceiverEvent &event : step) {
            switch (event.kind) {
            case ReceiverEvent::Kind::Log:
                out << event.text;
                break;
            case ReceiverEvent::Kind::StartFile:
                contents << QByteArray();
                break;
            case ReceiverEvent::Kind::StoreBytes:
                if (contents.isEmpty())
                    out << "<bytes with no file>";
                else
                    contents.last() += event.bytes;
                break;
            case ReceiverEvent::Kind::FileDone:
                out << "<hand over " + fileName(contents.size()) + " " + QString::fromLatin1(event.remoteName) + ">";
                break;
            case ReceiverEvent::Kind::FileCutOff:
                out << incomplete(event.remoteName, event.linesArrived, event.linesAnnounced, contents.size());
                break;
            case ReceiverEvent::Kind::Line:
                out << QString("<line%1 %2>")
                           .arg(event.lineCut ? QString(" cut at %1").arg(event.line.size()) : QString(),
                                QString::fromLatin1(event.line.left(40)));
                break;
            }
        }
        return out;
    }
};

// Feeds the reads in order and collects every event.
QStringList feedAll(FileReceiver &receiver, Files &files, const QByteArrayList &reads)
{
    QStringList events;
    for (const QByteArray &read : reads) {
        if (read == endOfStream)
            events << files.take(receiver.endOfStream());
        else if (read == quietTime)
            events << files.take(receiver.quietTimeElapsed());
        else
            events << files.take(receiver.feed(read));
    }
    return events;
}

// Everything a run of reads by a new receiver leaves behind, as lines: the events,
// then each file it made with its bytes, then the receiver's state. A last end of
// stream shows that nothing is left half-read.
QStringList transcript(const QByteArrayList &reads, FileReceiver::Framing framing = FileReceiver::Framing::Blocks)
{
    FileReceiver receiver;
    receiver.setFraming(framing);
    Files files;
    QStringList lines = feedAll(receiver, files, reads + QByteArrayList{endOfStream});
    for (qsizetype i = 0; i < files.contents.size(); ++i)
        lines << fileName(i + 1) + " holds " + QString::fromLatin1(files.contents[i].toHex(' '));
    lines << QString("receiving %1, lines left %2, name %3, third %4")
                 .arg(receiver.receiving())
                 .arg(receiver.linesLeft())
                 .arg(QString::fromLatin1(receiver.remoteFileName().toHex()),
                      QString::fromLatin1(receiver.thirdField().toHex()));
    return lines;
}

// The stream cut before each of the (sorted) positions.
QByteArrayList cutAt(const QByteArray &stream, const QList<qsizetype> &cuts)
{
    QByteArrayList reads;
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        reads << stream.sliced(from, cut - from);
        from = cut;
    }
    reads << stream.sliced(from);
    return reads;
}

// What the file must hold, by the plain byte-by-byte rule: a byte other than CR is
// stored while lines are left, an LF counts a line down. The bytes after the LF
// that ends the last line are not the file's.
QByteArray fileByTheRule(const QByteArrayList &blocks, qint32 count, qint64 &linesLeft)
{
    QByteArray file;
    linesLeft = count;
    for (const QByteArray &block : blocks) {
        for (char c : block) {
            if (linesLeft <= 0)
                return file;
            if (c != '\r')
                file += c;
            if (c == '\n')
                --linesLeft;
        }
    }
    return file;
}

const QString ready = "Ready to receive file";
const QString received = "File received.";

} // namespace

class TestFileReceiver : public QObject {
    Q_OBJECT
private slots:
    void feed_data()
    {
        QTest::addColumn<QByteArrayList>("blocks");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QByteArrayList>("files"); // contents of TMP1.$$$, TMP2.$$$, ...
        QTest::addColumn<bool>("receiving");
        QTest::addColumn<int>("linesLeft");
        QTest::addColumn<QByteArray>("remoteName");

        const QStringList doneF = {ready, received, "<hand over TMP1.$$$ f>"};
        const QStringList doneFG = doneF + QStringList{ready, received, "<hand over TMP2.$$$ g>"};
        const QByteArray t256(256, 't');
        const QByteArray blanks1100 = QByteArray(" \t").repeated(550); // no LF: no line counted

        QTest::newRow("two lines") << QByteArrayList{"SENDING f 2 x\na\nb\n"} << doneF << QByteArrayList{"a\nb\n"}
                                   << false << 0 << QByteArray("f");
        QTest::newRow("CR LF lines") << QByteArrayList{"SENDING f 2 x\na\r\nb\r\n"} << doneF << QByteArrayList{"a\nb\n"}
                                     << false << 0 << QByteArray("f");
        QTest::newRow("CR alone dropped") << QByteArrayList{"SENDING f 1 x\na\rb\r\n"} << doneF
                                          << QByteArrayList{"ab\n"} << false << 0 << QByteArray("f");
        QTest::newRow("empty last line") << QByteArrayList{"SENDING f 2 x\na\n\n"} << doneF << QByteArrayList{"a\n\n"}
                                         << false << 0 << QByteArray("f");
        QTest::newRow("idle, no header") << QByteArrayList{"hello\n", "a\nb\n"} << QStringList{} << QByteArrayList{}
                                         << false << 0 << QByteArray();
        QTest::newRow("header behind greeting ignored")
            << QByteArrayList{"Welcome\nSENDING f 1 x\na\n"} << QStringList{} << QByteArrayList{} << false << 0
            << QByteArray();
        QTest::newRow("count 0") << QByteArrayList{"SENDING f 0 x\nsurplus\n"} << doneF << QByteArrayList{""} << false
                                 << 0 << QByteArray("f");
        QTest::newRow("count below 0") << QByteArrayList{"SENDING f -3 x\nsurplus\nmore\n"} << doneF
                                       << QByteArrayList{""} << false << -3 << QByteArray("f");
        QTest::newRow("surplus dropped") << QByteArrayList{"SENDING f 1 x\none\nsurplus\n", "later\n"} << doneF
                                         << QByteArrayList{"one\n"} << false << 0 << QByteArray("f");
        // Where a file ends inside a read, the rest is tested as a read's start is.
        QTest::newRow("two pushes in one read")
            << QByteArrayList{"SENDING f 1 x\none\nSENDING g 2 x\ntwo\nthree\n", "later\n"} << doneFG
            << QByteArrayList{"one\n", "two\nthree\n"} << false << 0 << QByteArray("g");
        QTest::newRow("header after surplus ignored")
            << QByteArrayList{"SENDING f 1 x\none\nsurplus\nSENDING g 1 x\ntwo\n"} << doneF << QByteArrayList{"one\n"}
            << false << 0 << QByteArray("f");
        QTest::newRow("push after count 0 in one read")
            << QByteArrayList{"SENDING f 0 x\nSENDING g 1 x\ntwo\n"} << doneFG << QByteArrayList{"", "two\n"} << false
            << 0 << QByteArray("g");
        QTest::newRow("push after count below 0 in one read")
            << QByteArrayList{"SENDING f -1 x\nSENDING g 1 x\ntwo\n"} << doneFG << QByteArrayList{"", "two\n"} << false
            << 0 << QByteArray("g");
        QTest::newRow("next header cut after a completed file")
            << QByteArrayList{"SENDING f 1 x\none\nSEND", "ING g 1 x\ntwo\n"} << doneFG
            << QByteArrayList{"one\n", "two\n"} << false << 0 << QByteArray("g");
        QTest::newRow("body over several blocks")
            << QByteArrayList{"SENDING f 3 x\n", "ab", "c\r", "\n\nd", "e\n"} << doneF << QByteArrayList{"abc\n\nde\n"}
            << false << 0 << QByteArray("f");
        QTest::newRow("empty block while receiving") << QByteArrayList{"SENDING f 2 x\na\n", "", "b\n"} << doneF
                                                     << QByteArrayList{"a\nb\n"} << false << 0 << QByteArray("f");
        // A header cut anywhere is held and tested again with the next read.
        QTest::newRow("header cut in its word") << QByteArrayList{"SEN", "DING f 1 x\nab\n"} << doneF
                                                << QByteArrayList{"ab\n"} << false << 0 << QByteArray("f");
        QTest::newRow("header cut after SENDING") << QByteArrayList{"SENDING", " f 1 x\nab\n"} << doneF
                                                  << QByteArrayList{"ab\n"} << false << 0 << QByteArray("f");
        QTest::newRow("header cut in the count")
            << QByteArrayList{"SENDING f 1", "2 x\n" + QByteArray(11, '\n') + "l\n"} << doneF
            << QByteArrayList{QByteArray(11, '\n') + "l\n"} << false << 0 << QByteArray("f");
        QTest::newRow("header held over several reads")
            << QByteArrayList{"SENDING", " ", "f", "", " 1 ", "x", "\nab\n"} << doneF << QByteArrayList{"ab\n"} << false
            << 0 << QByteArray("f");
        // A short third field at the end of a read may go on in the next one ("xyz"):
        // the header is held until a byte ends it.
        QTest::newRow("read ends right after the third field")
            << QByteArrayList{"SENDING f 1 x", "\nab\n"} << doneF << QByteArrayList{"ab\n"} << false << 0
            << QByteArray("f");
        QTest::newRow("third field goes on in the next read")
            << QByteArrayList{"SENDING f 1 x", "yz\nab\n"} << doneF << QByteArrayList{"ab\n"} << false << 0
            << QByteArray("f");
        // A third field of full width is complete: the header is taken at once, and
        // the byte that ends it is skipped at the start of the next read.
        QTest::newRow("full-width third field ends the read")
            << QByteArrayList{"SENDING f 1 " + t256, "\nab\n"} << doneF << QByteArrayList{"ab\n"} << false << 0
            << QByteArray("f");
        QTest::newRow("full-width third field, count 0, then a push")
            << QByteArrayList{"SENDING f 0 " + t256, "\nSENDING g 1 x\ntwo\n"} << doneFG << QByteArrayList{"", "two\n"}
            << false << 0 << QByteArray("g");
        QTest::newRow("full-width third field, empty read between")
            << QByteArrayList{"SENDING f 1 " + t256, "", "\n", "ab\n"} << doneF << QByteArrayList{"ab\n"} << false << 0
            << QByteArray("f");
        // Only a line end is skipped there: any other byte is what comes next.
        QTest::newRow("full-width third field, then a header")
            << QByteArrayList{"SENDING f 0 " + t256, "SENDING g 1 x\ntwo\n"} << doneFG << QByteArrayList{"", "two\n"}
            << false << 0 << QByteArray("g");
        QTest::newRow("full-width third field, then the body")
            << QByteArrayList{"SENDING f 1 " + t256, "ab\n"} << doneF << QByteArrayList{"ab\n"} << false << 0
            << QByteArray("f");
        QTest::newRow("full-width third field, then CR LF")
            << QByteArrayList{"SENDING f 2 " + t256, "\r\na\nb\n"} << doneF << QByteArrayList{"\na\n"} << false << 0
            << QByteArray("f");
        QTest::newRow("held bytes that are no header, idle")
            << QByteArrayList{"SEND", "ed\n"} << QStringList{} << QByteArrayList{} << false << 0 << QByteArray();
        QTest::newRow("incomplete file") << QByteArrayList{"SENDING f 3 x\na\n"} << QStringList{ready}
                                         << QByteArrayList{"a\n"} << true << 2 << QByteArray("f");
        QTest::newRow("third field missing") << QByteArrayList{"SENDING f 2\nl1\nl2\nl3\n"} << doneF
                                             << QByteArrayList{"l2\nl3\n"} << false << 0 << QByteArray("f");
        // The CR is skipped as the header's end, the LF ends an empty first line.
        QTest::newRow("header ended by CR LF") << QByteArrayList{"SENDING f 2 x\r\na\nb\n"} << doneF
                                               << QByteArrayList{"\na\n"} << false << 0 << QByteArray("f");
        QTest::newRow("NUL and 8-bit bytes in body")
            << QByteArrayList{"SENDING f 2 x\n" + bytes("a\0b\n\0\xff\n", 7)} << doneF
            << QByteArrayList{bytes("a\0b\n\0\xff\n", 7)} << false << 0 << QByteArray("f");
        QTest::newRow("NUL ends header") << QByteArrayList{bytes("SENDING f 1 x\0a\n", 16)} << doneF
                                         << QByteArrayList{"a\n"} << false << 0 << QByteArray("f");

        QTest::newRow("successive files")
            << QByteArrayList{"SENDING f 1 x\na\n", "SENDING g 1 x\nb\n"}
            << QStringList{ready, received, "<hand over TMP1.$$$ f>", ready, received, "<hand over TMP2.$$$ g>"}
            << QByteArrayList{"a\n", "b\n"} << false << 0 << QByteArray("g");
        // At a line start a header starts a new file; the one it cuts short stays on
        // disk and is named in a line.
        QTest::newRow("new header while receiving")
            << QByteArrayList{"SENDING f 3 x\na\n", "SENDING g 1 x\nb\n"}
            << QStringList{ready, incomplete("f", 1, 3, 1), ready, received, "<hand over TMP2.$$$ g>"}
            << QByteArrayList{"a\n", "b\n"} << false << 0 << QByteArray("g");
        QTest::newRow("new header after the largest count")
            << QByteArrayList{"SENDING f 2147483647 x\na\nb\n", "SENDING g 1 x\nc\n"}
            << QStringList{ready, incomplete("f", 2, 2147483647, 1), ready, received, "<hand over TMP2.$$$ g>"}
            << QByteArrayList{"a\nb\n", "c\n"} << false << 0 << QByteArray("g");
        // A read that begins in the middle of one of the file's lines is body,
        // whatever it begins with.
        QTest::newRow("header in the middle of a line is body")
            << QByteArrayList{"SENDING f 2 x\nab", "SENDING g 1 y\nc\n"} << doneF
            << QByteArrayList{"abSENDING g 1 y\nc\n"} << false << 0 << QByteArray("f");
        QTest::newRow("header after a CR is in the middle of a line")
            << QByteArrayList{"SENDING f 2 x\nab\r", "SENDING g 1 y\n", "c\n"} << doneF
            << QByteArrayList{"abSENDING g 1 y\nc\n"} << false << 0 << QByteArray("f");
        // Held bytes that start no header never keep the next read from being one.
        QTest::newRow("stray byte after a completed file")
            << QByteArrayList{"SENDING f 1 x\na\nS", "SENDING g 1 x\nb\n"} << doneFG << QByteArrayList{"a\n", "b\n"}
            << false << 0 << QByteArray("g");
        QTest::newRow("stray byte while idle") << QByteArrayList{"S", "SENDING f 1 x\na\n"} << doneF
                                               << QByteArrayList{"a\n"} << false << 0 << QByteArray("f");
        QTest::newRow("stray byte at a line start of the file is body")
            << QByteArrayList{"SENDING f 3 x\na\n", "S", "SENDING g 1 y\n", "b\n"} << doneF
            << QByteArrayList{"a\nSSENDING g 1 y\nb\n"} << false << 0 << QByteArray("f");
        // A whole header whose line end doesn't come is taken after the quiet time; an
        // LF that begins the next read is then its line end.
        QTest::newRow("quiet time: empty file") << QByteArrayList{"SENDING f 0 x", quietTime} << doneF
                                                << QByteArrayList{""} << false << 0 << QByteArray("f");
        QTest::newRow("quiet time: line end comes later")
            << QByteArrayList{"SENDING f 2 x", quietTime, "\na\nb\n"} << doneF << QByteArrayList{"a\nb\n"} << false << 0
            << QByteArray("f");
        QTest::newRow("quiet time: body without the line end")
            << QByteArrayList{"SENDING f 1 x", quietTime, "ab\n"} << doneF << QByteArrayList{"ab\n"} << false << 0
            << QByteArray("f");
        QTest::newRow("quiet time: next push after an empty file")
            << QByteArrayList{"SENDING f 0 x", quietTime, "\nSENDING g 1 y\nz\n"} << doneFG << QByteArrayList{"", "z\n"}
            << false << 0 << QByteArray("g");
        QTest::newRow("quiet time: a cut header is still held")
            << QByteArrayList{"SENDING f 1", quietTime, " x\na\n"} << doneF << QByteArrayList{"a\n"} << false << 0
            << QByteArray("f");
        QTest::newRow("quiet time: nothing held") << QByteArrayList{"SENDING f 1 x\na\n", quietTime} << doneF
                                                  << QByteArrayList{"a\n"} << false << 0 << QByteArray("f");
        // "SENDINGg" fails the header test, but its fields are taken all the same and
        // its body starts after the third field.
        QTest::newRow("failing header mid-transfer, three fields")
            << QByteArrayList{"SENDING f 5 x\na\n", "SENDINGg 2 y\nb\nc\nd\n"}
            << QStringList{ready, received, "<hand over TMP1.$$$ g>"} << QByteArrayList{"a\nb\nc\n"} << false << 0
            << QByteArray("g");
        // "SENDING g 2" may still become a header: it is held, and the file waits.
        QTest::newRow("unfinished header mid-transfer is held")
            << QByteArrayList{"SENDING f 5 x\na\n", "SENDING g 2"} << QStringList{ready} << QByteArrayList{"a\n"}
            << true << 4 << QByteArray("f");
        QTest::newRow("held bytes that are no header are body, in order")
            << QByteArrayList{"SENDING f 3 x\na\n", "SEND", "ed\nb\n"} << doneF << QByteArrayList{"a\nSENDed\nb\n"}
            << false << 0 << QByteArray("f");
        // The hold is bounded: past wire::kLongestHeldHeader the bytes are taken as
        // they stand, here as body with the fields that the scan read.
        QTest::newRow("hold bounded, one read")
            << QByteArrayList{"SENDING f 3 x\na\n", "SENDING g 2" + blanks1100} << QStringList{ready}
            << QByteArrayList{"a\nSENDING g 2" + blanks1100} << true << 2 << QByteArray("g");
        QTest::newRow("hold bounded, over reads")
            << QByteArrayList{"SENDING f 3 x\na\n", "SENDING g 2" + blanks1100.first(600), blanks1100.sliced(600)}
            << QStringList{ready} << QByteArrayList{"a\nSENDING g 2" + blanks1100} << true << 2 << QByteArray("g");
        QTest::newRow("header ending past the bound is taken as it stands")
            << QByteArrayList{"SENDING f 2" + blanks1100 + "x", "\na\nb\n"}
            << QStringList{ready, received, "<hand over TMP1.$$$ f>"} << QByteArrayList{"\na\n"} << false << 0
            << QByteArray("f");
        QTest::newRow("failing header mid-transfer, NUL in name")
            << QByteArrayList{"SENDING f 5 x\na\n", bytes("SENDING n\0m 1 x\n", 16)} << QStringList{ready}
            << QByteArrayList{"a\n" + bytes("SENDING n\0m 1 x\n", 16)} << true << 3 << QByteArray("n");
        // The stream ended: held bytes are taken as they stand, a file still
        // incomplete ends with it (kept, named, never handed over), and the next
        // stream starts idle with nothing to skip.
        QTest::newRow("end of stream: held header taken") << QByteArrayList{"SENDING f 0 x", endOfStream} << doneF
                                                          << QByteArrayList{""} << false << 0 << QByteArray("f");
        QTest::newRow("end of stream ends an incomplete file")
            << QByteArrayList{"SENDING f 3 x\na\n", endOfStream, "b\nc\n"}
            << QStringList{ready, incomplete("f", 1, 3, 1)} << QByteArrayList{"a\n"} << false << 2 << QByteArray("f");
        QTest::newRow("end of stream: held header, lines in the next stream")
            << QByteArrayList{"SENDING f 2 x", endOfStream, "a\nb\n"} << QStringList{ready, incomplete("f", 0, 2, 1)}
            << QByteArrayList{""} << false << 2 << QByteArray("f");
        QTest::newRow("end of stream: held bytes are body")
            << QByteArrayList{"SENDING f 3 x\na\n", "SEND", endOfStream, "b\nc\n"}
            << QStringList{ready, incomplete("f", 1, 3, 1)} << QByteArrayList{"a\nSEND"} << false << 2
            << QByteArray("f");
        QTest::newRow("end of stream: held bytes dropped while idle")
            << QByteArrayList{"SEND", endOfStream, "ING f 1 x\na\n"} << QStringList{} << QByteArrayList{} << false << 0
            << QByteArray();
        QTest::newRow("end of stream: header end no longer skipped")
            << QByteArrayList{"SENDING f 1 " + t256, endOfStream, "\nb\n"}
            << QStringList{ready, incomplete("f", 0, 1, 1)} << QByteArrayList{""} << false << 1 << QByteArray("f");
        QTest::newRow("end of stream: next stream starts at a line start")
            << QByteArrayList{"SENDING f 3 x\nab", endOfStream, "SENDING g 1 y\nc\n"}
            << QStringList{ready, incomplete("f", 0, 3, 1), ready, received, "<hand over TMP2.$$$ g>"}
            << QByteArrayList{"ab", "c\n"} << false << 0 << QByteArray("g");
        QTest::newRow("failing header while idle changes only the fields")
            << QByteArrayList{"SENDING f 1 x\na\n", "SENDINGg 7 y\nb\n"} << doneF << QByteArrayList{"a\n"} << false << 7
            << QByteArray("g");
    }
    void feed()
    {
        QFETCH(QByteArrayList, blocks);
        QFETCH(QStringList, events);
        QFETCH(QByteArrayList, files);
        QFETCH(bool, receiving);
        QFETCH(int, linesLeft);
        QFETCH(QByteArray, remoteName);

        FileReceiver receiver;
        Files made;
        QCOMPARE(feedAll(receiver, made, blocks), events);
        QCOMPARE(made.contents, files);
        QCOMPARE(receiver.receiving(), receiving);
        QCOMPARE(receiver.linesLeft(), linesLeft);
        QCOMPARE(receiver.remoteFileName(), remoteName);
    }

    // Long bodies of many kinds of lines, cut into blocks of many sizes, give the file
    // that the plain rule gives.
    void longBodiesFollowTheRule_data()
    {
        QTest::addColumn<int>("shortestLine");
        QTest::addColumn<int>("longestLine");
        QTest::addColumn<int>("crPercent");   // chance that a line ends with CR LF
        QTest::addColumn<bool>("anyBytes");   // lines of any byte, CR and LF included
        QTest::addColumn<int>("countChange"); // announced count minus the real one

        QTest::newRow("text lines") << 40 << 80 << 0 << false << 0;
        QTest::newRow("lines around 16 bytes") << 13 << 19 << 0 << false << 0;
        QTest::newRow("short and empty lines") << 0 << 5 << 0 << false << 0;
        QTest::newRow("empty lines only") << 0 << 0 << 0 << false << 0; // every byte an LF
        QTest::newRow("long lines") << 500 << 3000 << 0 << false << 0;
        QTest::newRow("CR LF lines") << 0 << 70 << 100 << false << 0;
        QTest::newRow("some CR LF lines") << 0 << 70 << 10 << false << 0;
        QTest::newRow("any bytes") << 0 << 40 << 0 << true << 0;
        QTest::newRow("surplus lines") << 10 << 60 << 0 << false << -100;
        QTest::newRow("surplus lines, any bytes") << 0 << 40 << 0 << true << -100;
        QTest::newRow("one line short") << 10 << 60 << 0 << false << -1;
        QTest::newRow("lines still missing") << 10 << 60 << 0 << false << 7;
    }
    void longBodiesFollowTheRule()
    {
        QFETCH(int, shortestLine);
        QFETCH(int, longestLine);
        QFETCH(int, crPercent);
        QFETCH(bool, anyBytes);
        QFETCH(int, countChange);

        std::mt19937 random(4006);
        std::uniform_int_distribution<int> length(shortestLine, longestLine);
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<int> anyByte(0, 255);
        std::uniform_int_distribution<int> anyCutPosition(1, 5000);
        QByteArray body;
        while (body.size() < 200'000) {
            for (int i = length(random); i > 0; --i)
                body += anyBytes ? char(anyByte(random)) : char('a' + i % 26);
            body += percent(random) < crPercent ? "\r\n" : "\n";
        }
        const qint32 count = qint32(body.count('\n')) + countChange;

        for (int cuts : {0, 1, 2}) {
            // Whole, in random blocks, and in 64 KiB blocks.
            QByteArrayList blocks;
            for (qsizetype at = 0; at < body.size();) {
                const qsizetype size = cuts == 0 ? body.size() : cuts == 1 ? anyCutPosition(random) : 64 << 10;
                blocks << body.mid(at, size);
                at += size;
            }
            qint64 linesLeft = 0;
            const QByteArray expected = fileByTheRule(blocks, count, linesLeft);
            FileReceiver receiver;
            Files made;
            feedAll(receiver, made,
                    QByteArrayList{QByteArray("SENDING f ") + QByteArray::number(count) + " x\n"} + blocks);
            QVERIFY2(made.contents == QByteArrayList{expected}, qPrintable(QString("cuts %1").arg(cuts)));
            QCOMPARE(receiver.linesLeft(), linesLeft);
            QCOMPARE(receiver.receiving(), linesLeft > 0);
            // How far the file has come, as a progress display reads it.
            QCOMPARE(receiver.fileName(), QByteArray("f"));
            QCOMPARE(receiver.fileLinesAnnounced(), count);
            QCOMPARE(receiver.fileLinesArrived(), qint64(count) - std::max<qint64>(linesLeft, 0));
        }
    }

    // Pushes written back to back: however the stream is cut into reads, the files,
    // the events and the state are those of one push per read.
    void sameResultHoweverTheStreamIsCut_data()
    {
        QTest::addColumn<QByteArrayList>("pushes");
        QTest::addColumn<QByteArrayList>("files"); // what each push's file holds
        QTest::addColumn<int>("seed");
        const QByteArray n256(256, 'n');
        const QByteArray t256(256, 't');

        QTest::newRow("CR LF bodies") << QByteArrayList{"SENDING f 2 x\none\r\ntwo\r\n",
                                                        "SENDING g 3 x\na\r\n\r\nb\r\n"}
                                      << QByteArrayList{"one\ntwo\n", "a\n\nb\n"} << 1;
        QTest::newRow("empty last lines")
            << QByteArrayList{"SENDING f 3 x\na\nb\n\n", "SENDING g 1 x\n\n", "SENDING h 2 x\nc\r\n\r\n"}
            << QByteArrayList{"a\nb\n\n", "\n", "c\n\n"} << 11;
        QTest::newRow("counts 0 and below")
            << QByteArrayList{"SENDING e 0 x\n", "SENDING n -2 x\n", "SENDING f 1 x\nz\n", "SENDING z 0 x\n"}
            << QByteArrayList{"", "", "z\n", ""} << 2;
        QTest::newRow("full-width name and third field")
            << QByteArrayList{"SENDING " + n256 + " 2 " + t256 + "\nab\ncd\n", "SENDING g 1 " + t256 + "\nz\n"}
            << QByteArrayList{"ab\ncd\n", "z\n"} << 3;
        QTest::newRow("NUL in a body and ending a header")
            << QByteArrayList{"SENDING f 2 x\n" + bytes("a\0b\n\0\n", 6), bytes("SENDING g 1 x\0q\n", 16)}
            << QByteArrayList{bytes("a\0b\n\0\n", 6), "q\n"} << 4;
        QTest::newRow("headers with several blanks")
            << QByteArrayList{"SENDING   f \t 2\r\n  x\nl1\nl2\n", "SENDING \v g\f 1 \t third\nz\n"}
            << QByteArrayList{"l1\nl2\n", "z\n"} << 5;
        QTest::newRow("body lines that start like the word")
            << QByteArrayList{"SENDING f 3 x\nSENDIN\nSEND\nS\n", "SENDING g 1 x\nSENDIN\n"}
            << QByteArrayList{"SENDIN\nSEND\nS\n", "SENDIN\n"} << 6;
        // The CR ends the header; the LF ends an empty first line.
        QTest::newRow("header ended by CR LF")
            << QByteArrayList{"SENDING f 2 x\r\na\nb\n"} << QByteArrayList{"\na\n"} << 7;
        QTest::newRow("signs and leading zeros")
            << QByteArrayList{"SENDING f +02 x\nab\ncd\n", "SENDING g -0 x\n", "SENDING h 00 x\n"}
            << QByteArrayList{"ab\ncd\n", "", ""} << 8;
        // A read that begins inside a body line is body, whatever it begins with.
        QTest::newRow("body lines with a header inside")
            << QByteArrayList{"SENDING f 2 x\nsay SENDING g 1 y\nand S\n", "SENDING h 1 z\nlast: SENDING i 0 j\n"}
            << QByteArrayList{"say SENDING g 1 y\nand S\n", "last: SENDING i 0 j\n"} << 10;
        QTest::newRow("many short pushes")
            << QByteArrayList{"SENDING a 1 x\n1\n", "SENDING b 2 y\n\n\n", "SENDING c 0 z\n",
                              "SENDING d 3 w\nSENDIN\nS\nx\n", "SENDING e 1 v\nlast\n"}
            << QByteArrayList{"1\n", "\n\n", "", "SENDIN\nS\nx\n", "last\n"} << 9;
    }
    void sameResultHoweverTheStreamIsCut()
    {
        QFETCH(QByteArrayList, pushes);
        QFETCH(QByteArrayList, files);
        QFETCH(int, seed);
        const QByteArray stream = pushes.join();
        const QStringList expected = transcript(pushes);
        // The table holds what it says: every push is handed over, with its file.
        QCOMPARE(expected.filter("<hand over").size(), pushes.size());
        QStringList filesHeld;
        for (qsizetype i = 0; i < files.size(); ++i)
            filesHeld << fileName(i + 1) + " holds " + QString::fromLatin1(files[i].toHex(' '));
        QCOMPARE(expected.filter(" holds "), filesHeld);

        const auto differs = [&](const QList<qsizetype> &cuts) {
            const QStringList got = transcript(cutAt(stream, cuts));
            if (got == expected)
                return false;
            QStringList shownCuts;
            for (qsizetype cut : cuts)
                shownCuts << QString::number(cut);
            qWarning().noquote() << "cut at" << shownCuts.join(' ') << "\n got:" << got << "\n expected:" << expected;
            return true;
        };

        for (qsizetype cut = 0; cut <= stream.size(); ++cut)
            QVERIFY(!differs({cut}));
        // Short streams: every pair of cuts too.
        if (stream.size() <= 48) {
            for (qsizetype first = 1; first < stream.size(); ++first)
                for (qsizetype second = first + 1; second < stream.size(); ++second)
                    QVERIFY(!differs({first, second}));
        }
        QList<qsizetype> everyByte;
        for (qsizetype at = 1; at < stream.size(); ++at)
            everyByte << at;
        QVERIFY(!differs(everyByte));

        std::mt19937 random(seed);
        std::uniform_int_distribution<qsizetype> position(0, stream.size());
        std::uniform_int_distribution<int> cutCount(2, 12);
        for (int run = 0; run < 200; ++run) {
            QList<qsizetype> cuts;
            for (int i = cutCount(random); i > 0; --i)
                cuts << position(random);
            std::sort(cuts.begin(), cuts.end());
            QVERIFY(!differs(cuts));
        }
    }

    // A server that pauses after a whole header without its line end: the header is
    // taken at once when its third field is at full width, else when the quiet time
    // passes there; whatever comes after the pause, and however the bytes before and
    // after it are cut into reads, the files and events are those of the pushes as
    // the server meant them.
    void pauseAfterAHeaderHoweverTheStreamIsCut_data()
    {
        QTest::addColumn<QByteArray>("beforePause");
        QTest::addColumn<QByteArray>("afterPause");
        QTest::addColumn<QByteArrayList>("pushes"); // the same pushes, each read whole
        const QByteArray t256(256, 't');

        QTest::newRow("empty file, then a push") << QByteArray("SENDING e 0 x") << QByteArray("\nSENDING f 1 y\nz\n")
                                                 << QByteArrayList{"SENDING e 0 x\n", "SENDING f 1 y\nz\n"};
        QTest::newRow("after a push, body after the pause")
            << QByteArray("SENDING a 1 x\none\nSENDING b 2 t") << QByteArray("\nl1\nl2\n")
            << QByteArrayList{"SENDING a 1 x\none\n", "SENDING b 2 t\nl1\nl2\n"};
        QTest::newRow("empty file, a push with no line end between")
            << QByteArray("SENDING e 0 x") << QByteArray("SENDING f 1 y\nz\n")
            << QByteArrayList{"SENDING e 0 x\n", "SENDING f 1 y\nz\n"};
        QTest::newRow("CR LF after the pause")
            << QByteArray("SENDING f 2 x") << QByteArray("\r\nab\n") << QByteArrayList{"SENDING f 2 x\r\nab\n"};
        QTest::newRow("full-width third field, then a header")
            << QByteArray("SENDING e 0 " + t256) << QByteArray("SENDING f 1 y\nz\n")
            << QByteArrayList{"SENDING e 0 " + t256 + "\n", "SENDING f 1 y\nz\n"};
        QTest::newRow("full-width third field, then the body")
            << QByteArray("SENDING f 2 " + t256) << QByteArray("ab\ncd\n")
            << QByteArrayList{"SENDING f 2 " + t256 + "\nab\ncd\n"};
        QTest::newRow("full-width third field, then CR LF")
            << QByteArray("SENDING f 2 " + t256) << QByteArray("\r\nab\n")
            << QByteArrayList{"SENDING f 2 " + t256 + "\r\nab\n"};
    }
    void pauseAfterAHeaderHoweverTheStreamIsCut()
    {
        QFETCH(QByteArray, beforePause);
        QFETCH(QByteArray, afterPause);
        QFETCH(QByteArrayList, pushes);
        const QStringList expected = transcript(pushes);
        QCOMPARE(expected.filter("<hand over").size(), pushes.size());

        for (qsizetype first = 0; first <= beforePause.size(); ++first) {
            for (qsizetype second = 0; second <= afterPause.size(); ++second) {
                const QByteArrayList reads =
                    cutAt(beforePause, {first}) + QByteArrayList{quietTime} + cutAt(afterPause, {second});
                const QStringList got = transcript(reads);
                QVERIFY2(got == expected,
                         qPrintable(QString("cut at %1 and %2: %3").arg(first).arg(second).arg(got.join(" | "))));
            }
        }
    }

    // Read as lines: between files, every line is a header or a line handed over, at
    // any line start and however the network cuts the stream; inside a file every
    // byte is its body.
    void readAsLines_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QByteArrayList>("files");
        const QByteArray t300(300, 't');
        const QByteArray l9000(9000, 'l');

        QTest::newRow("a line, then a header in the same read")
            << QByteArray("STORED a.txt 00\nSENDING b.txt 1 x\nz\n")
            << QStringList{"<line STORED a.txt 00>", ready, received, "<hand over TMP1.$$$ b.txt>"}
            << QByteArrayList{"z\n"};
        QTest::newRow("a file, lines, the next file")
            << QByteArray("SENDING a 1 x\none\nHELD a full\nSTORED a 1\nSENDING b 0 x\nSENDING c 2 x\n\n\n")
            << QStringList{ready,
                           received,
                           "<hand over TMP1.$$$ a>",
                           "<line HELD a full>",
                           "<line STORED a 1>",
                           ready,
                           received,
                           "<hand over TMP2.$$$ b>",
                           ready,
                           received,
                           "<hand over TMP3.$$$ c>"}
            << QByteArrayList{"one\n", "", "\n\n"};
        // Blocks would take a read that starts with it for a new header.
        QTest::newRow("a body line that is a header")
            << QByteArray("SENDING a 2 x\nSENDING b 1 x\nz\nHELD b r\n")
            << QStringList{ready, received, "<hand over TMP1.$$$ a>", "<line HELD b r>"}
            << QByteArrayList{"SENDING b 1 x\nz\n"};
        QTest::newRow("lines that are no whole header")
            << QByteArray("SENDING a\n2 x\nSENDING\nsending a 1 x\n\n")
            << QStringList{"<line SENDING a>", "<line 2 x>", "<line SENDING>", "<line sending a 1 x>", "<line >"}
            << QByteArrayList{};
        // As in a block, the CR ends the header and the LF an empty first line.
        QTest::newRow("CRs are body, and a line's own")
            << QByteArray("SENDING a 2 x\r\nb\r\nc\r\nHELD a r\r\n")
            << QStringList{ready, received, "<hand over TMP1.$$$ a>", "<line c\r>", "<line HELD a r\r>"}
            << QByteArrayList{"\nb\n"};
        // The byte after the field's 256 is the header's end byte.
        QTest::newRow("third field past its width: its rest is the first line")
            << QByteArray("SENDING f 2 " + t300 + "\nsecond\n")
            << QStringList{ready, received, "<hand over TMP1.$$$ f>"}
            << QByteArrayList{QByteArray(300 - 256 - 1, 't') + "\nsecond\n"};
        QTest::newRow("two such headers in one read")
            << QByteArray("SENDING f 1 " + t300 + "\nSENDING g 1 " + QByteArray(300, 'u') + "\n")
            << QStringList{ready, received, "<hand over TMP1.$$$ f>", ready, received, "<hand over TMP2.$$$ g>"}
            << QByteArrayList{QByteArray(43, 't') + "\n", QByteArray(43, 'u') + "\n"};
        QTest::newRow("a line too long") << QByteArray(
            l9000 + "\nSTORED a 1\n") << QStringList{"<line cut at 8192 " + QString(40, 'l') + ">", "<line STORED a 1>"}
                                         << QByteArrayList{};
        QTest::newRow("a line without its LF at the end")
            << QByteArray("STORED a 1\nSTORED b") << QStringList{"<line STORED a 1>"} << QByteArrayList{};
        QTest::newRow("a file cut off by the end")
            << QByteArray("SENDING a 3 x\none\n") << QStringList{ready, incomplete("a", 1, 3, 1)}
            << QByteArrayList{"one\n"};
    }
    void readAsLines()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QStringList, events);
        QFETCH(QByteArrayList, files);
        const QStringList whole = transcript({stream}, FileReceiver::Framing::Lines);
        QStringList expected = events;
        for (qsizetype i = 0; i < files.size(); ++i)
            expected << fileName(i + 1) + " holds " + QString::fromLatin1(files[i].toHex(' '));
        QCOMPARE(whole.first(whole.size() - 1), expected);

        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            const QStringList got = transcript(cutAt(stream, {cut}), FileReceiver::Framing::Lines);
            QVERIFY2(got == whole, qPrintable(QString("cut at %1: %2").arg(cut).arg(got.join(" | "))));
        }
        QList<qsizetype> everyByte;
        for (qsizetype at = 1; at < stream.size(); ++at)
            everyByte << at;
        QCOMPARE(transcript(cutAt(stream, everyByte), FileReceiver::Framing::Lines), whole);
    }

    // The end of a connection takes the receiver back to the rule of blocks.
    void endOfStreamGoesBackToBlocks()
    {
        FileReceiver receiver;
        Files made;
        receiver.setFraming(FileReceiver::Framing::Lines);
        QCOMPARE(feedAll(receiver, made, {"STORED a 1\nSTORED", endOfStream}), QStringList{"<line STORED a 1>"});
        QCOMPARE(receiver.framing(), FileReceiver::Framing::Blocks);
        QCOMPARE(feedAll(receiver, made, {"STORED a 1\nSENDING b 0 x\n"}), QStringList());
    }

    void thirdFieldIsKept()
    {
        FileReceiver receiver;
        receiver.feed("SENDING f 1 third\na\n");
        QCOMPARE(receiver.thirdField(), QByteArray("third"));
    }

    // Splitting the body at any byte, CR LF pairs included, or feeding it one byte at
    // a time gives the same file as one block.
    void splitAnywhere()
    {
        const QByteArray header = "SENDING f 4 x\n";
        const QByteArray body = "one\r\ntwo\n\r\nfour\r\nsurplus\n";
        const QByteArray expected = "one\ntwo\n\nfour\n";
        const QStringList done = {ready, received, "<hand over TMP1.$$$ f>"};
        const QByteArray stream = header + body;

        for (qsizetype cut = header.size(); cut <= stream.size(); ++cut) {
            FileReceiver receiver;
            Files made;
            const QStringList events = feedAll(receiver, made, {stream.first(cut), stream.sliced(cut)});
            QVERIFY2(events == done, qPrintable(QString("cut at %1").arg(cut)));
            QVERIFY2(made.contents == QByteArrayList{expected}, qPrintable(QString("cut at %1").arg(cut)));
        }

        FileReceiver receiver;
        Files made;
        QByteArrayList oneByteBlocks{header};
        for (char c : body)
            oneByteBlocks << QByteArray(1, c);
        QCOMPARE(feedAll(receiver, made, oneByteBlocks), done);
        QCOMPARE(made.contents, QByteArrayList{expected});
    }

    // Bytes of a read are reported as views into the receiver's own buffer: all of a
    // step's views stay good together, also when files end and start within the read.
    void storedBytesOfOneStepStayValid()
    {
        FileReceiver receiver;
        const ReceiverStep step = receiver.feed("SENDING f 1 x\nfirst\nSENDING g 2 y\nsecond\nthird\n");
        QByteArrayList stored;
        for (const ReceiverEvent &event : step) {
            if (event.kind == ReceiverEvent::Kind::StoreBytes)
                stored << event.bytes.toByteArray();
        }
        QCOMPARE(stored, QByteArrayList({"first\n", "second\nthird\n"}));
    }

    // Body bytes without CR are stored as they came, straight from the read; only a
    // stretch that holds CRs (and the short runs around it) is copied without them.
    void bytesWithoutCRAreNotCopied_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<qsizetype>("copiedBytes");
        const QByteArray a5000(5000, 'a');
        const QByteArray b5000(5000, 'b');
        QTest::newRow("no CR") << a5000 + "\nb\n" << a5000 + "\nb\n" << qsizetype(0);
        QTest::newRow("a CR between long runs") << a5000 + "\r\n" + b5000 + "\n"
                                                << a5000 + "\n" + b5000 + "\n"
                                                << qsizetype(0);
        QTest::newRow("CR LF lines") << QByteArray("one\r\ntwo\r\n") << QByteArray("one\ntwo\n") << qsizetype(8);
        QTest::newRow("CR LF lines, then a long run") << "a\r\nb\r\n" + a5000 + "\n"
                                                      << "a\nb\n" + a5000 + "\n"
                                                      << qsizetype(3);
    }
    void bytesWithoutCRAreNotCopied()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, file);
        QFETCH(qsizetype, copiedBytes);
        const QByteArray read = "SENDING f " + QByteArray::number(body.count('\n')) + " x\n" + body;
        FileReceiver receiver;
        QByteArray stored;
        qsizetype copied = 0;
        for (const ReceiverEvent &event : receiver.feed(read)) {
            if (event.kind != ReceiverEvent::Kind::StoreBytes)
                continue;
            stored += event.bytes;
            const bool inRead = event.bytes.data() >= read.constData()
                && event.bytes.data() + event.bytes.size() <= read.constData() + read.size();
            if (!inRead)
                copied += event.bytes.size();
        }
        QCOMPARE(stored, file);
        QCOMPARE(copied, copiedBytes);
    }

    // A file that could not be stored is given up: nothing is handed over, and the
    // next header starts a new file.
    void fileNotStored()
    {
        FileReceiver receiver;
        Files made;
        QCOMPARE(feedAll(receiver, made, {"SENDING f 3 x\na\n"}), QStringList{ready});
        receiver.fileNotStored();
        QVERIFY(!receiver.receiving());
        QCOMPARE(feedAll(receiver, made, {"b\n", endOfStream}), QStringList());
        QCOMPARE(feedAll(receiver, made, {"SENDING g 1 x\nc\n"}),
                 QStringList({ready, received, "<hand over TMP2.$$$ g>"}));
    }
};

QTEST_GUILESS_MAIN(TestFileReceiver)
#include "test_file_receiver.moc"
