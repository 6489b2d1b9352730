#pragma once
// The file receiver: turns the reads that arrive on a connection into temporary
// files, one for each file push, and says when a file is complete.
//
// A read that begins with a file push header starts a new temporary file; body bytes
// are appended to it until the announced number of lines is in. The file holds the
// lines joined by CR LF, with no line end after the last one; CRs that arrive are
// dropped. A transfer belongs to its connection: endOfStream() ends a file that is not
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
//    after the quiet time) has that byte skipped at the start of the next read, as it
//    would have been in one read: any byte after a full-width field, only an LF after
//    a quiet time;
//  - after the last line of a file, the rest of the read is tested for a header as
//    the start of a read would be; what is no header is dropped.
// So pushes written back to back give the same files and the same events however the
// stream is cut into reads, as long as no body line begins with a whole header.
//
// The receiver writes the files itself but touches nothing else: what the window must
// do (log a line, disconnect, start the editor on a complete file) comes back from
// feed() as a list of events, in the order in which they happen.
//
// Paths are the file system's bytes (see temporaryDirectory()); they are never
// decoded, so a temporary folder whose name is not UTF-8 works like any other.
#include "protocol/temp_file_names.h"
#include "protocol/wire_protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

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

struct ReceiverEvent {
    enum class Kind {
        Log,        // write `text` as one line of the activity log
        Disconnect, // close the connection
        HandOver,   // the file `tempPath` is complete; start its editor for `remoteName`
    };
    Kind kind = Kind::Log;
    QString text;
    QByteArray tempPath; // the file system's bytes; QFile::decodeName() to show it
    QByteArray remoteName;

    static ReceiverEvent log(const char *line) { return {Kind::Log, QString::fromLatin1(line), {}, {}}; }
    static ReceiverEvent disconnect() { return {Kind::Disconnect, {}, {}, {}}; }
    static ReceiverEvent handOver(const QByteArray &path, const QByteArray &name)
    {
        return {Kind::HandOver, {}, path, name};
    }

    friend bool operator==(const ReceiverEvent &, const ReceiverEvent &) = default;
};

using ReceiverStep = std::vector<ReceiverEvent>;

class FileReceiver {
public:
    // Temporary files are created in tempDirectory, named by the receiver's own
    // TempFileNamer (TMP1.$$$, TMP2.$$$, ... over the receiver's life).
    explicit FileReceiver(QByteArray tempDirectory);
    ~FileReceiver();
    FileReceiver(const FileReceiver &) = delete;
    FileReceiver &operator=(const FileReceiver &) = delete;

    // Handles one read, everything that was readable at one arrival of data. All body
    // bytes of the read are written to the file (write() done) when it returns, except
    // bytes held back as the possible start of a header.
    //
    // The file stays open from its first body bytes until it is complete, replaced by
    // a new header, or the receiver is destroyed. Before each write the receiver checks
    // that the path still names the file it holds open; when it doesn't (the file was
    // removed, renamed or replaced), it opens the path again as a new file, never
    // through a symbolic link, so nothing is written into a file that is no longer
    // the one the editor will get.
    //
    // Deviations from a plain "create, then append" reading that keep files safe:
    //  - the file is created new at the header (never an existing file cut short);
    //    when no new file can be created there, the header is answered with
    //    "Ready to receive file", "Could not open local temporary file!" and a
    //    disconnect, the receiver goes idle and nothing is handed over (also for a
    //    count of 0);
    //  - body bytes that cannot be appended whole (the file can't be opened, or the
    //    write fails) leave no part of them in the file and the state as it was
    //    before them, so the next read carries on where the last good one ended. The
    //    rest of that read is dropped.
    ReceiverStep feed(QByteArrayView read);

    // The stream ended (the connection closed): no more bytes will complete what is
    // held back, so it is tested as it stands, like a read of its own. A file that is
    // still incomplete then ends with its connection: it stays on disk as it is, is
    // not handed over, and gets one line (receiver_log::incompleteFile). The receiver
    // is then idle, with nothing held and nothing to skip, for the next connection.
    ReceiverStep endOfStream();

    // Held bytes make a whole header whose line end has not come: the caller should
    // call quietTimeElapsed() when no read follows within kHeaderQuietTimeMs.
    bool waitingForQuietTime() const { return m_heldIsWholeHeader; }
    // No byte followed the held header in the quiet time: it is taken as it stands,
    // and an LF that begins the next read is skipped as its line end. Does nothing
    // unless waitingForQuietTime().
    ReceiverStep quietTimeElapsed();

    // A header was accepted and its file is not complete yet.
    bool receiving() const { return m_receiving; }
    // Body lines still expected: the header's count, less one for each LF of the body
    // so far; 0 or below once the file is complete.
    qint32 linesLeft() const { return m_linesLeft; }
    // Full path of the current (or last) temporary file.
    const QByteArray &tempFileName() const { return m_tempFileName; }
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
    // What to skip at the start of the next read: the end byte of a header that was
    // taken before that byte came.
    enum class Skip {
        Nothing,
        AnyByte, // after a third field at its full width
        LineEnd, // an LF, after a header taken as it stood
    };
    // Takes the bytes of one read from `place` on; `streamEnded` says that nothing
    // more will come to finish a header that the bytes cut short. False when the
    // rest of the read was dropped after a failure.
    bool take(QByteArrayView bytes, Place place, bool streamEnded, ReceiverStep &step);
    // Bytes that can still become a header, to be held for the next read.
    static bool worthHolding(QByteArrayView bytes, const wire::HeaderScan &scan, bool streamEnded);
    void hold(QByteArrayView bytes, const wire::HeaderScan &scan);
    // Where the next read begins: a line start of the file being received (or no
    // file) is tested for a header, the middle of a line is body.
    Place nextReadPlace() const;
    // Makes the temporary file for a header that was just accepted.
    bool startFile(ReceiverStep &step);
    // The file being received is given up incomplete: kept, never handed over.
    void abandonFile(ReceiverStep &step);
    // Appends body bytes to the temporary file and counts their lines, up to the end
    // of the last line. Returns how many of the bytes were body, or -1 when they could
    // not all be written (the state then unchanged).
    qsizetype appendBody(QByteArrayView body);
    // The descriptor to append to, opened (or opened again) when the path no longer
    // names the file held open; -1 when the path can't be opened as a regular file.
    int openFile();
    void closeFile();
    // Turns body bytes into file bytes, starting from m_linesLeft lines to go, and
    // stops after the LF that ends the last line. Writes into m_out and returns the
    // number of bytes made; `used` gets the number of body bytes taken and
    // `linesLeft` the count after them.
    qsizetype buildOutput(QByteArrayView body, qsizetype &used, qint32 &linesLeft);
    void complete(ReceiverStep &step);

    TempFileNamer m_namer;
    bool m_receiving = false;
    qint32 m_linesLeft = 0;
    QByteArray m_tempFileName;
    QByteArray m_remoteFileName;
    QByteArray m_thirdField;
    // The file being received as its header announced it, and the lines in so far
    // (the scan of a later read may still change m_remoteFileName and m_linesLeft).
    QByteArray m_fileName;
    qint32 m_fileLinesAnnounced = 0;
    qint64 m_fileLinesArrived = 0;
    bool m_atLineStart = true;        // the file's bytes so far end with an LF
    QByteArray m_held;                // the possible start of a header, to be tested again
    bool m_heldIsWholeHeader = false; // ... and it has all three fields
    Skip m_skip = Skip::Nothing;
    std::vector<char> m_out; // reused output buffer: one write() per read
    int m_fd = -1;           // the open temporary file, or -1
    quint64 m_fdDevice = 0;  // device and inode of m_fd, to compare with the path's
    quint64 m_fdInode = 0;
};

} // namespace qb
