#pragma once
// The file receiver: turns the reads that arrive on a connection into temporary
// files, one for each file push, and says when a file is complete.
//
// A read that begins with a file push header starts a new temporary file; body bytes
// are appended to it until the announced number of lines is in. The file holds the
// lines as this platform's text files do: each ended by LF alone, the last one too,
// so an unchanged file goes back with the lines it came with (an empty last line
// included). CRs that arrive are dropped. A transfer belongs to its connection: endOfStream() ends a file that is not
// complete yet (it stays on disk and is never handed to an editor, and a line names
// it), and the next connection starts idle.
//
// A header is looked for at a line start only: at the start of a read while no file is
// being received or the file's bytes so far end with an LF, and right after the last
// line of a file completed inside a read. A read that begins in the middle of a line
// of the file is body, whatever it begins with. The network may cut the stream
// anywhere, so the receiver makes the result independent of where it was cut:
//  - bytes at such a place that can still become a header (the start of "SENDING",
//    or a header whose third field has not ended) are held back and tested again
//    together with the next read. When the two together are no header and can't
//    become one, the held bytes are taken as a read of their own that ended there
//    (dropped, or body while a file is being received) and the next read is tested on
//    its own, so a stray byte never costs the file that follows it. The hold is
//    bounded by wire::kLongestHeldHeader: past it, the bytes are tested as they stand;
//  - held bytes that already make a whole header (three fields, the line end not come
//    yet) are taken as a header when no byte follows within a quiet time (the caller
//    keeps the time: see quietTimeElapsed());
//  - a header taken before its end byte came (its third field at full width, or taken
//    after the quiet time) has that byte skipped at the start of the next read when it
//    is a line end (an LF, or the CR of a CR LF), as it would have been in one read;
//    any other byte there is the body's first, or the next header's;
//  - after the last line of a file, the rest of the read is tested for a header as
//    the start of a read would be; what is no header is dropped.
// So pushes written back to back give the same files and the same events however the
// stream is cut into reads, as long as no body line begins with a whole header.
//
// That is the rule for a stream of the four messages alone (Framing::Blocks). A peer
// that also sends lines of its own between pushes (quillbox/2, answer_lines.h) is
// read as lines (Framing::Lines): while no file is being received, each line that
// ends with an LF is either a header, which starts a file, or a line of another kind,
// handed over as it is (a Line event); while a file is being received, every byte is
// its body until its last line. A line is taken only once its LF came, however the
// network cuts it, so nothing is held for a quiet time.
//
// The receiver only parses: it touches no file. What to store comes back from feed()
// as a list of events, in the order in which they happen, as do the log lines it
// writes: start a file, store these bytes in it, the file is complete (or ended
// incomplete). The caller keeps the files (and says when it couldn't, see
// fileNotStored()).
#include "protocol/wire_protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <utility>
#include <vector>

namespace qb {

namespace receiver_log {
inline constexpr char kReadyToReceive[] = "Ready to receive file";
inline constexpr char kFileReceived[] = "File received.";
inline constexpr char kCannotOpenTempFile[] = "Could not open local temporary file!";
// A file that its connection (or the next header) ended before all its lines came.
QString incompleteFile(QByteArrayView remoteName, qint64 linesArrived, qint32 linesAnnounced,
                       const QByteArray &tempPath);
} // namespace receiver_log

// How long held bytes that make a whole header wait for their line end (or anything
// more) before they are taken as the header they are. A header cut by the network has
// its rest within a round trip, even with one lost segment retransmitted (Linux waits
// at least 200 ms for that); a server that writes a header without its line end and
// then waits gets its file a second later.
inline constexpr int kHeaderQuietTimeMs = 1000;

// Read as lines, a line that is no header is handed over only up to this many bytes
// (the rest up to its LF is dropped, and the line said to be cut): a peer that never
// sends an LF costs no more memory than that.
inline constexpr qsizetype kLongestLine = 8192;

struct ReceiverEvent {
    enum class Kind {
        Log,        // write `text` as one line of the activity log
        StartFile,  // a header was accepted: store a new, empty file for `remoteName`
        StoreBytes, // append `bytes` to the file being stored
        FileDone,   // the file is complete (`linesArrived` lines): start its editor for
                    // `remoteName`
        FileCutOff, // the file ends incomplete (`linesArrived` of `linesAnnounced`
                    // lines): keep it as it is, never hand it to an editor
        Line,       // read as lines: a line that is no header came between files,
                    // `line` without its LF (`lineCut`: only its first kLongestLine bytes)
    };
    Kind kind = Kind::Log;
    QString text;
    QByteArray remoteName;
    // StoreBytes: the file's bytes (each line ended by LF, no CR), mostly a part of
    // the read itself. They stay valid while the read given to feed() does, and
    // until the next call into the receiver.
    QByteArrayView bytes;
    // FileDone, FileCutOff: the lines that came of the file. StoreBytes: the lines
    // that came before these bytes (what the file holds when they can't be stored).
    qint64 linesArrived = 0;
    qint32 linesAnnounced = 0;
    QByteArray line = {};
    bool lineCut = false;

    static ReceiverEvent log(const char *line) { return {Kind::Log, QString::fromLatin1(line), {}, {}, 0, 0}; }
    static ReceiverEvent startFile(const QByteArray &name) { return {Kind::StartFile, {}, name, {}, 0, 0}; }
    static ReceiverEvent storeBytes(QByteArrayView bytes, qint64 linesBefore)
    {
        return {Kind::StoreBytes, {}, {}, bytes, linesBefore, 0};
    }
    static ReceiverEvent fileDone(const QByteArray &name, qint64 lines)
    {
        return {Kind::FileDone, {}, name, {}, lines, 0};
    }
    static ReceiverEvent fileCutOff(const QByteArray &name, qint64 arrived, qint32 announced)
    {
        return {Kind::FileCutOff, {}, name, {}, arrived, announced};
    }
    static ReceiverEvent otherLine(QByteArray line, bool cut)
    {
        return {Kind::Line, {}, {}, {}, 0, 0, std::move(line), cut};
    }
};

using ReceiverStep = std::vector<ReceiverEvent>;

class FileReceiver {
public:
    // How the stream is cut into messages (see above).
    enum class Framing {
        Blocks, // the four messages alone: a header at a read's start, or after a file
        Lines,  // a header at any line start between files; other lines handed over
    };

    FileReceiver() = default;
    FileReceiver(const FileReceiver &) = delete;
    FileReceiver &operator=(const FileReceiver &) = delete;

    // Set at the start of a connection, before its first read; endOfStream() goes
    // back to Blocks.
    void setFraming(Framing framing) { m_framing = framing; }
    Framing framing() const { return m_framing; }

    // Handles one read, everything that was readable at one arrival of data. Every
    // body byte of the read is in the StoreBytes events it returns, except bytes held
    // back as the possible start of a header. A file is announced with "Ready to
    // receive file" then StartFile; a complete one with "File received." then
    // FileDone. Bytes after the last line of a file that are no header are dropped.
    ReceiverStep feed(QByteArrayView read);

    // The stream ended (the connection closed): no more bytes will complete what is
    // held back, so it is tested as it stands, like a read of its own (read as lines,
    // a line without its LF is dropped). A file that is still incomplete then ends
    // with its connection (FileCutOff). The receiver is then idle, with nothing held
    // and nothing to skip, reading blocks, for the next connection.
    ReceiverStep endOfStream();

    // Held bytes make a whole header whose line end has not come: the caller should
    // call quietTimeElapsed() when no read follows within kHeaderQuietTimeMs.
    bool waitingForQuietTime() const { return m_heldIsWholeHeader; }
    // No byte followed the held header in the quiet time: it is taken as it stands,
    // and a line end (LF, or the CR of a CR LF) that begins the next read is skipped
    // as its own. Does nothing
    // unless waitingForQuietTime().
    ReceiverStep quietTimeElapsed();

    // The caller could not create the file of the last StartFile: the file is given
    // up, and the receiver is idle. The caller is expected to end the connection.
    void fileNotStored();
    // The caller could not store the bytes of `event` (a StoreBytes): the file holds
    // what came before them, and that is what a later FileCutOff counts. The caller
    // is expected to end the connection, and with it the file.
    void bytesNotStored(const ReceiverEvent &event);

    // A header was accepted and its file is not complete yet.
    bool receiving() const { return m_receiving; }
    // Body lines still expected: the header's count, less one for each LF of the body
    // so far; 0 or below once the file is complete.
    qint32 linesLeft() const { return m_linesLeft; }
    // The file being received (while receiving()): its name and line count as its
    // header gave them, and the lines that have come of it so far.
    const QByteArray &fileName() const { return m_fileName; }
    qint32 fileLinesAnnounced() const { return m_fileLinesAnnounced; }
    qint64 fileLinesArrived() const { return m_fileLinesArrived; }
    // The name field of the last header scan that got that far.
    const QByteArray &remoteFileName() const { return m_remoteFileName; }
    // The third field of the last header scan that got that far; kept, never used.
    const QByteArray &thirdField() const { return m_thirdField; }

private:
    // What the next bytes of a read are.
    enum class Place {
        HeaderTest, // the start of a read, or what follows a completed file
        Body,       // the file's body, up to its last line
    };
    // Takes the bytes of one read from `place` on; `streamEnded` says that nothing
    // more will come to finish a header that the bytes cut short.
    void take(QByteArrayView bytes, Place place, bool streamEnded, ReceiverStep &step);
    // The same, read as lines.
    void takeLines(QByteArrayView bytes, ReceiverStep &step);
    // One whole line between files, read as lines (without its LF): a header starts
    // its file, any other line is handed over.
    void takeLine(QByteArrayView line, bool cut, ReceiverStep &step);
    // Bytes that can still become a header, to be held for the next read.
    static bool worthHolding(QByteArrayView bytes, const wire::HeaderScan &scan, bool streamEnded);
    void hold(QByteArrayView bytes, const wire::HeaderScan &scan);
    // Makes room in m_out for what a call with a read of this size may store.
    void prepareOutput(qsizetype readSize);
    // Where the next read begins: a line start of the file being received (or no
    // file) is tested for a header, the middle of a line is body.
    Place nextReadPlace() const;
    // A header was just accepted.
    void startFile(ReceiverStep &step);
    // The file being received is given up incomplete: kept, never handed over.
    void abandonFile(ReceiverStep &step);
    // Takes body bytes up to the end of the last line, counts their lines and reports
    // them as file bytes. Returns how many of the bytes were body.
    qsizetype takeBody(QByteArrayView body, ReceiverStep &step);
    // Reports the bytes without their CRs: as they are where they hold none, else the
    // stretch that holds them copied into m_out without them.
    void storeWithoutCRs(QByteArrayView bytes, ReceiverStep &step);
    void complete(ReceiverStep &step);

    Framing m_framing = Framing::Blocks;
    bool m_receiving = false;
    qint32 m_linesLeft = 0;
    QByteArray m_remoteFileName;
    QByteArray m_thirdField;
    // The file being received as its header announced it, and the lines in so far
    // (the scan of a later read may still change m_remoteFileName and m_linesLeft).
    QByteArray m_fileName;
    qint32 m_fileLinesAnnounced = 0;
    qint64 m_fileLinesArrived = 0;
    bool m_atLineStart = true; // the file's bytes so far end with an LF
    // The possible start of a header, to be tested again; read as lines, the start
    // of a line whose LF has not come.
    QByteArray m_held;
    bool m_heldIsWholeHeader = false; // ... and it has all three fields
    bool m_heldLineCut = false;       // read as lines: the held line passed kLongestLine
    // Held bytes given up as a read of their own, and held bytes joined with a read:
    // kept until the next call, as StoreBytes events may point into them. Read as
    // lines, the header lines of the call, whose rest may be body.
    QByteArray m_heldGivenUp;
    QByteArray m_joined;
    QList<QByteArray> m_headerLines;
    // A header was taken before its end byte came (its third field at full width, or
    // after the quiet time): a line end that begins the next read is that byte.
    bool m_skipLineEnd = false;
    // Bytes of the current call copied without their CRs, reused from call to call.
    // Sized once per call (StoreBytes events point into it): one byte per byte that
    // may be body.
    std::vector<char> m_out;
    qsizetype m_outUsed = 0;
};

} // namespace qb
